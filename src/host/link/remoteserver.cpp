#include "host/link/remoteserver.h"

#include "host/link/connection.h"
#include "host/link/peerkeys.h"
#include "host/link/readyprobe.h"
#include "kit/core/background.h"
#include "kit/core/bytebudget.h"
#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/core/timers.h"
#include "kit/net/sockettransport.h"
#include "kit/net/tcptransport.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchlistener.h"
#include "kit/punch/punchtransport.h"
#include "kit/wire/constants.h"
#include "kit/wire/serverport.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

namespace kestrel {

namespace {

// Deep enough that a crowd reconnecting from one address, turned away as it comes, does not
// fill the queue and make the kernel drop a real device's first packet; the kernel caps it.
constexpr int listenBacklog = 4096;

// Hands each accepted descriptor straight to the server, which judges it and either takes it
// over or has it closed: a link turned away costs its accept and a close, a link taken no
// socket notifier (its transport is watched through the server's one epoll set).
//
// QTcpServer accepts until the kernel's queue is empty, and a crowd that reconnects the moment
// it is turned away refills the queue as fast as it is read: the loop could then hold the main
// thread for seconds, while the challenges of links already taken wait unsent and those links
// grow old enough to lose their place. So descriptors are judged for at most `slice` per turn
// of the event loop (one at least), and at most `batch` links are taken; the rest wait in the
// kernel's queue for the next turn.
class LinkListener final : public QTcpServer {
public:
    // `take` owns the descriptor from its call on and says whether it kept the link.
    LinkListener(std::function<bool(qintptr descriptor)> take, int batch, std::chrono::microseconds slice,
                 QObject *parent)
        : QTcpServer(parent), m_take(std::move(take)), m_batch(std::max(1, batch)), m_slice(slice)
    {
        setMaxPendingConnections(m_batch);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        const auto now = std::chrono::steady_clock::now();
        if (!m_turnStart) {
            m_turnStart = now;
            QMetaObject::invokeMethod(this, [this] { nextTurn(); }, Qt::QueuedConnection);
        } else if (now - *m_turnStart >= m_slice) {
            pause();
        }
        m_taken += m_take(descriptor);
        if (m_taken >= m_batch)
            pause();
    }

private:
    void pause()
    {
        // QTcpServer ends its loop (and stops watching the socket) once as many links wait as it
        // may hold: none may, until the next turn.
        if (!std::exchange(m_paused, true))
            setMaxPendingConnections(0);
    }

    void nextTurn()
    {
        m_turnStart.reset();
        m_taken = 0;
        if (std::exchange(m_paused, false)) {
            setMaxPendingConnections(m_batch);
            resumeAccepting();
        }
    }

