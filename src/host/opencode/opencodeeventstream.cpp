/*
 * Turns the raw payloads of one event subscription into JSON events for a single consumer.
 * Payloads pass through accept(), which parses or translates them by API version, then through
 * deliver(), which hands each event to the sink or, without one, queues it for poll() and next().
 * The available() signal wakes waiting readers, and v2 streams add heartbeats made here on a
 * timer. open() chooses the URL and gets the subscription from a hub.
 */
#include "host/opencode/opencodeeventstream.h"

#include "host/opencode/eventstreamhub.h"

#include <QJsonDocument>
#include "kit/core/awaitsignal.h"
#include "kit/core/timers.h"

namespace kestrel {

OpenCodeEventStream::OpenCodeEventStream(std::unique_ptr<EventSubscription> subscription, OpenCodeAdapter::API api,
                                         std::chrono::milliseconds heartbeatInterval, EventSink sink, Timers *timers)
    : m_subscription(std::move(subscription)), m_api(api), m_sink(std::move(sink)),
      m_timers(timers ? timers : &Timers::system()), m_heartbeatInterval(heartbeatInterval)
{
    // Each payload is read as it arrives: the subscription keeps nothing for this stream.
    m_subscription->forwardTo([this](const QList<QByteArray> &payloads) {
        for (const QByteArray &payload : payloads)
            accept(payload);
    });
    connect(m_subscription.get(), &EventSubscription::available, this, &OpenCodeEventStream::onAvailable);
    if (m_api == OpenCodeAdapter::API::v2 && !m_subscription->ended())
        beatAfterInterval();
}

OpenCodeEventStream::~OpenCodeEventStream()
{
    // Readers waiting in next() wake up on destroyed(); nobody is called back from here.
    stopBeating();
    // Disconnecting before the reset keeps a signal sent while the subscription goes away from
    // reaching onAvailable() on a half-destroyed stream.
    m_subscription->disconnect(this);
    m_subscription.reset();
}

void OpenCodeEventStream::beatAfterInterval()
{
    // Each callback arms the next one, so beats form a chain tied to the generation captured here.
    // A callback whose generation is out of date delivers nothing and ends its chain.
    m_timers->after(m_heartbeatInterval, this, [this, generation = m_beatGeneration] {
        if (generation != m_beatGeneration)
            return;
        deliver(heartbeat());
        QPointer<OpenCodeEventStream> self(this); // a reader may let the stream go when it hears
        Q_EMIT available();
        // self must be tested first, since m_beatGeneration is a member and unreadable once the
        // stream is gone. The generation is compared again because a reader may have stopped the
        // beats during the signal.
        if (self && generation == m_beatGeneration)
            beatAfterInterval();
    });
}

QJsonObject OpenCodeEventStream::heartbeat()
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("server.heartbeat")},
                       {QStringLiteral("properties"), QJsonObject{}}};
}

