#include "host/opencode/eventstreamhub.h"

#include "host/opencode/opencodeadapter.h"
#include "host/opencode/opencodehttp.h"
#include "kit/wire/lineframer.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QVarLengthArray>

#include <algorithm>


#include "kit/core/awaitsignal.h"

namespace kestrel {

namespace {
// An error answer's body is read only for its message.
constexpr qsizetype maxErrorBodyBytes = 64 * 1024;
} // namespace

// --- subscription ---------------------------------------------------------------------------

EventSubscription::EventSubscription(EventStreamHub *hub, QByteArray key, quint64 id)
    : m_hub(hub), m_key(std::move(key)), m_id(id)
{
}

EventSubscription::~EventSubscription()
{
    // A reader still waiting in next() wakes up on destroyed() and finds its guard empty.
    if (!m_ended && m_hub)
        m_hub->unsubscribe(m_id, m_key);
}

QByteArray EventSubscription::take()
{
    QByteArray payload = std::move(m_pending[m_head++]);
    // Compact now and then so a long-lived reader does not keep every taken slot.
    if (m_head >= 1024 && m_head * 2 >= m_pending.size()) {
        m_pending.remove(0, m_head);
        m_head = 0;
    }
    return payload;
}

QCoro::Task<std::optional<QByteArray>> EventSubscription::next()
{
    QPointer<EventSubscription> self(this);
    for (;;) {
        if (!self)
            co_return std::nullopt;
        if (hasPending())
            co_return take();
        if (m_ended)
            co_return std::nullopt;
        co_await awaitSignal(this, &EventSubscription::available);
    }
}

void EventSubscription::cancel()
{
    if (m_ended)
        return;
    if (m_hub)
        m_hub->unsubscribe(m_id, m_key);
    m_pending.clear();
    m_head = 0;
    end(std::nullopt);
}

void EventSubscription::forwardTo(std::function<void(const QList<QByteArray> &)> receiver)
{
    m_receiver = std::move(receiver);
    if (!m_receiver || !hasPending())
        return;
    const QList<QByteArray> kept = m_pending.mid(m_head);
    m_pending.clear();
    m_head = 0;
    m_receiver(kept);
}

void EventSubscription::append(const QList<QByteArray> &payloads)
{
    if (m_ended)
        return;
    if (m_receiver)
        m_receiver(payloads);
    else
        m_pending.append(payloads);
}

void EventSubscription::end(std::optional<AdapterError> error)
{
    if (m_ended)
        return;
    m_ended = true;
    m_error = std::move(error);
    Q_EMIT available();
}

// --- hub ------------------------------------------------------------------------------------

struct EventStreamHub::Upstream {
    quint64 token = 0;
    QString path; // for error texts
    QNetworkAccessManager *manager = nullptr;
    QPointer<QNetworkReply> reply;
    std::unique_ptr<QTimer> idle;
    std::unique_ptr<QTimer> lingerTimer;
    // Nonzero while nobody follows it: the order in which the kept connections were left.
    quint64 lingering = 0;
    bool connected = false;
    int status = 0; // a non-2xx status once the head arrived
    std::map<quint64, QPointer<EventSubscription>> subscribers;
    QList<std::function<void()>> awaitingConnection;
    LineFramer framer;
    QByteArray errorBody;
};

EventStreamHub::EventStreamHub(QObject *parent) : EventStreamHub(Options{}, nullptr, parent) {}

EventStreamHub::EventStreamHub(Options options, OpenCodeHttp *http, QObject *parent)
    : QObject(parent), m_options(options), m_http(http ? http : &OpenCodeHttp::shared())
{
    // The session aborts its replies as it goes; the hub ends its connections first, so it never
    // reads a reply already closed or rearms a timer while the application goes.
    connect(m_http, &OpenCodeHttp::closing, this, &EventStreamHub::closeAll);
}

EventStreamHub::~EventStreamHub()
{
    const auto upstreams = std::exchange(m_upstreams, {});
    for (const auto &upstream : upstreams) {
        close(*upstream);
        for (auto &[id, subscriber] : upstream->subscribers) {
            if (subscriber)
                subscriber->end(std::nullopt);
        }
    }
}

namespace {
QPointer<EventStreamHub> sharedHub;

// A kept connection would otherwise stay open until the application's children go, after its
// event loop: the hub ends its connections while the application still stands.
void deleteSharedHub()
{
    delete sharedHub.data();
}
} // namespace

EventStreamHub &EventStreamHub::shared()
{
    if (!sharedHub) {
        Options options;
        options.linger = sharedLinger;
        sharedHub = new EventStreamHub(options, nullptr, QCoreApplication::instance());
        // Registered after the session's, so it runs first.
        qAddPostRoutine(deleteSharedHub);
    }
    return *sharedHub;
}

void EventStreamHub::closeAll()
{
    const auto upstreams = m_upstreams;
    for (auto it = upstreams.cbegin(); it != upstreams.cend(); ++it)
        finish(it.key(), it.value()->token, std::nullopt);
}

std::unique_ptr<EventSubscription> EventStreamHub::subscribe(const QByteArray &url, const QByteArray &authorization,
                                                             std::function<void()> onConnected, KeptConnection kept)
{
    const QByteArray key = url + '\n' + authorization;
    std::shared_ptr<Upstream> upstream = m_upstreams.value(key);
    if (upstream && upstream->lingering && kept == KeptConnection::replace) {
        m_upstreams.remove(key);
        close(*upstream);
        upstream.reset();
    }
    if (!upstream) {
        upstream = open(key, url, authorization);
    } else if (upstream->lingering) {
        upstream->lingering = 0;
        upstream->lingerTimer->stop();
    }
    const quint64 id = m_nextId++;
    std::unique_ptr<EventSubscription> subscription(new EventSubscription(this, key, id));
    upstream->subscribers.emplace(id, subscription.get());
    if (onConnected) {
        if (upstream->connected)
            onConnected();
        else
            upstream->awaitingConnection.append(std::move(onConnected));
    }
    return subscription;
}

std::shared_ptr<EventStreamHub::Upstream> EventStreamHub::open(const QByteArray &key, const QByteArray &url,
                                                               const QByteArray &authorization)
{
    auto upstream = std::make_shared<Upstream>();
    const quint64 token = m_nextToken++;
    upstream->token = token;
    upstream->framer = LineFramer(m_options.maxLineBytes);
    m_upstreams.insert(key, upstream);

    const QUrl address = QUrl::fromEncoded(url, QUrl::StrictMode);
    upstream->path = address.path();
    upstream->idle = std::make_unique<QTimer>();
    upstream->idle->setSingleShot(true);
    upstream->idle->setInterval(m_options.idleTimeout);
    connect(upstream->idle.get(), &QTimer::timeout, this, [this, key, token] {
        finish(key, token,
               AdapterError::transport(QNetworkReply::TimeoutError,
                                                        QStringLiteral("The request timed out.")));
    });

    if (!m_http || !address.isValid()) {
        // Reported from the event loop, like any other failure, after subscribe returned.
        QTimer::singleShot(0, this, [this, key, token, path = upstream->path] {
            finish(key, token, AdapterError::http(path, 0, QStringLiteral("not a valid request address")));
        });
        return upstream;
    }

    QNetworkRequest request(address);
    OpenCodeHttp::prepare(request);
    request.setRawHeader("Accept", "text/event-stream");
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    upstream->manager = m_http->acquireStream();
    QNetworkReply *reply = upstream->manager->get(request);
    upstream->reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, key, token] { onHead(key, token); });
    connect(reply, &QNetworkReply::readyRead, this, [this, key, token] { onData(key, token); });
    connect(reply, &QNetworkReply::finished, this, [this, key, token] { onFinished(key, token); });
    upstream->idle->start();
    return upstream;
}