    std::function<bool(qintptr descriptor)> m_take;
    int m_batch;
    int m_taken = 0;
    std::chrono::microseconds m_slice;
    std::optional<std::chrono::steady_clock::time_point> m_turnStart;
    bool m_paused = false;
};

} // namespace

namespace {

int roomFor(const RemoteServer::Options &options)
{
    if (options.maxWaiting > 0)
        return options.maxWaiting;
    const qint64 limit = options.descriptors ? options.descriptors().limit : 0;
    return limit > 0 ? WaitingRoom::sizeFor(limit, DescriptorRoom::reserveFor(limit)) : WaitingRoom::maxSize;
}

} // namespace

RemoteServer::RemoteServer(std::shared_ptr<LinkContext> env, Options options, QObject *parent)
    : QObject(parent), m_env(std::move(env)), m_options(std::move(options)),
      m_publisher(m_options.advertising, m_options.registryFolder),
      m_room(roomFor(m_options), m_options.reservedPerSource), m_descriptors(m_options.descriptors)
{
    // Answers of many megabytes come and go; their memory goes back once they have.
    mapLargeBuffersApart();
    if (!m_env->readyProbe)
        m_env->readyProbe = std::make_shared<ReadyProbe>();
    if (!m_env->peerKeys)
        m_env->peerKeys = std::make_shared<PeerKeys>(m_env->pairing);
}

RemoteServer::~RemoteServer() = default;

quint16 RemoteServer::configuredPort(const Settings &settings) { return Wire::configuredPort(settings); }

qint64 RemoteServer::configuredRequestBudget(const Settings &settings)
{
    // Below a few MiB no real request fits; far above the machine's memory it guards nothing:
    // the schema holds those bounds.
    constexpr qint64 mib = 1024 * 1024;
    const auto stored = SettingsSchema::checkedInteger(settings, requestBudgetKey);
    return stored ? *stored * mib : Wire::defaultRequestBudget;
}

bool RemoteServer::listening() const { return m_listener && m_listener->isListening(); }

quint16 RemoteServer::serverPort() const { return listening() ? m_listener->serverPort() : 0; }

int RemoteServer::waitingCount() const { return m_room.count(); }

int RemoteServer::silentCount() const
{
    return int(std::count_if(m_waiting.cbegin(), m_waiting.cend(), [](const Connection *c) { return !c->heardFrom(); }));
}

void RemoteServer::start()
{
    if (m_paused)
        return;
    if (m_env->punch) {
        m_env->punch->onStream = [self = QPointer<RemoteServer>(this)](std::unique_ptr<PunchTransport> stream) {
            if (self)
                self->accept(std::move(stream));
        };
        m_env->punch->start();
    }
    if (!m_pairingObserver && m_env->pairing) {
        // Queued: the store announces from inside its own change.
        m_pairingObserver = connect(
            m_env->pairing, &PairingStore::changed, this,
            [this] {
                if (m_paused)
                    return;
                if (m_env->punch)
                    m_env->punch->start();
                Q_EMIT peersChanged();
            },
            Qt::QueuedConnection);
    }
    if (m_listener)
        return;
    m_listener = new LinkListener([this](qintptr descriptor) { return takeTCP(descriptor); }, m_options.acceptBatch,
                                  m_options.acceptSlice, this);
    m_listener->setListenBacklogSize(listenBacklog);
    if (!m_listener->listen(m_options.address, m_options.port)) {
        // The failed listener stays: only pausing and resuming tries again.
        qCCritical(lcServer, "listener failed: %s", qUtf8Printable(m_listener->errorString()));
        setConflict(m_listener->serverError() == QAbstractSocket::AddressInUseError);
        return;
    }
    const quint16 port = m_listener->serverPort();
    qCInfo(lcServer, "serving on %hu, advertising %s", port, Wire::serviceType.data());
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        const auto figure = [](rlim_t value) { return value == RLIM_INFINITY ? -1ll : qlonglong(value); };
        qCInfo(lcServer, "descriptors: soft limit %lld, hard limit %lld; room for %d links waiting to authenticate",
               figure(limit.rlim_cur), figure(limit.rlim_max), m_room.size());
    }
    setConflict(false);
    m_publisher.publish(QString(Wire::serviceType), port);
}

void RemoteServer::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    Q_EMIT pausedChanged(paused);
    if (!paused) {
        start();
        return;
    }
    // Links already open go on; only new ones are turned away.
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    m_publisher.withdraw();
    if (m_env->punch)
        m_env->punch->stop();
    qCInfo(lcServer, "remote access paused");
}

void RemoteServer::setConflict(bool conflict)
{
    if (conflict == m_conflict)
        return;
    m_conflict = conflict;
    Q_EMIT conflictChanged(conflict);
}

bool RemoteServer::takeTCP(qintptr descriptor)
{
    QString source = TCPTransport::peerAddressOf(descriptor);
    if (source.isEmpty()) {
        ::close(int(descriptor)); // gone before it was taken
        return false;
    }
    // A newcomer with no place is closed before anything is spent on it: a crowd that
    // reconnects at once costs its accepts.
    if (!m_room.judge(source, clock().now()).admitted) {
        turnAway(source, QStringLiteral("no room"));
        ::close(int(descriptor));
        return false;
    }
    // The transport owns the descriptor from here, and closes it when the link is turned away.
    return admit(std::make_unique<SocketTransport>(int(descriptor), std::move(source), m_poller), true);
}

void RemoteServer::accept(std::unique_ptr<WireTransport> transport) { admit(std::move(transport), false); }

Timers &RemoteServer::clock() const { return m_env->timers ? *m_env->timers : Timers::system(); }

