#pragma once

#include "kit/wire/messages.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

// The answer to one request, as it arrives: events in order, buffered without limit so a
// slow reader never stalls the connection, then the end. A link ends its stream after
// "done", after its own "failed" and "done", or after "interrupted".
//
// Read it in a coroutine, top to bottom:
//
//     auto stream = makeLink()->stream(Wire::Request(Wire::RequestKind::sessions));
//     while (auto event = co_await stream->next()) { ... }
//
// or through the signals. Main thread only. A reader never runs inside the producer:
// `next()` resumes from the event loop, and the signals are queued too.
//
// Whoever holds the stream owns the request: destroying it, or cancel(), stops the link
// (closes its connection, stops discovery).
class EventStream : public QObject {
    Q_OBJECT
public:
    explicit EventStream(QObject *parent = nullptr);
    ~EventStream() override;

    class Next {
    public:
        explicit Next(EventStream *stream) : m_stream(stream) {}
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        std::optional<Wire::Event> await_resume();

    private:
        QPointer<EventStream> m_stream;
    };

    // `co_await next()`: the next event, or nothing once the stream has ended and every
    // event was read (also when the stream is destroyed meanwhile).
    Next next() { return Next(this); }
    // Every remaining event, to the end.
    QCoro::Task<QList<Wire::Event>> readAll();

    // The next event without waiting, if one has arrived.
    std::optional<Wire::Event> take();
    bool hasPending() const { return !m_pending.empty(); }
    // The producer ended the stream (events may still wait to be read).
    bool isFinished() const { return m_finished; }
    // Ended, and nothing left to read.
    bool atEnd() const { return m_finished && m_pending.empty(); }

    // The reader stops listening: the link stops, what was not read is dropped, the
    // stream ends. Nothing happens when it has ended already.
    void cancel();
    bool wasCancelled() const { return m_cancelled; }

    // Producer side (the link).
    // Adds an event; ignored once the stream has ended.
    void push(const Wire::Event &event);
    // Ends the stream; once.
    void finish();
    // Called once when the reader cancels or destroys an unfinished stream.
    void setCancelHandler(std::function<void()> handler) { m_onCancel = std::move(handler); }

Q_SIGNALS:
    // Queued after events arrive; read them with take().
    void eventsAvailable();
    // Queued once after the stream ended.
    void ended();

private:
    void scheduleWake();
    void wake();

    std::deque<Wire::Event> m_pending;
    std::function<void()> m_onCancel;
    std::coroutine_handle<> m_waiter;
    bool m_finished = false;
    bool m_cancelled = false;
    bool m_wakeQueued = false;
    bool m_endAnnounced = false;
};

// The loop of a store that loads from one request: each event goes to `take` while `reader`
// lives, and `changed` runs after every event `take` kept (answered true for). True when the
// stream ended with the reader still there; false when the reader went away meanwhile, and
// then nothing of it may be touched.
QCoro::Task<bool> readInto(std::unique_ptr<EventStream> stream, QPointer<QObject> reader,
                           std::function<bool(const Wire::Event &)> take, std::function<void()> changed);

} // namespace kestrel
