#include "host/server/remoteserver.h"

#include "host/server/connection.h"
#include "host/server/peerkeys.h"
#include "host/server/readyprobe.h"
#include "kit/core/appversion.h"
#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/net/tcptransport.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchlistener.h"
#include "kit/punch/punchtransport.h"
#include "kit/wire/constants.h"
#include "kit/wire/serverport.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace kestrel {

namespace {

// Deep enough that a crowd reconnecting from one address, turned away as it comes, does not
// fill the queue and make the kernel drop a real device's first packet; the kernel caps it.
constexpr int listenBacklog = 4096;

} // namespace

RemoteServer::RemoteServer(std::shared_ptr<ServerEnvironment> env, Options options, QObject *parent)
    : QObject(parent), m_env(std::move(env)), m_options(std::move(options)),
      m_publisher(m_options.advertising, m_options.registryFolder)
{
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

int RemoteServer::waitingCount() const
{
    int n = 0;
    for (const Waiting &w : m_waiting)
        n += w.connection && w.connection->waitingForAuth();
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
    m_listener = new QTcpServer(this);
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
    // Everything queued is taken now: a link waits in no queue for room.
    while (m_listener && m_listener->hasPendingConnections())
        admit(std::make_unique<TCPTransport>(m_listener->nextPendingConnection()));
}

void RemoteServer::accept(std::unique_ptr<WireTransport> transport) { admit(std::move(transport)); }

void RemoteServer::admit(std::unique_ptr<WireTransport> transport)
{
    m_waiting.removeIf([](const Waiting &w) { return !w.connection || !w.connection->waitingForAuth(); });
    QString source = transport->peerAddress();
    const auto fromSource =
        std::count_if(m_waiting.cbegin(), m_waiting.cend(), [&](const Waiting &w) { return w.source == source; });
    if (fromSource >= m_options.maxWaitingPerSource) {
        // Closed before any work is spent on it: a crowd from one address that reconnects at
        // once costs little more than its accepts.
        ++m_turnedAway;
        transport->close();
        return;
    }
    if (!m_waiting.isEmpty() && m_waiting.size() >= m_options.maxWaiting) {
        const QPointer<Connection> oldest = m_waiting.takeFirst().connection;
        qCDebug(lcServer, "closing the longest-waiting unauthenticated link to make room");
        oldest->close();
    }
    // Parented only so that nothing outlives the services it uses when the server goes at
    // shut-down; a connection still deletes itself when its link closes.
    auto *connection = new Connection(std::move(transport), m_env, this);
    m_waiting.append(Waiting{connection, std::move(source)});
    connection->start();
}

} // namespace kestrel
