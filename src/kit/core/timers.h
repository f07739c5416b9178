#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <coroutine>
#include <functional>

namespace kestrel {

// Runs work after a delay. Services that wait (restart delays, probes, deadlines) take one in
// their constructor, so tests can move time by hand instead of sleeping.
class Timers {
public:
    virtual ~Timers() = default;

    // Calls fn once, on this thread, after the delay; not at all when the context is destroyed
    // first. A null context means no such condition.
    virtual void after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) = 0;

    // `co_await timers.sleep(d)`: resumes after the delay. It always resumes, so the coroutine
    // must check its own guards (QPointer, generation) afterwards.
    struct Sleep {
        Timers *timers;
        std::chrono::milliseconds delay;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) const
        {
            timers->after(delay, nullptr, [handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    Sleep sleep(std::chrono::milliseconds delay) { return Sleep{this, delay}; }

    // Real time, on the Qt event loop.
    static Timers &system();
};

} // namespace kestrel
