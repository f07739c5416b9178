#pragma once

#include "host/server/serverenvironment.h"
#include "kit/net/dnssd.h"
#include "kit/wire/serverport.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>

class QTcpServer;

namespace kestrel {

class Connection;
class Settings;
class WireTransport;

// The front door: a TCP listener advertised on the local network, and the hand-over point
// for streams that arrive another way. Every accepted link becomes a Connection that keeps
// itself alive.
//
// The port is open to anyone on the network, so the server bounds the links that have not
// authenticated yet, in all and from each source address. Every queued link is taken at
// once: one from an address that already holds its share is closed straight away, and when
// the room is full the link that has waited longest is closed to make room. A crowd of idle
// links from one address, reconnecting as fast as it is closed, so never fills the room nor
// stands in the listen queue between a real device and the server; the deadlines of each
// link clear out what is left. Main thread only.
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
        // Links waiting to authenticate at once, in all and from one source address.
        int maxWaiting = 512;
        int maxWaitingPerSource = 16;
    };

    static constexpr QLatin1StringView portKey = Wire::serverPortKey;
    // What the links may hold together of the requests they read, in MiB.
    static constexpr QLatin1StringView requestBudgetKey{"RequestMemoryBudgetMiB"};

    RemoteServer(std::shared_ptr<ServerEnvironment> env, Options options, QObject *parent = nullptr);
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
    int waitingCount() const;
    // Links closed at once because their address held its share of the room.
    qint64 turnedAway() const { return m_turnedAway; }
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
    void acceptTCP();
    void setConflict(bool conflict);
    // Takes a link at once: closes it when its address holds its share of the room, else
    // starts it, closing the longest-waiting link when the room is full.
    void admit(std::unique_ptr<WireTransport> transport);

    std::shared_ptr<ServerEnvironment> m_env;
    Options m_options;
    QTcpServer *m_listener = nullptr;
    DnsSdPublisher m_publisher;
    struct Waiting {
        QPointer<Connection> connection;
        QString source;
    };
    QList<Waiting> m_waiting; // oldest first
    QMetaObject::Connection m_pairingObserver; // installed at the first start, kept for good
    qint64 m_turnedAway = 0;
    bool m_paused = false;
    bool m_conflict = false;
};

} // namespace kestrel
