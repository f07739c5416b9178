#pragma once

#include <QString>
#include <QtGlobal>

namespace kestrel {

// The other side of a punched datagram. Only IPv4 takes part in punching, so the host is
// always a dotted IPv4 address text.
struct PeerEndpoint {
    QString host;
    quint16 port = 0;

    // host:port, the form of log lines and published candidate lists.
    QString text() const { return host + u':' + QString::number(port); }

    bool operator==(const PeerEndpoint &) const = default;
};

} // namespace kestrel