LinkDeadlines &RemoteServer::deadlines()
{
    if (!m_deadlines)
        m_deadlines = new LinkDeadlines(clock(), this);
    return *m_deadlines;
}

bool RemoteServer::admit(std::unique_ptr<WireTransport> transport, bool holdsDescriptor)
{
    QString source = transport->peerAddress();
    if (holdsDescriptor && !m_descriptors.admitLink() && !descriptorFromRefusals()) {
        turnAway(source, QStringLiteral("refused with few descriptors left"));
        return false; // dropped, never started (see below)
    }
    if (!placeFor(source)) {
        turnAway(source, QStringLiteral("no room"));
        // A TCP link is dropped, never started (its socket closes with it): an orderly close
        // would queue work for a transport about to go, and under a crowd each such leftover
        // makes every later deletion search a long event queue. A punched stream is told.
        if (holdsDescriptor)
            m_descriptors.linkClosed();
        else
            transport->close();
        return false;
    }

    const auto pace = WaitingRoom::honestPace(transport->roundTrip());
    // Parented only so that nothing outlives the services it uses when the server goes at
    // shut-down; a connection still deletes itself when its link closes.
    auto *connection = new Connection(std::move(transport), m_env, this);
    m_room.enter(WaitingRoom::Id(connection), source, clock().now(), pace);
    m_waiting.insert(connection);
    ++m_links;
    connect(connection, &QObject::destroyed, this, [this, connection, holdsDescriptor] {
        stopWaiting(connection);
        linkGone();
        if (holdsDescriptor && !m_released.remove(connection))
            m_descriptors.linkClosed();
    });
    connect(connection, &Connection::finished, this, [this, connection] { stopWaiting(connection); });
    // Its place is free from the refusal on; the close comes later, from the deadline queue.
    connect(connection, &Connection::refused, this, [this, connection, holdsDescriptor] {
        stopWaiting(connection);
        if (!holdsDescriptor)
            return;
        while (!m_refused.empty() && (!m_refused.front() || m_refused.front()->closed()))
            m_refused.pop_front();
        m_refused.emplace_back(connection);
    });
    connect(connection, &Connection::authenticated, this, [this, connection] {
        stopWaiting(connection);
        onAuthenticated(connection);
    });
    connect(connection, &Connection::idleStarted, this, [this, connection] {
        armIdleDeadline(connection, connection->idleGeneration(), m_env->idleDeadline);
    });
    connect(connection, &Connection::lineBegun, this,
            [this, connection] { armStallDeadline(connection, connection->received()); });
    LinkDeadlines &links = deadlines();
    links.after(m_env->firstLineDeadline, connection, [connection] { connection->closeIfWaiting(true); });
    links.after(m_env->authDeadline, connection, [connection] { connection->closeIfWaiting(false); });
    connection->start(&links);
    return true;
}

bool RemoteServer::descriptorFromRefusals()
{
    // Refused links hold their descriptors until their close; with few left, the oldest of them
    // close early rather than a newcomer being turned away. A few at most: the count of open
    // descriptors may have run ahead of its estimate by more than one.
    for (int closed = 0; closed < 8 && closeOldestRefusal(); ++closed) {
        if (m_descriptors.admitLink())
            return true;
    }
    return false;
}

bool RemoteServer::closeOldestRefusal()
{
    while (!m_refused.empty()) {
        const QPointer<Connection> oldest = m_refused.front();
        m_refused.pop_front();
        if (!oldest || oldest->closed())
            continue;
        // Its refusal was sent when it was refused; only the wait for the close is cut short.
        m_released.insert(oldest);
        m_descriptors.linkClosed();
        m_env->refusals->note(QStringLiteral("refused link closed early for descriptors"), oldest->peerAddress());
        oldest->close();
        return true;
    }
    return false;
}

void RemoteServer::stopWaiting(Connection *connection)
{
    if (m_waiting.remove(connection))
        m_room.leave(WaitingRoom::Id(connection));
}

