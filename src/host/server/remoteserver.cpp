#include "host/server/remoteserver.h"

#include "host/server/connection.h"
#include "host/server/peerkeys.h"
#include "host/server/readyprobe.h"
#include "kit/core/appversion.h"
#include "kit/core/bytebudget.h"
#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/core/timers.h"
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

#include <unistd.h>

namespace kestrel {

namespace {

// Deep enough that a crowd reconnecting from one address, turned away as it comes, does not
// fill the queue and make the kernel drop a real device's first packet; the kernel caps it.
constexpr int listenBacklog = 4096;

// Judges each accepted descriptor before a socket is made for it: a link turned away costs its
// accept and a close, not a socket registered with the event loop and torn down again, which
// with thousands of links open is what a crowd that reconnects at once would spend the main
// thread on. Links let through wait as pending connections, a batch at a time.
//
// QTcpServer accepts until the kernel's queue is empty, and a crowd that reconnects the moment
// it is turned away refills the queue as fast as it is read: the loop could then hold the main
// thread for seconds, while the challenges of links already taken wait unsent and those links
// grow old enough to lose their place. So descriptors are judged for at most `slice` per turn
// of the event loop (one at least), and at most `batch` links taken wait to be made sockets;
// the rest wait in the kernel's queue for the next turn.
class LinkListener final : public QTcpServer {
public:
    LinkListener(std::function<bool(const QString &source)> takes, int batch, std::chrono::microseconds slice,
                 QObject *parent)
        : QTcpServer(parent), m_takes(std::move(takes)), m_batch(std::max(1, batch)), m_slice(slice)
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
        } else if (!m_paused && now - *m_turnStart >= m_slice) {
            // QTcpServer ends its loop (and stops watching the socket) once as many links wait
            // as it may hold: none may, until the next turn.
            m_paused = true;
            setMaxPendingConnections(0);
        }
        if (!m_takes(TCPTransport::peerAddressOf(descriptor))) {
            ::close(int(descriptor));
            return;
        }
        QTcpServer::incomingConnection(descriptor);
    }

private:
    void nextTurn()
    {
        m_turnStart.reset();
        if (std::exchange(m_paused, false)) {
            setMaxPendingConnections(m_batch);
            resumeAccepting();
        }
    }

    std::function<bool(const QString &source)> m_takes;
    int m_batch;
    std::chrono::microseconds m_slice;
    std::optional<std::chrono::steady_clock::time_point> m_turnStart;
    bool m_paused = false;
};

} // namespace

RemoteServer::RemoteServer(std::shared_ptr<ServerEnvironment> env, Options options, QObject *parent)
    : QObject(parent), m_env(std::move(env)), m_options(std::move(options)),
      m_publisher(m_options.advertising, m_options.registryFolder), m_descriptors(m_options.descriptors)
{
    // Answers of many megabytes come and go; their memory goes back once they have.
    mapLargeBuffersApart();
    if (m_env->appVersion.isEmpty())
        m_env->appVersion = appVersion();
    if (!m_env->readyProbe)
        m_env->readyProbe = std::make_shared<ReadyProbe>();
    if (!m_env->peerKeys)
        m_env->peerKeys = std::make_shared<PeerKeys>(m_env->pairing);
}

RemoteServer::~RemoteServer() = default;

quint16 RemoteServer::configuredPort(const Settings &settings) { return Wire::configuredPort(settings); }

qint64 RemoteServer::configuredRequestBudget(const Settings &settings)
{
    // Below a few MiB no real request fits; far above the machine's memory it guards nothing.
    constexpr qint64 mib = 1024 * 1024;
    const auto stored = settings.integer(QString(requestBudgetKey));
    if (!stored || *stored < 16 || *stored > 1024 * 1024)
        return Wire::defaultRequestBudget;
    return *stored * mib;
}

bool RemoteServer::listening() const { return m_listener && m_listener->isListening(); }

quint16 RemoteServer::serverPort() const { return listening() ? m_listener->serverPort() : 0; }

int RemoteServer::waitingCount() const { return int(m_waitingSource.size()); }

