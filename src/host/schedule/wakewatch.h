#pragma once

#include "kit/core/timers.h"

#include <QObject>

#include <chrono>
#include <functional>

namespace kestrel {

// Notices that the machine resumed from a suspend, or that its wall clock was set: after
// either, due times judged on the wall clock may have passed unseen.
class WakeWatch : public QObject {
    Q_OBJECT
public:
    // One look at the three clocks: the wall clock, one that stops while the machine is
    // suspended, and one that keeps counting.
    struct Reading {
        std::chrono::nanoseconds wall{0};
        std::chrono::nanoseconds monotonic{0};
        std::chrono::nanoseconds boottime{0};
    };
    using Clocks = std::function<Reading()>;

    static constexpr std::chrono::seconds period{5};
    static constexpr std::chrono::seconds tolerance{2};

    // Between two looks: did the machine sleep (the counting clock ran ahead of the stopping
    // one), or did the wall clock move otherwise than time passed?
    static bool judge(const Reading &before, const Reading &after);

    // The system's clocks, looked at every `period` on `timers`.
    explicit WakeWatch(Timers &timers = Timers::system(), Clocks clocks = systemClocks(), QObject *parent = nullptr);

    // Starts looking; a second call does nothing.
    void start();

    static Clocks systemClocks();

Q_SIGNALS:
    void woke();

private:
    void look();

    Timers &m_timers;
    Clocks m_clocks;
    Reading m_last;
    bool m_started = false;
};

} // namespace kestrel