void RemoteServer::linkGone()
{
    // A crowd that has gone leaves its links' memory in the heaps: it goes back once most of
    // the links are gone, a moment later, on the background pool (a trim takes milliseconds).
    m_mostLinks = std::max(m_mostLinks, m_links--);
    if (m_mostLinks >= trimAfterLinks && m_links <= m_mostLinks / 8 && !std::exchange(m_trimArmed, true)) {
        clock().after(std::chrono::seconds(1), this, [this] {
            m_trimArmed = false;
            m_mostLinks = m_links;
            // What still points at links that went, scattered over the heap, would keep its
            // memory from going back: their deadlines, and refused links' places in line.
            deadlines().dropGoneLinks();
            std::erase_if(m_refused, [](const QPointer<Connection> &c) { return !c || c->closed(); });
            m_refused.shrink_to_fit();
            backgroundPool().start([] { returnFreedMemory(); });
        });
    }
}

bool RemoteServer::placeFor(const QString &source)
{
    // Every link is judged here, as it is accepted: the judgement costs O(1) and an eviction
    // O(log n), so a crowd's accepts cost little more than the accepts themselves. A link whose
    // bytes have arrived but not been read yet is answering, once.
    const WaitingRoom::Verdict verdict = m_room.makePlace(source, clock().now(), [](WaitingRoom::Id id) {
        // Only links in the room have ids there, and each leaves it before it is deleted.
        return reinterpret_cast<Connection *>(id)->bytesArrived();
    });
    if (verdict.evicts) {
        auto *victim = reinterpret_cast<Connection *>(*verdict.evicts);
        stopWaiting(victim);
        evict(victim, victim->peerAddress());
    }
    return verdict.admitted;
}

void RemoteServer::turnAway(const QString &source, const QString &why)
{
    // Closed before any work is spent on it: a crowd that reconnects at once costs little more
    // than its accepts.
    ++m_turnedAway;
    m_env->refusals->note(why, source);
}

void RemoteServer::evict(Connection *connection, const QString &source)
{
    ++m_evicted;
    m_env->refusals->note(QStringLiteral("closed to make room"), source);
    connection->close();
}

void RemoteServer::onAuthenticated(Connection *connection)
{
    QList<QPointer<Connection>> &links = m_peers[connection->peerId()];
    links.removeIf([](const QPointer<Connection> &c) { return !c || c->closed(); });
    if (links.size() >= m_options.maxLinksPerPeer) {
        // The peer's longest-idle link makes room; when every one carries a request, the new
        // link is the one that goes.
        const auto idle = std::find_if(links.begin(), links.end(), [](const auto &c) { return c->idle(); });
        if (idle == links.end()) {
            m_env->refusals->note(QStringLiteral("over its peer's share of links"), connection->peerAddress());
            connection->close();
            return;
        }
        const QPointer<Connection> victim = *idle;
        links.erase(idle);
        evict(victim, victim->peerAddress());
    }
    links.append(connection);
}

void RemoteServer::armIdleDeadline(Connection *connection, quint64 generation, std::chrono::milliseconds delay)
{
    deadlines().after(delay, connection, [this, connection, generation] {
        if (connection->idleGeneration() != generation || !connection->idle())
            return;
        if (connection->partialLine()) {
            // A request is arriving; the stall deadline watches it, this one looks again later.
            armIdleDeadline(connection, generation, m_env->lineStallDeadline);
            return;
        }
        m_env->refusals->note(QStringLiteral("idle past its deadline"), connection->peerAddress());
        connection->close();
    });
}

void RemoteServer::armStallDeadline(Connection *connection, qint64 receivedAt)
{
    armStallDeadline(connection, receivedAt, m_env->lineStallDeadline);
}

void RemoteServer::armStallDeadline(Connection *connection, qint64 receivedAt, std::chrono::milliseconds delay)
{
    deadlines().after(delay, connection, [this, connection, receivedAt] {
        if (connection->closed() || !connection->partialLine())
            return;
        if (connection->received() != receivedAt) {
            // Timed from the latest bytes, not from the first of the line.
            const auto quietSince = clock().now() - connection->lastReceivedAt();
            armStallDeadline(connection, connection->received(),
                             std::max(m_env->lineStallDeadline - quietSince, std::chrono::milliseconds(1)));
            return;
        }
        m_env->refusals->note(QStringLiteral("line stalled after authentication"), connection->peerAddress());
        connection->close();
    });
}

} // namespace kestrel
