#include "host/opencode/opencodeeventstream.h"

#include "host/opencode/eventstreamhub.h"

#include <QJsonDocument>
#include <QTimer>

#include "kit/core/awaitsignal.h"

namespace kestrel {

OpenCodeEventStream::OpenCodeEventStream(std::unique_ptr<EventSubscription> subscription, OpenCodeAdapter::API api,
                                         std::chrono::milliseconds heartbeatInterval)
    : m_subscription(std::move(subscription)), m_api(api)
{
    connect(m_subscription.get(), &EventSubscription::available, this, [this] {
        if (m_subscription->ended() && m_heartbeat)
            m_heartbeat->stop();
        Q_EMIT available();
    });
    if (m_api == OpenCodeAdapter::API::v2 && !m_subscription->ended()) {
        m_heartbeat = std::make_unique<QTimer>();
        m_heartbeat->setInterval(heartbeatInterval);
        connect(m_heartbeat.get(), &QTimer::timeout, this, [this] {
            // Whatever arrived before the beat stays before it.
            while (m_subscription->hasPending())
                parseOne();
            m_ready.append(heartbeat());
            Q_EMIT available();
        });
        m_heartbeat->start();
    }
}

OpenCodeEventStream::~OpenCodeEventStream()
{
    // Readers waiting in next() wake up on destroyed(); nobody is called back from here.
    m_heartbeat.reset();
    m_subscription->disconnect(this);
    m_subscription.reset();
}

QJsonObject OpenCodeEventStream::heartbeat()
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("server.heartbeat")},
                       {QStringLiteral("properties"), QJsonObject{}}};
}

std::optional<QJsonObject> OpenCodeEventStream::poll()
{
    while (m_ready.isEmpty() && !m_closed && m_subscription->hasPending())
        parseOne();
    if (m_ready.isEmpty())
        return std::nullopt;
    return m_ready.takeFirst();
}

void OpenCodeEventStream::parseOne()
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(m_subscription->take(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    if (m_api == OpenCodeAdapter::API::v1)
        m_ready.append(doc.object());
    else
        m_ready.append(m_translator.translate(doc.object()));
}

QCoro::Task<std::optional<QJsonObject>> OpenCodeEventStream::next()
{
    QPointer<OpenCodeEventStream> self(this);
    for (;;) {
        if (!self || m_closed)
            co_return std::nullopt;
        if (auto event = poll())
            co_return event;
        if (m_subscription->ended())
            co_return std::nullopt;
        co_await awaitSignal(this, &OpenCodeEventStream::available);
    }
}

bool OpenCodeEventStream::atEnd() const
{
    return m_ready.isEmpty() && (m_closed || m_subscription->atEnd());
}

const std::optional<OpenCodeAdapter::AdapterError> &OpenCodeEventStream::error() const
{
    return m_subscription->error();
}

void OpenCodeEventStream::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_ready.clear();
    if (m_heartbeat)
        m_heartbeat->stop();
    m_subscription->cancel();
}

// --- the adapter's side ---------------------------------------------------------------------

std::unique_ptr<OpenCodeEventStream> OpenCodeAdapter::events(const QString &directory,
                                                             std::function<void()> onConnected,
                                                             EventStreamHub *hub) const
{
    if (!hub)
        hub = &EventStreamHub::shared();
    QByteArray url = QByteArrayLiteral("http://127.0.0.1:") + QByteArray::number(m_port);
    if (m_api == API::v1) {
        url += "/event?directory=" + encodeQueryValue(directory);
    } else {
        // The credentials travel in the Authorization header, as on every other route, so no
        // address that reaches a log or an error ever carries them.
        url += "/api/event";
    }
    auto subscription = hub->subscribe(url, authorization().value_or(QByteArray()), std::move(onConnected));
    return std::make_unique<OpenCodeEventStream>(std::move(subscription), m_api, hub->options().heartbeatInterval);
}

} // namespace kestrel
