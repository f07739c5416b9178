#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

namespace kestrel {

// A one-shot wake-up for one coroutine: `co_await wake` suspends until fire(); a wake-up fired
// before the wait lets the wait pass at once. The waiter resumes from the event loop, never
// inside fire(), so whoever fires never runs the woken coroutine's code on its own stack.
class WakeUp {
public:
    void fire()
    {
        if (m_fired)
            return;
        m_fired = true;
        if (auto waiter = std::exchange(m_waiter, {})) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    auto operator co_await()
    {
        struct Awaiter {
            WakeUp &wake;
            bool await_ready() const noexcept { return wake.m_fired; }
            void await_suspend(std::coroutine_handle<> handle) noexcept { wake.m_waiter = handle; }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

private:
    bool m_fired = false;
    std::coroutine_handle<> m_waiter;
};

// Cooperative cancellation shared by the coroutines of one job (a turn and its watchdog, say).
// Every wait that takes one (an event, a sleep, a gate) ends early once it fires; code after an
// await checks isCancelled() before it acts on anything.
class Cancellation {
public:
    Cancellation() = default;
    Cancellation(const Cancellation &) = delete;
    Cancellation &operator=(const Cancellation &) = delete;

    static std::shared_ptr<Cancellation> make() { return std::make_shared<Cancellation>(); }

    bool isCancelled() const { return m_cancelled; }

    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        auto callbacks = std::exchange(m_callbacks, {});
        for (auto &[id, callback] : callbacks)
            callback();
    }

    // Runs `callback` once at cancellation (at once when already cancelled); the id removes it.
    int onCancel(std::function<void()> callback)
    {
        if (m_cancelled) {
            callback();
            return 0;
        }
        m_callbacks.emplace_back(++m_nextId, std::move(callback));
        return m_nextId;
    }

    void remove(int id)
    {
        std::erase_if(m_callbacks, [id](const auto &entry) { return entry.first == id; });
    }

private:
    bool m_cancelled = false;
    int m_nextId = 0;
    std::vector<std::pair<int, std::function<void()>>> m_callbacks;
};

using CancelToken = std::shared_ptr<Cancellation>;

} // namespace kestrel
