/*
 * Sends each request to completion as a coroutine and hands out managers for long-lived streams. A
 * call to this machine is counted on one of the fixed slots in m_calls until it finishes, while a
 * call to another host uses the lazily made m_outside and is not counted. In send(), the signal
 * handlers and the deadline write into the coroutine's own Answer, so each must be cut off before
 * the coroutine ends. Stream slots are counted separately in m_streams, and a borrower must pair
 * acquireStream() with releaseStream().
 */
#include "host/opencode/opencodehttp.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QHostAddress>
#include <QNetworkProxy>

#include "kit/core/awaitsignal.h"
#include "kit/core/timers.h"

#include <algorithm>

namespace kestrel {

OpenCodeHttp::OpenCodeHttp(QObject *parent, Timers *timers) : QObject(parent), m_timers(timers ? timers : &Timers::system())
{
    // m_calls gets its full size here and never grows, so the reference from leastBusyCall() and
    // the index taken in send() stay valid while the session lives.
    for (int i = 0; i < callManagers; ++i)
        m_calls.push_back(Slot{newManager(), 0});
}

// Replies are children of their managers rather than of this object; findChildren() reaches them
// because it searches the whole tree.
OpenCodeHttp::~OpenCodeHttp()
{
    Q_EMIT closing();
    // Pending calls end as cancelled before their managers go, so no coroutine waits forever.
    for (QNetworkReply *reply : findChildren<QNetworkReply *>())
        reply->abort();
}

namespace {
// A QPointer turns null however the session is destroyed, so the post routine deletes nothing if
// it has already gone.
QPointer<OpenCodeHttp> sharedHttp;

// Left to the application's children, the session would go after the application had taken
// down its event loop: its managers' threads stopped and its replies aborted with nothing left
// to deliver to.
void deleteSharedHttp()
{
    delete sharedHttp.data();
}
} // namespace

OpenCodeHttp &OpenCodeHttp::shared()
{
    if (!sharedHttp) {
        sharedHttp = new OpenCodeHttp(QCoreApplication::instance());
        qAddPostRoutine(deleteSharedHttp);
    }
    return *sharedHttp;
}

// send() takes the timers once at its start, so the old ones must outlive the calls already
// running on them.
void OpenCodeHttp::setTimers(Timers *timers)
{
    m_timers = timers ? timers : &Timers::system();
}

QNetworkAccessManager *OpenCodeHttp::newManager()
{
    auto *manager = new QNetworkAccessManager(this);
    // The server is always on 127.0.0.1: a proxy from the environment must not see its password.
    manager->setProxy(QNetworkProxy::NoProxy);
    // Without a jar, no cookie from one answer is sent along with a later request.
    manager->setCookieJar(nullptr);
    return manager;
}

QNetworkAccessManager *OpenCodeHttp::outsideManager()
{
    if (!m_outside) {
        // The default proxy setting: whatever the application (or the system) configured.
        m_outside = new QNetworkAccessManager(this);
        m_outside->setCookieJar(nullptr);
    }
    return m_outside;
}

bool OpenCodeHttp::isLoopbackHost(const QString &host)
{
    const QHostAddress address(host);
    if (!address.isNull())
        return address.isLoopback();
    const QString name = host.toLower();
    return name == u"localhost" || name.endsWith(u".localhost");
}

void OpenCodeHttp::prepare(QNetworkRequest &request)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // HTTP/1.1 carries one request at a time on a connection, which is what counting streams
    // against connectionsPerManager relies on.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Credentials the manager has cached are not added by themselves; a request has to carry its
    // own.
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
}

OpenCodeHttp::Slot &OpenCodeHttp::leastBusyCall()
{
    // The first of equals wins: with 2, 1 and 1 calls running, the second slot is taken.
    return *std::min_element(m_calls.begin(), m_calls.end(),
                             [](const Slot &a, const Slot &b) { return a.busy < b.busy; });
}

