#pragma once

#include "kit/net/udpsocket.h"
#include "kit/punch/punchtransport.h"

#include <QByteArray>

#include <functional>
#include <memory>

namespace kestrel::test {

// The server end of a punched stream on a real socket, opened as the host opens one: by the first
// packet sealed with `key` that arrives, which it then takes like every packet after it. `opened`
// runs once the end has started (to send what it serves, say). Going, it lets the socket go.
class PunchServerEnd {
public:
    PunchServerEnd(std::shared_ptr<UDPSocket> socket, quint64 session, QByteArray key,
                   std::function<void(PunchTransport &)> opened = {});
    ~PunchServerEnd();
    PunchServerEnd(const PunchServerEnd &) = delete;
    PunchServerEnd &operator=(const PunchServerEnd &) = delete;

    // Null until the first packet came.
    PunchTransport *transport() const { return m_transport.get(); }

private:
    std::shared_ptr<UDPSocket> m_socket;
    std::unique_ptr<PunchTransport> m_transport;
};

} // namespace kestrel::test
