#pragma once

#include "host/opencode/adaptererror.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kestrel {

class LineFramer;
class Timers;

class EventStreamHub;
class OpenCodeHttp;

// Whether a subscriber may join a connection the hub kept open after its last subscriber left.
// Such a connection may still carry the unread tail of what came before (a session's idle after
// its error), which a reader that acts on its session's end must not take for its own.
enum class KeptConnection { join, replace };

// One subscriber's view of a shared event connection: the payloads of its "data: " lines in
// order, then its end, normal or failed. Nothing is dropped; a slow reader makes the buffer
// grow. Destroying it (or cancel) leaves the connection to the other subscribers.
class EventSubscription : public QObject {
    Q_OBJECT
public:
    ~EventSubscription() override;

    bool hasPending() const { return m_head < m_pending.size(); }
    // The oldest payload not yet taken; call only when hasPending().
    QByteArray take();
    // True once the connection ended and every payload was taken.
    bool atEnd() const { return m_ended && !hasPending(); }
    bool ended() const { return m_ended; }
    // Why it ended, when it failed; absent for a normal end.
    const std::optional<AdapterError> &error() const { return m_error; }

    // Waits for the next payload; absent once the subscription has ended (see error()).
    QCoro::Task<std::optional<QByteArray>> next();

    // The consumer stops: what was not taken is dropped, and it ends normally.
    void cancel();

    // Hands every payload to `receiver` as it arrives instead of keeping it (what was kept goes
    // first), so a reader that consumes at once holds no buffer of its own here. The end still
    // comes through available().
    void forwardTo(std::function<void(const QList<QByteArray> &)> receiver);

Q_SIGNALS:
    // Payloads arrived, or the subscription ended.
    void available();

private:
    friend class EventStreamHub;
    EventSubscription(EventStreamHub *hub, QByteArray key, quint64 id);
    void append(const QList<QByteArray> &payloads);
    void end(std::optional<AdapterError> error);

    QPointer<EventStreamHub> m_hub;
    QByteArray m_key;
    quint64 m_id = 0;
    QList<QByteArray> m_pending;
    qsizetype m_head = 0;
    std::function<void(const QList<QByteArray> &)> m_receiver;
    bool m_ended = false;
    std::optional<AdapterError> m_error;
};

// Shares one HTTP connection per event address among every subscriber of it, so the turns and
// watchers of one project hold one connection to the server however many they are. The
// connection opens with the first subscriber; after the last one leaves it stays open for
// `linger`, so that the next turn finds it up instead of waiting for a new one, and closes
// then. It is never reopened by itself: the next subscribe after an end opens a new one. A
// subscriber hears only what arrives after it subscribed. Bound to the main thread.
class EventStreamHub : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Nothing received for this long fails the connection.
        std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
        // The synthetic heartbeat of v2 streams.
        std::chrono::milliseconds heartbeatInterval = std::chrono::seconds(10);
        // What the heartbeat runs on; real time when unset.
        Timers *timers = nullptr;
        // A longer line fails the connection rather than growing without bound.
        qsizetype maxLineBytes = 64 * 1024 * 1024;
        // How long a connection nobody follows any more stays open for the next subscriber;
        // zero closes it with its last subscriber.
        std::chrono::milliseconds linger{0};
        // At most this many connections nobody follows stay open; the one left longest goes
        // first.
        int maxLingering = 4;
    };

    // The shared hub's linger: long enough to span the pause between a user's turns.
    static constexpr std::chrono::minutes sharedLinger{5};

    explicit EventStreamHub(QObject *parent = nullptr);
    EventStreamHub(Options options, OpenCodeHttp *http = nullptr, QObject *parent = nullptr);
    ~EventStreamHub() override;

    // The process-wide hub, made on first use and owned by the application object, which
    // deletes it as it begins to go.
    static EventStreamHub &shared();

    const Options &options() const { return m_options; }

    // Subscribes to the event address (a full URL, query included), sending the authorization
    // header value when it is not empty. onConnected runs at most once: when a 2xx answer
    // begins (at once when the shared connection is already up), or when the connection ends
    // before that. A non-2xx answer fails the stream with the server's error text.
    // A connection nobody follows is joined, or with `replace` closed for a new one; one that
    // others follow is always joined.
    std::unique_ptr<EventSubscription> subscribe(const QByteArray &url, const QByteArray &authorization,
                                                 std::function<void()> onConnected = {},
                                                 KeptConnection kept = KeptConnection::join);
    // A subscription that connects nowhere: it fails with `error` as soon as the event loop
    // turns, onConnected running then as for a connection that ended before it began.
    std::unique_ptr<EventSubscription> refuse(AdapterError error, std::function<void()> onConnected = {});

    // Open connections, those kept for the next subscriber included.
    int upstreamCount() const { return int(m_upstreams.size()); }
    // Live subscriptions over all connections.
    int subscriptionCount() const;
    // Connections opened since the hub was made.
    quint64 openedCount() const { return m_nextToken - 1; }

    // The payloads of the whole `data: ` lines among the bytes (a chunk may end inside a line, or
    // inside a UTF-8 sequence: the framer keeps the rest for the next chunk).
    static QList<QByteArray> payloads(LineFramer &framer, QByteArrayView bytes);

private:
    friend class EventSubscription;
    struct Upstream;

    std::shared_ptr<Upstream> open(const QByteArray &key, const QByteArray &url, const QByteArray &authorization);
    std::shared_ptr<Upstream> current(const QByteArray &key, quint64 token) const;
    void onHead(const QByteArray &key, quint64 token);
    void onData(const QByteArray &key, quint64 token);
    void onFinished(const QByteArray &key, quint64 token);
    void markConnected(const QByteArray &key, quint64 token);
    void finish(const QByteArray &key, quint64 token, std::optional<AdapterError> error);
    void unsubscribe(quint64 id, const QByteArray &key);
    void linger(const QByteArray &key, const std::shared_ptr<Upstream> &upstream);
    void close(Upstream &upstream);
    // Ends every connection, kept or followed, as a normal end.
    void closeAll();

    Options m_options;
    QPointer<OpenCodeHttp> m_http;
    QHash<QByteArray, std::shared_ptr<Upstream>> m_upstreams;
    quint64 m_nextToken = 1;
    quint64 m_nextId = 1;
    quint64 m_nextLinger = 1;
};

} // namespace kestrel
