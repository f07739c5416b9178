/*
 * Checks the gate, the activity clock and the stall watchdog by moving a manual clock instead of
 * waiting in real time. Each test starts a coroutine without awaiting it, and the coroutine leaves
 * its result in a vector or a shared Watch. The test then advances the clock or calls settle() so
 * that resumed coroutines can run, and only then reads the result. The number of pending timers is
 * checked as well, because a wait that has ended must not leave a timer behind.
 */
#include "host/turns/coordination.h"
#include "host/turns/turnrunner.h"

#include "support/manualtimers.h"
#include "support/settle.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::ManualTimers;
using test::settle;

// Starts a wait and reports, in order, which waits have returned.
QCoro::Task<> waitAndMark(std::shared_ptr<AsyncStreamGate> gate, std::chrono::milliseconds timeout,
                          std::vector<int> &returned, int id)
{
    // The coroutine holds the gate by value but the vector by reference, so the vector must
    // outlive the wait.
    co_await gate->wait(timeout);
    returned.push_back(id);
}

TEST(AsyncStreamGate, OpenReleasesEveryWaiterInOrderAndCancelsTheTimers)
{
    ManualTimers clock;
    auto gate = AsyncStreamGate::make(clock);
    std::vector<int> returned;
    waitAndMark(gate, 5s, returned, 1);
    waitAndMark(gate, 5s, returned, 2);
    settle();
    EXPECT_TRUE(returned.empty());
    // Each waiter has its own timeout timer, hence two for two waits.
    EXPECT_EQ(clock.pendingCount(), 2);

    gate->open();
    gate->open(); // the same as one
    settle();
    EXPECT_EQ(returned, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock.pendingCount(), 0) << "the timers of released waits are cancelled";
}

TEST(AsyncStreamGate, TimeoutOpensTheGateForGood)
{
    ManualTimers clock;
    auto gate = AsyncStreamGate::make(clock);
    std::vector<int> returned;
    waitAndMark(gate, 5s, returned, 1);
    clock.advanceSettling(4s);
    EXPECT_TRUE(returned.empty());
    clock.advanceSettling(1s);
    EXPECT_EQ(returned, (std::vector<int>{1}));
    EXPECT_TRUE(gate->isOpen());

    waitAndMark(gate, 5s, returned, 2);
    // There is no settle() after the second call, so the wait has to run through without
    // suspending.
    EXPECT_EQ(returned, (std::vector<int>{1, 2})) << "an open gate returns at once";
    EXPECT_EQ(clock.pendingCount(), 0) << "and starts no timer";
}

TEST(ActivityClock, HoldStampsBothWays)
{
    ManualTimers clock;
    ActivityClock activity(clock);
    const auto start = clock.wallNow();
    EXPECT_EQ(activity.last(), start);
    clock.jump(10s);
    activity.touch();
    EXPECT_EQ(activity.last(), start + 10s);
    activity.hold(true);
    EXPECT_TRUE(activity.held());
    clock.jump(200s);
    // Releasing the hold counts as activity: 10 s plus 200 s gives a last stamp of 210 s, although
    // nothing called touch() in between.
    activity.hold(false);
    EXPECT_FALSE(activity.held());
    EXPECT_EQ(activity.last(), start + 210s);
}

// The result is empty while the watchdog runs, true once it reports a stall and false when it was
// cancelled.
struct Watch {
    std::optional<bool> result;
};

QCoro::Task<> watch(std::shared_ptr<ActivityClock> activity, Timers &clock, CancelToken cancel,
                    std::shared_ptr<Watch> out)
{
    out->result = co_await TurnRunner::watchForStall(activity, clock, cancel);
}

TEST(StallWatchdog, FiresAtTheFirstCheckAfterTwoMinutesOfSilence)
{
    ManualTimers clock;
    auto activity = std::make_shared<ActivityClock>(clock);
    auto out = std::make_shared<Watch>();
    watch(activity, clock, Cancellation::make(), out);

    // Activity every 119 s keeps it quiet for a long time.
    for (int i = 0; i < 5; ++i) {
        // 119 s is one second short of the limit. Five rounds make 595 s in total, so a count that
        // ignored touch() would have fired long before the end.
        clock.advanceSettling(119s);
        activity->touch();
    }
    EXPECT_FALSE(out->result);

    clock.advanceSettling(119s);
    EXPECT_FALSE(out->result);
    // This makes 119 + 16 = 135 s of silence, the latest moment at which the report may come.
    clock.advanceSettling(16s);
    ASSERT_TRUE(out->result);
    EXPECT_TRUE(*out->result);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(StallWatchdog, ReportsBetween120And135SecondsAfterTheLastActivity)
{
    ManualTimers clock;
    auto activity = std::make_shared<ActivityClock>(clock);
    auto out = std::make_shared<Watch>();
    watch(activity, clock, Cancellation::make(), out);
    // The touch comes 7 s into the watch, so the delay must be counted from the touch and not from
    // the start of the watch.
    clock.advanceSettling(7s);
    activity->touch();
    const auto touched = clock.wallNow();
    while (!out->result)
        clock.advanceSettling(1s);
    const auto after = clock.wallNow() - touched;
    EXPECT_GE(after, 120s);
    EXPECT_LE(after, 135s);
}

TEST(StallWatchdog, AHoldKeepsItQuietAndTheAnswerRestartsTheCount)
{
    ManualTimers clock;
    auto activity = std::make_shared<ActivityClock>(clock);
    auto out = std::make_shared<Watch>();
    watch(activity, clock, Cancellation::make(), out);
    activity->hold(true);
    // Ten minutes is five times the limit, so the hold itself must be what keeps the watchdog
    // quiet. The release then starts a new count: quiet at 119 s, reported by 135 s.
    clock.advanceSettling(10min, 5s);
    EXPECT_FALSE(out->result);
    activity->hold(false);
    clock.advanceSettling(119s);
    EXPECT_FALSE(out->result);
    clock.advanceSettling(16s);
    EXPECT_EQ(out->result, true);
}

TEST(StallWatchdog, ASuspendedMachineIsJudgedAtTheFirstCheckAfterWaking)
{
    ManualTimers clock;
    auto activity = std::make_shared<ActivityClock>(clock);
    auto out = std::make_shared<Watch>();
    watch(activity, clock, Cancellation::make(), out);
    clock.advanceSettling(5s);
    // Five minutes pass while the machine sleeps; the boot-time sleep ends right after.
    clock.advanceSettling(5min, 5min);
    EXPECT_EQ(out->result, true);
}

TEST(StallWatchdog, CancellationEndsItAtOnce)
{
    ManualTimers clock;
    auto activity = std::make_shared<ActivityClock>(clock);
    auto out = std::make_shared<Watch>();
    auto cancel = Cancellation::make();
    watch(activity, clock, cancel, out);
    settle();
    // The one pending timer is the watchdog's sleep until its next check. Cancelling must remove
    // it as well as end the coroutine.
    EXPECT_EQ(clock.pendingCount(), 1);
    cancel->cancel();
    settle();
    EXPECT_EQ(out->result, false);
    EXPECT_EQ(clock.pendingCount(), 0);
}

} // namespace
} // namespace kestrel
