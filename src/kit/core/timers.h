#pragma once

#include "kit/core/wakeup.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace kestrel {

// Time as services see it: work after a delay, the wall clock, and sleeps a cancellation ends
// early. Services that wait (restart delays, probes, deadlines, a turn's watchdog) take one in
// their constructor, so tests can move time by hand instead of sleeping.
class Timers {
public:
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Timers() = default;

    // The wall clock, for "how long since" and for stamps.
    virtual WallTime wallNow() const = 0;

    // Calls fn once, on this thread, after the delay; not at all when the context is destroyed
    // first. A null context means no such condition.
    virtual void after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) = 0;

    // The clock `after` runs on, from an arbitrary start that never moves back.
    virtual std::chrono::milliseconds now() const = 0;

    // Sleeps for `duration`; true when the time passed, false when `cancel` fired first. The real
    // one counts on a clock that keeps going while the machine is suspended, so a watchdog that
    // slept with the machine judges the silence at once on waking.
    virtual QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken cancel);

    // Real time, on the Qt event loop; the sleeps on CLOCK_BOOTTIME.
    static Timers &system();
};

} // namespace kestrel
