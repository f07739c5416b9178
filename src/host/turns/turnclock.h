#pragma once

#include "host/turns/wakeup.h"

#include <qcoro/qcorotask.h>

#include <chrono>

namespace kestrel {

// Time as the turn engine sees it: the wall clock for "how long since", and sleeps on a clock
// that keeps counting while the machine is suspended, so a watchdog that was asleep with the
// machine judges the silence at once on waking. Injectable: tests drive a fake one.
class TurnClock {
public:
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~TurnClock() = default;
    virtual WallTime now() const = 0;

    // Sleeps for `duration`; true when the time passed, false when `cancel` fired first.
    virtual QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken cancel) = 0;

    // The real clock: the system wall clock, and CLOCK_BOOTTIME timers for the sleeps.
    static TurnClock &system();
};

} // namespace kestrel
