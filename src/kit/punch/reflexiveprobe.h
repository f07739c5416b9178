#pragma once

#include "kit/net/peerendpoint.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <deque>
#include <memory>
#include <optional>

namespace kestrel {

class DatagramPort;
class Settings;

struct StunServer {
    QString host;
    quint16 port = 0;
    bool operator==(const StunServer &) const = default;
};

// The STUN servers asked for this machine's public endpoint: the setting `StunServers`, a
// comma-separated list of host:port; two public servers when it is not set, none when it is
// set empty.
QList<StunServer> stunServers(const Settings &settings);

// Learns under which public endpoint the internet sees a punching socket, by asking STUN
// servers from that very socket. No timer of its own: its owner probes on its schedule and
// hands it every datagram its socket receives before anything else.
class ReflexiveProbe : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maxPending = 8;
    static constexpr QLatin1StringView serversKey{"StunServers"};

    explicit ReflexiveProbe(QList<StunServer> servers, QObject *parent = nullptr);

    // One Binding request to each server from port; names resolve first, off this thread.
    void probe(const std::shared_ptr<DatagramPort> &port);

    struct Answer {
        bool answered = false; // the datagram answered a request, and is finished
        bool changed = false;  // and it changed the reflexive endpoint
    };
    Answer handle(QByteArrayView datagram);

    std::optional<PeerEndpoint> reflexive() const { return m_reflexive; }

private:
    void sendTo(const std::shared_ptr<DatagramPort> &port, const PeerEndpoint &server);

    QList<StunServer> m_servers;
    std::optional<PeerEndpoint> m_reflexive;
    std::deque<QByteArray> m_pending; // transaction ids, oldest first; answered ones stay
};

} // namespace kestrel
