#pragma once

#include "host/opencode/opencodeadapter.h"
#include "host/opencode/v2/opencodeeventsv2.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QTimer;

namespace kestrel {

class EventSubscription;

// The events of one OpenCode event stream as JSON objects in the v1 shape ("type",
// "properties"), in the server's order. A payload that is not a JSON object is skipped. A v2
// stream goes through its own translator and gains a "server.heartbeat" event every 10 seconds.
// Ends when the server ends the stream (normally) or the connection fails (error()).
// Destroying it or calling close() leaves the shared connection to its other readers.
class OpenCodeEventStream : public QObject {
    Q_OBJECT
public:
    OpenCodeEventStream(std::unique_ptr<EventSubscription> subscription, OpenCodeAdapter::API api,
                        std::chrono::milliseconds heartbeatInterval);
    ~OpenCodeEventStream() override;

    // The next event already here, without waiting.
    std::optional<QJsonObject> poll();
    // Waits for the next event; absent once the stream has ended (see error()).
    QCoro::Task<std::optional<QJsonObject>> next();

    bool atEnd() const;
    const std::optional<OpenCodeAdapter::AdapterError> &error() const;
    void close();

    static QJsonObject heartbeat();

Q_SIGNALS:
    // Events arrived, or the stream ended.
    void available();

private:
    void parseOne();

    std::unique_ptr<EventSubscription> m_subscription;
    OpenCodeAdapter::API m_api;
    OpenCodeEventsV2 m_translator;
    QList<QJsonObject> m_ready;
    std::unique_ptr<QTimer> m_heartbeat;
    bool m_closed = false;
};

} // namespace kestrel
