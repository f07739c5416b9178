#pragma once

#include "kit/core/timers.h"

#include <QObject>

#include <chrono>
#include <coroutine>
#include <memory>

namespace kestrel {

// `co_await ownedSleep(timers, owner, d)`: resumes after the delay, or at once when `owner` is
// destroyed first, so a loop that sleeps never outlives its owner parked on the clock. It always
// resumes (at once for a null owner, one already gone); the coroutine checks its QPointer to the
// owner afterwards.
struct OwnedSleep {
    Timers &timers;
    QObject *owner;
    std::chrono::milliseconds delay;

    bool await_ready() const noexcept { return owner == nullptr; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        // Whichever comes first wakes the sleeper; the other finds nobody left to wake.
        struct Parked {
            std::coroutine_handle<> handle;
            QMetaObject::Connection ownerGone;
            void wake()
            {
                QObject::disconnect(ownerGone);
                if (auto sleeper = std::exchange(handle, nullptr))
                    sleeper.resume();
            }
        };
        auto parked = std::make_shared<Parked>();
        parked->handle = handle;
        parked->ownerGone = QObject::connect(owner, &QObject::destroyed, [parked] { parked->wake(); });
        timers.after(delay, owner, [parked] { parked->wake(); });
    }
    void await_resume() const noexcept {}
};

inline OwnedSleep ownedSleep(Timers &timers, QObject *owner, std::chrono::milliseconds delay)
{
    return OwnedSleep{timers, owner, delay};
}

} // namespace kestrel