std::shared_ptr<EventStreamHub::Upstream> EventStreamHub::current(const QByteArray &key, quint64 token) const
{
    std::shared_ptr<Upstream> upstream = m_upstreams.value(key);
    return upstream && upstream->token == token ? upstream : nullptr;
}

void EventStreamHub::onHead(const QByteArray &key, quint64 token)
{
    const auto upstream = current(key, token);
    if (!upstream || upstream->connected || upstream->status != 0)
        return;
    upstream->idle->start();
    const QVariant status = upstream->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    if (code >= 200 && code <= 299)
        markConnected(key, token);
    else
        upstream->status = code;
}

void EventStreamHub::onData(const QByteArray &key, quint64 token)
{
    auto upstream = current(key, token);
    if (!upstream)
        return;
    upstream->idle->start();
    if (!upstream->connected && upstream->status == 0)
        onHead(key, token);
    const QByteArray bytes = upstream->reply->readAll();
    if (upstream->status != 0) {
        upstream->errorBody += bytes.left(maxErrorBodyBytes - upstream->errorBody.size());
        return;
    }

    const QList<QByteArray> payloads = EventStreamHub::payloads(upstream->framer, bytes);
    const bool overlong = upstream->framer.overflowed();

    // Hand the lines to everyone first; a reader woken below may subscribe or leave, and one
    // that takes them at once may leave while they are handed out.
    QVarLengthArray<QPointer<EventSubscription>, 8> receivers;
    if (!payloads.isEmpty()) {
        for (auto &[id, subscriber] : upstream->subscribers) {
            if (subscriber)
                receivers.append(subscriber);
        }
        for (const QPointer<EventSubscription> &receiver : receivers) {
            if (receiver)
                receiver->append(payloads);
        }
    }
    if (overlong) {
        // What came before the overlong line is delivered; the stream ends there.
        finish(key, token,
               AdapterError::invalidAnswer(
                   upstream->path, QStringLiteral("an event line longer than %1 bytes").arg(m_options.maxLineBytes)));
    }
    for (const QPointer<EventSubscription> &receiver : receivers) {
        if (receiver)
            Q_EMIT receiver->available();
    }
}