void OpenCodeEventStream::accept(const QByteArray &payload)
{
    if (m_closed)
        return;
    if (m_api == OpenCodeAdapter::API::v2) {
        // One payload may translate into several events or none; they are delivered in order.
        for (QJsonObject &event : m_translator.translateText(payload))
            deliver(std::move(event));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    // Malformed JSON and non-object values are dropped without ending the stream: [1] parses, but
    // is an array and goes no further.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    deliver(doc.object());
}

void OpenCodeEventStream::deliver(QJsonObject event)
{
    // Checked again for each event because a sink may close the stream midway: if it closes on the
    // first of three translated events, the other two stop here.
    if (m_closed)
        return;
    if (m_sink.event)
        m_sink.event(std::move(event));
    else
        m_ready.append(std::move(event));
}

void OpenCodeEventStream::onAvailable()
{
    if (m_subscription->ended()) {
        stopBeating();
        // The flag is set before the call, so a repeated or nested signal cannot report the end
        // twice. A stream closed by its owner reports no end.
        if (!m_closed && !m_endDelivered && m_sink.end) {
            m_endDelivered = true;
            m_sink.end(m_subscription->error());
        }
    }
    Q_EMIT available();
}

std::optional<QJsonObject> OpenCodeEventStream::poll()
{
    // An empty result means nothing is queued now, not that the stream is over; atEnd() tells the
    // two apart.
    if (m_ready.isEmpty())
        return std::nullopt;
    return m_ready.takeFirst();
}

QCoro::Task<std::optional<QJsonObject>> OpenCodeEventStream::next()
{
    // The stream can be destroyed while this coroutine is suspended, so self is tested on each
    // pass before any member is touched.
    QPointer<OpenCodeEventStream> self(this);
    for (;;) {
        if (!self || m_closed)
            co_return std::nullopt;
        if (auto event = poll())
            co_return event;
        // Tested after poll() so queued events outlive the end: with two queued on an ended
        // subscription, two calls return them and the third returns nothing.
        if (m_subscription->ended())
            co_return std::nullopt;
        co_await awaitSignal(this, &OpenCodeEventStream::available);
    }
}

bool OpenCodeEventStream::atEnd() const
{
    return m_ready.isEmpty() && (m_closed || m_subscription->ended());
}

const std::optional<AdapterError> &OpenCodeEventStream::error() const
{
    return m_subscription->error();
}

void OpenCodeEventStream::close()
{
    if (m_closed)
        return;
    // Set before cancel(), so an end signalled by the cancellation does not reach the sink.
    m_closed = true;
    m_ready.clear();
    stopBeating();
    m_subscription->cancel();
}

// --- the adapter's side ---------------------------------------------------------------------

std::unique_ptr<OpenCodeEventStream> OpenCodeAdapter::events(const QString &directory,
                                                             std::function<void()> onConnected,
                                                             EventStreamHub *hub) const
{
    return OpenCodeEventStream::open(*this, directory, std::move(onConnected), hub, EventSink{});
}

std::unique_ptr<OpenCodeEventStream> OpenCodeEventStream::open(const OpenCodeAdapter &adapter, const QString &directory,
                                                               std::function<void()> onConnected, EventStreamHub *hub,
                                                               EventSink sink, KeptConnection kept)
{
    if (!hub)
        hub = &EventStreamHub::shared();
    // A v1 stream is a folder's: OpenCode takes the folder up to serve it.
    if (adapter.api() == OpenCodeAdapter::API::v1) {
        // A refused folder still yields a stream, not null, built on a subscription made from the
        // refusal, and subscribe() is not called.
        if (auto refused = adapter.refusedFolder(directory))
            return std::make_unique<OpenCodeEventStream>(hub->refuse(std::move(*refused), std::move(onConnected)),
                                                         adapter.api(), hub->options().heartbeatInterval,
                                                         std::move(sink), hub->options().timers);
    }
    QByteArray url = QByteArrayLiteral("http://127.0.0.1:") + QByteArray::number(adapter.port());
    if (adapter.api() == OpenCodeAdapter::API::v1) {
        url += "/event?directory=" + OpenCodeAdapter::encodeQueryValue(directory);
    } else {
        // A v2 server reads the event stream's credentials from the query alone (the header
        // goes too, harmlessly). The address is therefore a secret: the hub reports only its
        // path in errors, and never logs it.
        url += "/api/event";
        if (const auto token = adapter.basicCredentials())
            url += "?auth_token=" + OpenCodeAdapter::encodeQueryValue(QString::fromLatin1(*token));
    }
    auto subscription =
        hub->subscribe(url, adapter.authorization().value_or(QByteArray()), std::move(onConnected), kept);
    return std::make_unique<OpenCodeEventStream>(std::move(subscription), adapter.api(),
                                                 hub->options().heartbeatInterval, std::move(sink),
                                                 hub->options().timers);
}

} // namespace kestrel
