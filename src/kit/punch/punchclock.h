#pragma once

#include "kit/core/date.h"
#include "kit/core/timers.h"

#include <chrono>
#include <functional>

namespace kestrel {

// Time as hole punching sees it: timers to wake up by and the moment it is now. Every punching
// object takes one, so tests drive a whole dial or stream by hand.
struct PunchClock {
    using TimePoint = std::chrono::steady_clock::time_point;

    Timers *timers = &Timers::system();
    std::function<TimePoint()> now = &std::chrono::steady_clock::now;
    // The calendar, for the ages of what other devices published.
    std::function<Date()> wall = &Date::now;

    static PunchClock system() { return {}; }
};

} // namespace kestrel
