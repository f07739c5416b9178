/*
 * Compares three system clocks with their previous reading on a repeating timer and emits woke
 * when they disagree by more than the tolerance. A call to start takes the first reading; from
 * then on each look replaces it and sets the next timer.
 */
#include "host/schedule/wakewatch.h"

#include "kit/core/log.h"

#include <time.h>

namespace kestrel {

namespace {

std::chrono::nanoseconds read(clockid_t id)
{
    timespec spec{};
    ::clock_gettime(id, &spec);
    return std::chrono::seconds(spec.tv_sec) + std::chrono::nanoseconds(spec.tv_nsec);
}

} // namespace

bool WakeWatch::judge(const Reading &before, const Reading &after)
{
    const auto counted = after.boottime - before.boottime;
    const auto suspended = counted - (after.monotonic - before.monotonic);
    const auto jumped = (after.wall - before.wall) - counted;
    // With 5 s on the stopping clock and 65 s on the other two, suspended is 60 s and jumped 0.
    // With 5 s on both counters and the wall clock set back to 5 s before its last reading, jumped
    // is -10 s.
    return suspended > tolerance || jumped > tolerance || jumped < -tolerance;
}

WakeWatch::WakeWatch(Timers &timers, Clocks clocks, QObject *parent)
    : QObject(parent), m_timers(timers), m_clocks(std::move(clocks))
{
}

WakeWatch::Clocks WakeWatch::systemClocks()
{
    return [] { return Reading{read(CLOCK_REALTIME), read(CLOCK_MONOTONIC), read(CLOCK_BOOTTIME)}; };
}

void WakeWatch::start()
{
    if (std::exchange(m_started, true))
        return;
    m_last = m_clocks();
    m_timers.after(period, this, [this] { look(); });
}

void WakeWatch::look()
{
    const Reading now = m_clocks();
    const bool woke = judge(m_last, now);
    m_last = now;
    m_timers.after(period, this, [this] { look(); });
    if (woke) {
        qCInfo(lcScheduler, "the machine woke or its clock was set");
        Q_EMIT this->woke();
    }
}

} // namespace kestrel
