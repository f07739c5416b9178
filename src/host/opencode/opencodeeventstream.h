#pragma once

#include "host/opencode/eventstreamhub.h"
#include "host/opencode/opencodeadapter.h"
#include "host/opencode/v2/opencodeeventsv2.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class Timers;

// Where a stream delivers as events arrive, instead of keeping them for next(): each event,
// then the end once (the error when it failed). Neither runs after close().
struct EventSink {
    std::function<void(QJsonObject)> event;
    std::function<void(const std::optional<AdapterError> &)> end;
};

// The events of one OpenCode event stream as JSON objects in the v1 shape ("type",
// "properties"), in the server's order, read as each payload arrives. A payload that is not a
// JSON object is skipped. A v2 stream goes through its own translator and gains a
// "server.heartbeat" event every 10 seconds. Ends when the server ends the stream (normally) or
// the connection fails (error()). Destroying it or calling close() leaves the shared connection
// to its other readers.
class OpenCodeEventStream : public QObject {
    Q_OBJECT
public:
    // Without a sink the events wait in the stream for poll() and next().
    // The heartbeat runs on `timers` (real time when null).
    OpenCodeEventStream(std::unique_ptr<EventSubscription> subscription, OpenCodeAdapter::API api,
                        std::chrono::milliseconds heartbeatInterval, EventSink sink = {}, Timers *timers = nullptr);
    ~OpenCodeEventStream() override;

    // The next event already here, without waiting.
    std::optional<QJsonObject> poll();
    // Waits for the next event; absent once the stream has ended (see error()).
    QCoro::Task<std::optional<QJsonObject>> next();

    bool atEnd() const;
    const std::optional<AdapterError> &error() const;
    void close();

    // The server's event stream for a directory (v1) or for everything (v2), as the adapter's
    // events() describes it; with a sink, each event goes to it as it arrives.
    static std::unique_ptr<OpenCodeEventStream> open(const OpenCodeAdapter &adapter, const QString &directory,
                                                     std::function<void()> onConnected, EventStreamHub *hub,
                                                     EventSink sink, KeptConnection kept = KeptConnection::join);

    static QJsonObject heartbeat();

Q_SIGNALS:
    // Events arrived, or the stream ended.
    void available();

private:
    void accept(const QByteArray &payload);
    void deliver(QJsonObject event);
    void onAvailable();
    void beatAfterInterval();
    void stopBeating() { ++m_beatGeneration; }

    std::unique_ptr<EventSubscription> m_subscription;
    OpenCodeAdapter::API m_api;
    EventSink m_sink;
    OpenCodeEventsV2 m_translator;
    QList<QJsonObject> m_ready;
    Timers *m_timers = nullptr;
    std::chrono::milliseconds m_heartbeatInterval{0};
    // A beat scheduled under an older generation was stopped.
    quint64 m_beatGeneration = 0;
    bool m_closed = false;
    bool m_endDelivered = false;
};

} // namespace kestrel
