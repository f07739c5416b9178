#pragma once

#include "host/opencode/adaptererror.h"
#include "kit/core/timers.h"
#include "kit/core/wakeup.h"

#include <QJsonObject>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

// OpenCode's event stream for one directory as a turn reads it: the producer (the event-stream
// subscription) pushes events and finally finishes or fails; the pump takes them one at a time.
// Events are buffered without bound, so a pump busy with a lookup loses none.
class EventQueue {
public:
    enum class End { finished, failed, cancelled };
    // One read: an event, or how the stream ended.
    struct Item {
        std::optional<QJsonObject> event;
        End end = End::finished;
        std::optional<AdapterError> error; // failed
    };

    EventQueue() = default;
    ~EventQueue()
    {
        if (m_onRelease)
            m_onRelease();
    }
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;

    void push(QJsonObject event)
    {
        if (m_end)
            return;
        m_events.push_back(std::move(event));
        wake();
    }
    void finish() { end(End::finished, std::nullopt); }
    void fail(AdapterError error) { end(End::failed, std::move(error)); }

    // The reader's cancellation: a pending next() returns `cancelled`, as do all later ones.
    void cancel() { end(End::cancelled, std::nullopt, true); }

    // Whether the producer has ended the stream (events may still wait to be read), and the
    // error it ended with.
    bool ended() const { return m_end.has_value(); }
    const std::optional<AdapterError> &error() const { return m_error; }

    // Called when the reader lets go of the queue: the producer ends its subscription.
    void setOnRelease(std::function<void()> onRelease) { m_onRelease = std::move(onRelease); }

    // Waits for the next event. Buffered events come first, then how the stream ended
    // (cancellation comes at once).
    QCoro::Task<Item> next()
    {
        while (true) {
            if (m_end == End::cancelled)
                co_return Item{std::nullopt, End::cancelled, std::nullopt};
            if (!m_events.empty()) {
                Item item{std::move(m_events.front()), End::finished, std::nullopt};
                m_events.pop_front();
                co_return item;
            }
            if (m_end)
                co_return Item{std::nullopt, *m_end, m_error};
            auto waiter = std::make_shared<WakeUp>();
            m_waiter = waiter;
            co_await *waiter;
        }
    }

    // Like next(), but nothing after `wait` on `clock`: nullopt then.
    QCoro::Task<std::optional<Item>> nextWithin(Timers &clock, std::chrono::milliseconds wait)
    {
        const std::chrono::milliseconds deadline = clock.now() + wait;
        while (true) {
            if (!m_events.empty() || m_end)
                co_return co_await next();
            const std::chrono::milliseconds left = deadline - clock.now();
            if (left <= std::chrono::milliseconds::zero())
                co_return std::nullopt;
            auto waiter = std::make_shared<WakeUp>();
            m_waiter = waiter;
            clock.after(left, nullptr, [weak = std::weak_ptr<WakeUp>(waiter)] {
                if (auto woken = weak.lock())
                    woken->fire();
            });
            co_await *waiter;
        }
    }

private:
    void end(End how, std::optional<AdapterError> error, bool force = false)
    {
        if (m_end && !force)
            return;
        if (m_end == End::cancelled)
            return;
        m_end = how;
        m_error = std::move(error);
        wake();
    }
    void wake()
    {
        if (auto waiter = std::exchange(m_waiter, {}))
            waiter->fire();
    }

    std::deque<QJsonObject> m_events;
    std::optional<End> m_end;
    std::optional<AdapterError> m_error;
    std::shared_ptr<WakeUp> m_waiter;
    std::function<void()> m_onRelease;
};

using EventStream = std::shared_ptr<EventQueue>;

} // namespace kestrel
