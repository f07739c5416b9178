#pragma once

#include "kit/core/timers.h"

#include <QPointer>

#include <chrono>
#include <functional>
#include <vector>

namespace kestrel::test {

// Timers whose clock moves only when a test says so. Work due at the same moment runs in the
// order it was scheduled; work scheduled while advancing runs in the same advance when it falls
// due within it. The wall clock starts at a fixed date and moves with the clock.
class ManualTimers final : public Timers {
public:
    void after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) override;
    WallTime wallNow() const override { return m_wallStart + m_now + m_jumped; }

    // Time since the start.
    std::chrono::milliseconds now() const override { return m_now; }
    // Moves the clock forward, running everything that falls due on the way.
    void advance(std::chrono::milliseconds by);
    // Moves the clock forward in steps of at most `step`, and after each lets the event loop run
    // what it woke: a sleeping coroutine resumes from the event loop, and may sleep again.
    void advanceSettling(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::seconds(1));
    // Moves the wall clock alone, waking nobody: the machine was suspended, or the user set the time.
    void jump(std::chrono::milliseconds by) { m_jumped += by; }
    // Moves the clock to the earliest pending work and runs it (and whatever else is due then).
    // False when nothing is pending.
    bool runNext();
    // Lets whatever still waits on this clock come to its end, so nothing is left parked when a
    // test's objects go: `release` ends what else it may wait on (streams, posts), then the
    // waits pass, until nothing sleeps here.
    void runOut(const std::function<void()> &release = {});

    // The delays, as asked for, of the work still pending, in due order.
    std::vector<std::chrono::milliseconds> pendingDelays() const;
    int pendingCount() const;

private:
    struct Entry {
        std::chrono::milliseconds due;
        std::chrono::milliseconds delay;
        quint64 sequence;
        bool hasContext;
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    void prune();
    std::vector<Entry> m_entries;
    std::chrono::milliseconds m_now{0};
    std::chrono::milliseconds m_jumped{0};
    WallTime m_wallStart{std::chrono::seconds(1'800'000'000)};
    quint64 m_sequence = 0;
};

} // namespace kestrel::test
