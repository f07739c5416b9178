#pragma once

#include "host/link/descriptorroom.h"
#include "host/link/linkcontext.h"
#include "host/link/linkdeadlines.h"
#include "host/link/waitingroom.h"
#include "kit/net/dnssd.h"
#include "kit/net/socketpoller.h"
#include "kit/wire/serverport.h"

#include <QHostAddress>
#include <QHash>
#include <QList>
#include <QSet>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class QTcpServer;

namespace kestrel {

class Connection;
class Settings;
class Timers;
class WireTransport;

// The front door: a TCP listener advertised on the local network, and the hand-over point
// for streams that arrive another way. Every accepted link becomes a Connection that keeps
// itself alive.
//
// The port is open to anyone on the network, so the server bounds what links may hold. Every
// link that has not proved a paired key waits in one room, sized from the descriptor limit,
// whatever it has sent; who gives way to a newcomer when the room is full is the WaitingRoom's
// rule (by the address holding the most places, then by how far each link is past the pace an
// honest client keeps, from its round trip). A refused link leaves the room at its refusal and
// closes shortly after on the deadline queue. Links are judged on their descriptor as they are
// accepted, and a newcomer with no place is closed as it comes, so a crowd that reconnects at
// once costs its accepts; a link taken is challenged at once and watched through the server's
// one epoll set, never a socket notifier of its own, so thousands waiting cost the event loop
// nothing until they send. Queued links are judged and taken a bounded share per turn of the
// event loop, so a burst never starves a handshake under way. A link that would cut into the
// reserve of descriptors below the process's limit is closed as it comes. Authenticated links
// are bounded per peer (the longest-idle of the peer's links makes room) and closed when idle
// too long or when a begun line stalls. Every deadline of every link runs from one queue the
// server owns, and every refusal and eviction goes to the refusal log.
// Main thread only.
class RemoteServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool paused READ paused NOTIFY pausedChanged)
    Q_PROPERTY(bool conflict READ conflict NOTIFY conflictChanged)
public:
    struct Options {
        QHostAddress address = QHostAddress::Any;
        quint16 port = 8766; // 0 picks a free one
        DnsSdPublisher::Mode advertising = DnsSdPublisher::Mode::automatic;
        QString registryFolder = DnsSdPublisher::defaultRegistryFolder();
        // Links waiting to authenticate at once; 0 sizes the room from the descriptor limit.
        int maxWaiting = 0;
        // Places an address always gets when the room is full: enough for a phone's requests at
        // once, each its own link.
        int reservedPerSource = 6;
        // Authenticated links of one peer (one key: a paired device, or this machine's workspace).
        int maxLinksPerPeer = 128;
        // Links taken from the listener per turn of the event loop, and how long one turn may
        // spend judging the links that arrive.
        int acceptBatch = 32;
        std::chrono::microseconds acceptSlice{2000};
        // How the reserve of descriptors is judged.
        DescriptorRoom::Probe descriptors = &DescriptorRoom::measure;
    };

    static constexpr QLatin1StringView portKey = Wire::serverPortKey;
    // What the links may hold together of the requests they read, in MiB.
    static constexpr QLatin1StringView requestBudgetKey{"RequestMemoryBudgetMiB"};

    RemoteServer(std::shared_ptr<LinkContext> env, Options options, QObject *parent = nullptr);
    ~RemoteServer() override;

    // The listening port from the settings, the protocol's port when none is stored.
    static quint16 configuredPort(const Settings &settings);
    // The stored request budget in bytes; the default when none (or no sensible one) is stored.
    static qint64 configuredRequestBudget(const Settings &settings);

    // Serves unless paused; a second call while serving changes nothing.
    void start();
    void setPaused(bool paused);

    bool paused() const { return m_paused; }
    // The port was taken by another process when the listener last started.
    bool conflict() const { return m_conflict; }
    bool listening() const;
    // The port actually listened on (useful with port 0); 0 when not listening.
    quint16 serverPort() const;
    // Links waiting to authenticate (not refused ones still closing), and those of them that
    // have sent nothing yet.
    int waitingCount() const;
    int silentCount() const;
    // How many may wait at once.
    int roomSize() const { return m_room.size(); }
    // Links closed at once because the room had no place for them, or because they would have
    // cut into the reserve of descriptors.
    qint64 turnedAway() const { return m_turnedAway; }
    // Links closed to make room for another.
    qint64 evicted() const { return m_evicted; }
    DnsSdPublisher &publisher() { return m_publisher; }

    // A link that arrived another way than the listener (a punched stream).
    void accept(std::unique_ptr<WireTransport> transport);

Q_SIGNALS:
    void pausedChanged(bool paused);
    void conflictChanged(bool conflict);
    // The paired peers changed while serving; the punch listener has already started again
    // from the new list. Connections need nothing: each authentication reads the list afresh.
    void peersChanged();

private:
    // Takes over a descriptor the listener accepted; whether its link was kept.
    bool takeTCP(qintptr descriptor);
    void setConflict(bool conflict);
    // Takes a link at once, or closes it (see the class comment); whether it was kept. A TCP
    // link holds a descriptor.
    bool admit(std::unique_ptr<WireTransport> transport, bool holdsDescriptor);
    // Whether a new link from `source` has a place among the links waiting to authenticate,
    // making it (by evicting one).
    bool placeFor(const QString &source);
    void turnAway(const QString &source, const QString &why);
    void evict(Connection *connection, const QString &why);
    void onAuthenticated(Connection *connection);
    void armIdleDeadline(Connection *connection, quint64 generation, std::chrono::milliseconds delay);
    void armStallDeadline(Connection *connection, qint64 receivedAt);
    void armStallDeadline(Connection *connection, qint64 receivedAt, std::chrono::milliseconds delay);
    LinkDeadlines &deadlines();
    Timers &clock() const;

    std::shared_ptr<LinkContext> m_env;
    Options m_options;
    // Every accepted TCP link is watched through it, not through a notifier of its own.
    SocketPoller m_poller;
    QTcpServer *m_listener = nullptr;
    DnsSdPublisher m_publisher;
    // A link no longer waits once it authenticated, was refused or closed.
    void stopWaiting(Connection *connection);
    // A link's connection was deleted.
    void linkGone();

    // Closes the oldest refused TCP link still waiting for its close, giving its descriptor
    // back; false when there is none.
    bool closeOldestRefusal();
    // Closes refused links until a newcomer's descriptor fits; false when it does not.
    bool descriptorFromRefusals();

    WaitingRoom m_room;
    QSet<Connection *> m_waiting; // the links in the room
    // Refused TCP links waiting for their close, oldest first, and those closed ahead of it
    // whose descriptors were given back then.
    std::deque<QPointer<Connection>> m_refused;
    QSet<Connection *> m_released;
    // Each peer's authenticated links, oldest first.
    QHash<QByteArray, QList<QPointer<Connection>>> m_peers;
    DescriptorRoom m_descriptors;
    LinkDeadlines *m_deadlines = nullptr; // made at the first link, on the clock the links use
    QMetaObject::Connection m_pairingObserver; // installed at the first start, kept for good
    // Links held now, and the most at once since the heaps were last trimmed.
    qint64 m_links = 0;
    qint64 m_mostLinks = 0;
    bool m_trimArmed = false;
    static constexpr qint64 trimAfterLinks = 256;
    qint64 m_turnedAway = 0;
    qint64 m_evicted = 0;
    bool m_paused = false;
    bool m_conflict = false;
};

} // namespace kestrel