int RemoteServer::silentCount() const
{
    int n = 0;
    for (auto it = m_waitingSource.cbegin(); it != m_waitingSource.cend(); ++it)
        n += !it.key()->heardFrom();
    return n;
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
    m_listener = new LinkListener(
        [this](const QString &source) {
            if (source.isEmpty())
                return false; // gone before it was taken
            if (placeFor(source, false))
                return true;
            turnAway(source, refusalFor(source));
            return false;
        },
        m_options.acceptBatch, m_options.acceptSlice, this);
    m_listener->setListenBacklogSize(listenBacklog);
    connect(m_listener, &QTcpServer::newConnection, this, &RemoteServer::acceptTCP);
    if (!m_listener->listen(m_options.address, m_options.port)) {
        // The failed listener stays: only pausing and resuming tries again.
        qCCritical(lcServer, "listener failed: %s", qUtf8Printable(m_listener->errorString()));
        setConflict(m_listener->serverError() == QAbstractSocket::AddressInUseError);
        return;
    }
    const quint16 port = m_listener->serverPort();
    qCInfo(lcServer, "serving on %hu, advertising %s", port, Wire::serviceType.data());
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

void RemoteServer::acceptTCP()
{
    // A batch at a time: the rest waits for the next turn of the event loop, after the
    // handshakes under way have been read.
    for (int taken = 0; taken < m_options.acceptBatch && m_listener && m_listener->hasPendingConnections(); ++taken)
        admit(std::make_unique<TCPTransport>(m_listener->nextPendingConnection()), true);
    if (m_listener && m_listener->hasPendingConnections() && !std::exchange(m_acceptPosted, true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_acceptPosted = false;
                acceptTCP();
            },
            Qt::QueuedConnection);
    }
}

void RemoteServer::accept(std::unique_ptr<WireTransport> transport) { admit(std::move(transport), false); }

Timers &RemoteServer::clock() const { return m_env->timers ? *m_env->timers : Timers::system(); }

LinkDeadlines &RemoteServer::deadlines()
{
    if (!m_deadlines)
        m_deadlines = new LinkDeadlines(clock(), this);
    return *m_deadlines;
}

void RemoteServer::admit(std::unique_ptr<WireTransport> transport, bool holdsDescriptor)
{
    QString source = transport->peerAddress();
    if (holdsDescriptor && !m_descriptors.admitLink()) {
        turnAway(source, QStringLiteral("refused with few descriptors left"));
        return; // dropped, never started (see below)
    }
    if (!placeFor(source, true)) {
        turnAway(source, refusalFor(source));
        // A TCP link is dropped, never started (its socket closes with it): an orderly close
        // would queue work for a transport about to go, and under a crowd each such leftover
        // makes every later deletion search a long event queue. A punched stream is told.
        if (holdsDescriptor)
            m_descriptors.linkClosed();
        else
            transport->close();
        return;
    }

    // Parented only so that nothing outlives the services it uses when the server goes at
    // shut-down; a connection still deletes itself when its link closes.
    auto *connection = new Connection(std::move(transport), m_env, this);
    m_waiting.append(Waiting{connection, clock().now()});
    m_waitingSource.insert(connection, source);
    ++m_waitingFrom[source];
    connect(connection, &QObject::destroyed, this, [this, connection, holdsDescriptor] {
        stopWaiting(connection);
        if (holdsDescriptor)
            m_descriptors.linkClosed();
    });
    connect(connection, &Connection::finished, this, [this, connection] { stopWaiting(connection); });
    connect(connection, &Connection::authenticated, this, [this, connection] {
        stopWaiting(connection);
        onAuthenticated(connection);
    });
    connect(connection, &Connection::idleStarted, this, [this, connection] {
        armIdleDeadline(connection, connection->idleGeneration(), m_env->idleDeadline);
    });
    connect(connection, &Connection::heard, this, [this, connection] {
        if (const auto found = m_waitingSource.constFind(connection); found != m_waitingSource.cend()) {
            ++m_heardFrom[*found];
            m_heardWaiting.insert(connection);
        }
    });
    connect(connection, &Connection::lineBegun, this,
            [this, connection] { armStallDeadline(connection, connection->received()); });
    LinkDeadlines &links = deadlines();
    links.after(m_env->firstLineDeadline, connection, [connection] { connection->closeIfWaiting(true); });
    links.after(m_env->authDeadline, connection, [connection] { connection->closeIfWaiting(false); });
    connection->start(&links);
}

