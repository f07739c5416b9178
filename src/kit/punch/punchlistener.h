#pragma once

#include "kit/net/peerendpoint.h"
#include "kit/net/udpsocket.h"
#include "kit/pairing/pairedpeer.h"
#include "kit/punch/punchenvironment.h"
#include "kit/punch/punchstreams.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kestrel {

class PunchTransport;
class SendFaults;
class UDPSocket;

// The Mac's side of hole punching. While remote access serves and a device is paired, it keeps
// one UDP socket on a remembered port, learns its public endpoint by STUN, publishes its
// candidates, polls each peer's record for the peer's candidates and connect requests, pings
// them (fast while a peer dials), answers their pings, and accepts a punched stream on a
// peer's first `open`. Every datagram is authenticated with the channel key of one paired
// peer, whatever address it comes from. Main thread only.
class PunchListener : public QObject {
    Q_OBJECT
public:
    static constexpr QLatin1StringView portKey{"kestrelapp.punchPort"};
    static constexpr std::chrono::milliseconds tickInterval{250};
    static constexpr std::chrono::seconds stunEvery{120};
    static constexpr std::chrono::seconds publishEvery{120};
    static constexpr std::chrono::seconds pollEvery{5};
    static constexpr std::chrono::seconds idlePingEvery{20};
    static constexpr std::chrono::milliseconds urgentPingEvery{250};
    static constexpr std::chrono::seconds urgentFor{30};
    static constexpr std::chrono::seconds observedFor{600};
    static constexpr std::chrono::seconds stallAfter{3};
    // A datagram that queued longer than this before it was handled is logged.
    static constexpr std::chrono::seconds lateAfter{1};
    static constexpr int rejectedLogEvery = 10;

    explicit PunchListener(PunchEnvironment env, QObject *parent = nullptr);
    ~PunchListener() override;

    // Each accepted stream, already begun; the receiver owns it and starts it once its
    // callbacks are installed.
    std::function<void(std::unique_ptr<PunchTransport>)> onStream;

    // Rebuilds the peer slots from the stored peers and, when not running and one exists,
    // binds and starts ticking. Safe to call any number of times.
    void start();
    // Closes every stream and the socket; the slots and schedule stay.
    void stop();

    bool running() const { return m_running; }
    quint16 localPort() const;
    int slotCount() const { return int(m_slots.size()); }
    int streamCount() const { return m_streams ? m_streams->count() : 0; }
    int rejected() const { return m_rejected; }
    std::optional<PeerEndpoint> reflexive() const { return m_probe.reflexive(); }

private:
    using TimePoint = PunchClock::TimePoint;
    struct Observed {
        PeerEndpoint endpoint;
        TimePoint at;
    };
    struct PeerSlot {
        PairedPeer peer;
        QByteArray key;
        QList<PeerEndpoint> candidates;
        TimePoint urgentUntil{};
        std::optional<Observed> observed;

        QList<PeerEndpoint> targets(TimePoint now) const;
    };

    void install(QList<PeerSlot> slots);
    void bind();
    void scheduleTick();
    void tick();
    void handleDatagram(const QByteArray &bytes, const PeerEndpoint &from, UDPSocket::Clock::time_point arrivedAt);
    void acceptStream(const PunchPacket &packet, const PeerEndpoint &from, const QByteArray &key);
    void publishCandidates();
    void pollPeers();
    QCoro::Task<> poll(QList<PairedPeer> peers);
    void updateSlot(const QString &peerId, QList<PeerEndpoint> candidates, std::optional<Date> connectRequestedAt);
    void pingPeers(TimePoint now);
    PeerSlot *slotOf(const QString &peerId);

    PunchEnvironment m_env;
    std::shared_ptr<UDPSocket> m_socket;
    std::shared_ptr<PunchPort> m_port;
    std::unique_ptr<PunchStreams> m_streams;
    std::unique_ptr<SendFaults> m_sendFaults;
    ReflexiveProbe m_probe;
    QList<PeerSlot> m_slots;
    TimePoint m_nextStunAt{}, m_nextPublishAt{}, m_nextPollAt{}, m_nextPingAt{};
    std::optional<TimePoint> m_lastTickAt;
    std::optional<PeerEndpoint> m_lastProbeSource;
    int m_rejected = 0;
    bool m_running = false;
    quint64 m_tickGeneration = 0;
};

} // namespace kestrel
