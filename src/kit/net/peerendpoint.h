#pragma once

#include <QString>
#include <QHashFunctions>
#include <QStringView>
#include <QtGlobal>

#include <optional>

namespace kestrel {

// The other side of a punched datagram. Only IPv4 takes part in punching, so the host is
// always a dotted IPv4 address text.
struct PeerEndpoint {
    QString host;
    quint16 port = 0;

    // host:port, the form of log lines and published candidate lists.
    QString text() const { return host + u':' + QString::number(port); }

    // The endpoint a host:port text names: split at colons with empty pieces dropped, exactly
    // two pieces, the port a decimal 16-bit number. Nothing for anything else.
    static std::optional<PeerEndpoint> fromText(QStringView text);

    bool operator==(const PeerEndpoint &) const = default;
};

inline size_t qHash(const PeerEndpoint &endpoint, size_t seed = 0)
{
    return qHashMulti(seed, endpoint.host, endpoint.port);
}

} // namespace kestrel
