/*
 * Buffers one request's events between the link that pushes them and the one reader that takes
 * them. push(), finish() and cancel() change the state and queue a wake(), which resumes a waiting
 * coroutine first and then emits the signals. Once m_finished is set, by whichever end comes
 * first, later calls to these three do nothing.
 */
#include "kit/link/eventstream.h"

#include "kit/core/softassert.h"

#include <QCoreApplication>

namespace kestrel {

EventStream::EventStream(QObject *parent) : QObject(parent) {}

EventStream::~EventStream()
{
    // The flag goes up before the hook runs, so a push() or finish() made from inside the hook is
    // ignored.
    if (!m_finished) {
        m_finished = true;
        if (auto hook = std::exchange(m_onCancel, nullptr))
            hook();
    }
    // A reader still waiting learns of the end from the event loop, never from inside
    // whoever is destroying us.
    if (auto waiter = std::exchange(m_waiter, nullptr))
        QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
}

bool EventStream::Next::await_ready() const noexcept
{
    // A stream already destroyed counts as ready: await_resume() then answers nothing, where
    // suspending would leave nobody to wake the reader.
    return !m_stream || m_stream->hasPending() || m_stream->isFinished();
}

void EventStream::Next::await_suspend(std::coroutine_handle<> handle)
{
    // One reader at a time: a second would never be woken.
    KESTREL_SOFT_ASSERT(!m_stream->m_waiter);
    m_stream->m_waiter = handle;
}

std::optional<Wire::Event> EventStream::Next::await_resume()
{
    if (!m_stream)
        return std::nullopt;
    return m_stream->take();
}

QCoro::Task<QList<Wire::Event>> EventStream::readAll()
{
    QList<Wire::Event> events;
    while (auto event = co_await next())
        events.append(std::move(*event));
    co_return events;
}

QCoro::Task<bool> readInto(std::unique_ptr<EventStream> stream, QPointer<QObject> reader,
                           std::function<bool(const Wire::Event &)> take, std::function<void()> changed)
{
    // Returning early destroys the stream along with the coroutine's frame, which runs the cancel
    // hook if the stream has not finished.
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!reader)
            co_return false;
        if (take(*event) && changed)
            changed();
    }
    co_return !reader.isNull();
}

std::optional<Wire::Event> EventStream::take()
{
    if (m_pending.empty())
        return std::nullopt;
    Wire::Event event = std::move(m_pending.front());
    m_pending.pop_front();
    return event;
}

void EventStream::cancel()
{
    if (m_finished)
        return;
    m_cancelled = true;
    m_finished = true;
    m_pending.clear();
    scheduleWake();
    if (auto hook = std::exchange(m_onCancel, nullptr))
        hook();
}

void EventStream::push(const Wire::Event &event)
{
    if (m_finished)
        return;
    m_pending.push_back(event);
    scheduleWake();
}

void EventStream::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_onCancel = nullptr;
    scheduleWake();
}

void EventStream::scheduleWake()
{
    // Three pushes before the event loop turns queue one wake(), not three.
    if (m_wakeQueued)
        return;
    m_wakeQueued = true;
    QMetaObject::invokeMethod(this, &EventStream::wake, Qt::QueuedConnection);
}

void EventStream::wake()
{
    // Cleared before any reader runs, so an event pushed during this wake() queues another.
    m_wakeQueued = false;
    QPointer<EventStream> self(this);
    // A wake may find the events already read by a reader that did not have to wait.
    if (m_waiter && (!m_pending.empty() || m_finished)) {
        // m_waiter is emptied before resuming, because the coroutine may await next() again and
        // store its handle there. It may also destroy the stream, hence the check of self.
        std::exchange(m_waiter, nullptr).resume();
        if (!self)
            return;
    }
    if (!m_pending.empty()) {
        Q_EMIT eventsAvailable();
        if (!self)
            return;
    }
    // Unread events do not hold this back: a reader using the signals may still find some to
    // take() after ended().
    if (m_finished && !m_endAnnounced) {
        m_endAnnounced = true;
        Q_EMIT ended();
    }
}

} // namespace kestrel
