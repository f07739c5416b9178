#pragma once

#include "kit/net/peerendpoint.h"
#include "kit/net/udpsocket.h"

#include <functional>
#include <memory>

namespace kestrel::test {

// A STUN server of the tests' own, on a local address: it answers each Binding request with
// the endpoint the request came from, or with the endpoint `reports` gives for that source.
class StunResponder {
public:
    explicit StunResponder(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);

    PeerEndpoint endpoint() const;
    std::function<PeerEndpoint(const PeerEndpoint &source)> reports;
    int requests = 0;

    // A Binding success response reporting endpoint for a transaction id.
    static QByteArray answer(const QByteArray &transactionId, const PeerEndpoint &endpoint);

private:
    std::shared_ptr<UDPSocket> m_socket;
    QString m_address;
};

} // namespace kestrel::test