QCoro::Task<OpenCodeHttp::Answer> OpenCodeHttp::send(QNetworkRequest request, QByteArray method, QByteArray body,
                                                    std::chrono::milliseconds timeout, qint64 maxBytes,
                                                    CancelToken cancel)
{
    prepare(request);
    const bool outside = !isLoopbackHost(request.url().host());
    Slot &slot = leastBusyCall();
    // The index is kept for after the wait, when the slot may be touched only if the session still
    // exists.
    const std::size_t index = std::size_t(&slot - m_calls.data());
    QNetworkAccessManager *manager = outside ? outsideManager() : slot.manager;
    if (!outside)
        ++slot.busy;
    // Only a null body sends none; an empty but non-null one still goes through the overload with
    // a body.
    QNetworkReply *reply = body.isNull() ? manager->sendCustomRequest(request, method)
                                         : manager->sendCustomRequest(request, method, body);

    Answer answer;
    // Moving bytes only note the time; the one pending check looks again at how long it has
    // been quiet, so a long answer costs no timer per chunk.
    Timers &timers = *m_timers;
    // Context for the progress connections and the timer: when it goes with the coroutine, none of
    // them can run on the locals they refer to.
    QObject deadline;
    std::chrono::milliseconds lastMoved = timers.now();
    auto touched = [&timers, &lastMoved] { lastMoved = timers.now(); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &deadline, touched);
    QObject::connect(reply, &QNetworkReply::uploadProgress, &deadline, touched);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &deadline, touched);
    std::function<void(std::chrono::milliseconds)> check = [&](std::chrono::milliseconds wait) {
        timers.after(wait, &deadline, [&] {
            // With a timeout of 30 s and the last bytes at 20 s, the check at 30 s finds 10 s of
            // quiet and waits 20 s more, so the call times out at 50 s.
            const std::chrono::milliseconds quiet = timers.now() - lastMoved;
            if (quiet < timeout) {
                check(timeout - quiet);
                return;
            }
            answer.timedOut = true;
            // Queued because abort() emits finished() from within the call, which could resume the
            // coroutine and destroy this lambda while it runs.
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        });
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, &answer, maxBytes] {
        if (answer.tooLarge)
            return;
        // Waiting bytes are counted before they are read, so an oversized chunk is never added to
        // the body.
        if (answer.body.size() + reply->bytesAvailable() > maxBytes) {
            answer.tooLarge = true;
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
            return;
        }
        answer.body += reply->readAll();
    });
    check(timeout);

    QPointer<OpenCodeHttp> self(this);
    QPointer<QNetworkReply> guard(reply);
    const int cancelled = cancel ? cancel->onCancel([guard] {
        if (guard)
            QMetaObject::invokeMethod(guard, &QNetworkReply::abort, Qt::QueuedConnection);
    })
                                 : 0;
    // A reply that has already finished emits no second finished(), and waiting for it would never
    // end.
    if (!reply->isFinished())
        co_await awaitSignal(reply, &QNetworkReply::finished);
    if (cancel && cancelled != 0)
        cancel->remove(cancelled);
    if (self && !outside && index < self->m_calls.size())
        --self->m_calls[index].busy;
    // The reply was deleted during the wait, so nothing can be read from it and the result is made
    // up as a cancelled call.
    if (!guard) {
        answer.error = QNetworkReply::OperationCanceledError;
        answer.errorText = QStringLiteral("Operation canceled");
        co_return answer;
    }

    if (!answer.tooLarge && reply->isOpen())
        answer.body += reply->readAll();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A timeout or an oversized answer is a failure even if a status had arrived, and its partial
    // body is dropped.
    if (status.isValid() && !answer.timedOut && !answer.tooLarge) {
        answer.isHttp = true;
        answer.status = status.toInt();
        answer.redirectTarget = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    } else {
        answer.error = answer.timedOut ? QNetworkReply::TimeoutError : reply->error();
        answer.errorText = answer.timedOut ? QStringLiteral("The request timed out.") : reply->errorString();
        answer.body.clear();
    }
    // The reply lives on until the event loop deletes it, but its readyRead handler refers to
    // `answer`, which goes with this coroutine.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->deleteLater();
    co_return answer;
}

QNetworkAccessManager *OpenCodeHttp::acquireStream()
{
    auto free = std::find_if(m_streams.begin(), m_streams.end(),
                             [](const Slot &s) { return s.busy < connectionsPerManager; });
    if (free == m_streams.end()) {
        m_streams.push_back(Slot{newManager(), 0});
        // push_back may have moved the slots, so the iterator is taken anew. The seventh stream
        // open at once is the first to need a second manager.
        free = m_streams.end() - 1;
    }
    ++free->busy;
    return free->manager;
}

void OpenCodeHttp::releaseStream(QNetworkAccessManager *manager)
{
    // An unknown manager or one with no streams counted is ignored. The emptied slot keeps its
    // manager for the next stream.
    for (Slot &slot : m_streams) {
        if (slot.manager == manager && slot.busy > 0) {
            --slot.busy;
            return;
        }
    }
}

} // namespace kestrel