QList<QByteArray> EventStreamHub::payloads(LineFramer &framer, QByteArrayView bytes)
{
    QList<QByteArray> lines = framer.feed(bytes);
    // A long event (a file's bytes) left in the framer's own buffer, which the framer keeps
    // for the next; one upstream seldom sends another, so the room goes back now, and the
    // line, then held only here, loses its prefix in place instead of being copied.
    if (std::any_of(lines.cbegin(), lines.cend(), [](const QByteArray &line) { return line.size() >= LineFramer::longLine; }))
        framer.release();
    QList<QByteArray> out;
    out.reserve(lines.size());
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith("data: ")) {
            line.remove(0, 6);
            out.append(std::move(line));
        }
    }
    return out;
}

void EventStreamHub::onFinished(const QByteArray &key, quint64 token)
{
    const auto upstream = current(key, token);
    if (!upstream)
        return;
    QNetworkReply *reply = upstream->reply;
    if (upstream->connected || upstream->status != 0)
        onData(key, token);
    if (!current(key, token))
        return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        const int code = status.toInt();
        finish(key, token, OpenCodeAdapter::httpError(upstream->path, code, upstream->errorBody));
        return;
    }
    if (reply->error() == QNetworkReply::NoError || reply->error() == QNetworkReply::OperationCanceledError) {
        finish(key, token, std::nullopt);
        return;
    }
    finish(key, token, AdapterError::transport(reply->error(), reply->errorString()));
}

void EventStreamHub::markConnected(const QByteArray &key, quint64 token)
{
    const auto upstream = current(key, token);
    if (!upstream)
        return;
    upstream->connected = true;
    const auto callbacks = std::exchange(upstream->awaitingConnection, {});
    for (const auto &callback : callbacks)
        callback();
}

void EventStreamHub::finish(const QByteArray &key, quint64 token, std::optional<AdapterError> error)
{
    const auto upstream = current(key, token);
    if (!upstream)
        return;
    m_upstreams.remove(key);
    close(*upstream);
    const auto subscribers = std::exchange(upstream->subscribers, {});
    for (const auto &[id, subscriber] : subscribers) {
        if (subscriber)
            subscriber->end(error);
    }
    const auto callbacks = std::exchange(upstream->awaitingConnection, {});
    for (const auto &callback : callbacks)
        callback();
}

int EventStreamHub::subscriptionCount() const
{
    int count = 0;
    for (const auto &upstream : m_upstreams)
        count += int(upstream->subscribers.size());
    return count;
}

std::unique_ptr<EventSubscription> EventStreamHub::refuse(AdapterError error, std::function<void()> onConnected)
{
    std::unique_ptr<EventSubscription> refused(new EventSubscription(this, {}, 0));
    // Ended later, not now: whoever subscribed hears the end through its own connections.
    QTimer::singleShot(0, refused.get(), [subscription = refused.get(), error = std::move(error),
                                          onConnected = std::move(onConnected)] {
        subscription->end(error);
        if (onConnected)
            onConnected();
    });
    return refused;
}

void EventStreamHub::unsubscribe(quint64 id, const QByteArray &key)
{
    const auto upstream = m_upstreams.value(key);
    if (!upstream || upstream->subscribers.erase(id) == 0 || !upstream->subscribers.empty())
        return;
    // A connection refused or not yet answered is not worth keeping: the next turn must learn
    // afresh whether the server takes it.
    if (m_options.linger > std::chrono::milliseconds::zero() && upstream->connected && m_options.maxLingering > 0) {
        linger(key, upstream);
        return;
    }
    m_upstreams.remove(key);
    close(*upstream);
}

void EventStreamHub::linger(const QByteArray &key, const std::shared_ptr<Upstream> &upstream)
{
    // Nobody reads what comes meanwhile: it is cut into lines and dropped, so a kept
    // connection holds no more than its framer's partial line.
    upstream->lingering = m_nextLinger++;
    if (!upstream->lingerTimer) {
        upstream->lingerTimer = std::make_unique<QTimer>();
        upstream->lingerTimer->setSingleShot(true);
        connect(upstream->lingerTimer.get(), &QTimer::timeout, this, [this, key, token = upstream->token] {
            const auto kept = current(key, token);
            if (!kept || !kept->lingering)
                return;
            m_upstreams.remove(key);
            close(*kept);
        });
    }
    upstream->lingerTimer->start(m_options.linger);

    QList<QByteArray> kept;
    for (auto it = m_upstreams.cbegin(); it != m_upstreams.cend(); ++it) {
        if (it.value()->lingering)
            kept.append(it.key());
    }
    while (kept.size() > m_options.maxLingering) {
        const auto oldest = std::min_element(kept.begin(), kept.end(), [this](const QByteArray &a, const QByteArray &b) {
            return m_upstreams.value(a)->lingering < m_upstreams.value(b)->lingering;
        });
        const auto dropped = m_upstreams.take(*oldest);
        kept.erase(oldest);
        close(*dropped);
    }
}

void EventStreamHub::close(Upstream &upstream)
{
    upstream.idle->stop();
    upstream.lingering = 0;
    if (upstream.lingerTimer)
        upstream.lingerTimer->stop();
    if (upstream.reply) {
        QNetworkReply *reply = upstream.reply;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (upstream.manager && m_http)
        m_http->releaseStream(upstream.manager);
    upstream.manager = nullptr;
}

} // namespace kestrel