void RemoteServer::stopWaiting(Connection *connection)
{
    const auto found = m_waitingSource.constFind(connection);
    if (found == m_waitingSource.cend())
        return;
    const auto held = m_waitingFrom.find(*found);
    if (held != m_waitingFrom.end() && --*held <= 0)
        m_waitingFrom.erase(held);
    if (m_heardWaiting.remove(connection)) {
        const auto heard = m_heardFrom.find(*found);
        if (heard != m_heardFrom.end() && --*heard <= 0)
            m_heardFrom.erase(heard);
    }
    m_waitingSource.erase(found);
    // The age order keeps its entry until enough are stale to be worth a pass.
    if (m_waiting.size() > 2 * (m_waitingSource.size() + 16))
        m_waiting.removeIf([this](const Waiting &w) { return !w.connection || !m_waitingSource.contains(w.connection); });
}

bool RemoteServer::placeFor(const QString &source, bool makeIt)
{
    // Every link is judged here, so nothing in it walks the whole room: a crowd's accepts must
    // cost little more than the accept itself.
    const int fromSource = m_waitingFrom.value(source);
    const auto waiting = m_waitingSource.size();
    const bool full = waiting > 0 && waiting >= m_options.maxWaiting;
    if (fromSource >= m_options.maxWaitingPerSource) {
        // Behind one NAT, or on one host, a crowd shares the paired phone's address, and the
        // newcomer may be the phone: while the room has space it comes in beyond its address's
        // share, unless the address's links that have spoken (refused ones closing, slow auth
        // lines) already hold the share. When the room is full, an address at its share gives
        // its own longest-silent link that has waited, one beyond it nothing: it holds more than
        // its share already, and replacing its links as they age would only cost handshakes.
        if (!full && m_heardFrom.value(source) < m_options.maxWaitingPerSource)
            return true;
        return fromSource == m_options.maxWaitingPerSource
               && makeRoom([&](const QString &from) { return from == source; }, false, makeIt);
    }
    if (!full)
        return true;
    if (makeRoom([](const QString &) { return true; }, true, makeIt))
        return true;
    // A crowd spread over many addresses can fill the room faster than its links grow old. An
    // address holding fewer than its reserved places (enough for a phone's requests at once)
    // takes the place of a link of the address holding the most, so a device gets in; the
    // crowd's own newcomers come from addresses holding more and are turned away. The reserved
    // places of all addresses together stay well below the room, or a crowd spread thin enough
    // would claim them all.
    if (fromSource >= m_options.reservedPerSource)
        return false;
    // Never so far that the address giving up a link holds fewer than the newcomer's.
    QString most;
    int mostHeld = fromSource + 1;
    for (auto it = m_waitingFrom.cbegin(); it != m_waitingFrom.cend(); ++it) {
        if (it.value() > mostHeld) {
            mostHeld = it.value();
            most = it.key();
        }
    }
    return !most.isEmpty() && makeRoom([&](const QString &from) { return from == most; }, true, makeIt, true);
}

QString RemoteServer::refusalFor(const QString &source) const
{
    return m_waitingFrom.value(source) >= m_options.maxWaitingPerSource ? QStringLiteral("over its address's share")
                                                                         : QStringLiteral("no room");
}

void RemoteServer::turnAway(const QString &source, const QString &why)
{
    // Closed before any work is spent on it: a crowd that reconnects at once costs little more
    // than its accepts.
    ++m_turnedAway;
    m_env->refusals->note(why, source);
}

bool RemoteServer::makeRoom(const std::function<bool(const QString &source)> &eligible, bool anyWaiting, bool close,
                            bool anyAge)
{
    // Only a link that has waited a while may go. Were a fresh one to give its place, a crowd
    // reconnecting at once would turn every eviction into another whole link that evicts the
    // next, and the server would spend itself on links nobody uses; this way an address gives
    // up at most its share of links per such wait, and the rest are turned away at the door.
    const auto waitedLongEnough =
        anyAge ? std::chrono::milliseconds::max() : clock().now() - m_env->firstLineDeadline / 2;
    // Oldest first: the walk ends at the first link too young to go.
    Connection *silent = nullptr;
    Connection *any = nullptr;
    for (const Waiting &w : std::as_const(m_waiting)) {
        if (w.since > waitedLongEnough)
            break;
        const auto source = w.connection ? m_waitingSource.constFind(w.connection) : m_waitingSource.cend();
        if (source == m_waitingSource.cend() || w.connection->closed() || !eligible(*source))
            continue;
        if (!w.connection->heardFrom()) {
            silent = w.connection;
            break;
        }
        if (!any)
            any = w.connection;
    }
    Connection *victim = silent ? silent : anyWaiting ? any : nullptr;
    if (!victim || !close)
        return victim != nullptr;
    const QString source = m_waitingSource.value(victim);
    stopWaiting(victim);
    evict(victim, source);
    return true;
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
