#include "kit/core/timers.h"

#include "kit/core/ownedsleep.h"
#include "support/manualtimers.h"
#include "support/settle.h"

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::ManualTimers;
using test::settle;

using Slept = std::shared_ptr<std::optional<bool>>;

void startSleep(Timers &timers, std::chrono::milliseconds duration, CancelToken cancel, Slept out)
{
    [](Timers &t, std::chrono::milliseconds d, CancelToken c, Slept o) -> QCoro::Task<> {
        *o = co_await t.sleep(d, c);
    }(timers, duration, std::move(cancel), std::move(out));
}

// The cancellable sleep as every fake and service gets it, over `after`: it ends when its time
// has passed, or early and false at its cancellation, and leaves no pending work behind.
TEST(TimersSleep, EndsAtItsTimeOrAtItsCancellation)
{
    struct Case {
        const char *name;
        bool cancelBefore;
        std::chrono::milliseconds advanceBy;
        bool cancelAfter;
        std::optional<bool> result;
    };
    const Case cases[] = {
        {"time passes", false, 5s, false, true},
        {"not yet", false, 5s - 1ms, false, std::nullopt},
        {"cancelled while asleep", false, 1s, true, false},
        {"cancelled before it began", true, 0ms, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManualTimers timers;
        auto cancel = Cancellation::make();
        if (c.cancelBefore)
            cancel->cancel();
        auto out = std::make_shared<std::optional<bool>>();
        startSleep(timers, 5s, cancel, out);
        timers.advanceSettling(c.advanceBy);
        if (c.cancelAfter) {
            cancel->cancel();
            settle();
        }
        EXPECT_EQ(*out, c.result);
        EXPECT_EQ(timers.pendingCount(), c.result.has_value() ? 0 : 1) << "only a sleep still running waits on the timers";
        // A sleep still running ends here rather than stay parked on timers about to go.
        cancel->cancel();
        settle();
    }
}

// The sleep of a loop that belongs to an object: it ends at its time, or at once when its owner
// goes, leaving nothing on the clock and no coroutine parked on it.
TEST(TimersSleep, AnOwnedSleepEndsAtItsTimeOrWhenItsOwnerGoes)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds advanceBy;
        bool ownerGoes;
        bool resumed;
    };
    const Case cases[] = {
        {"time passes", 5s, false, true},
        {"not yet", 5s - 1ms, false, false},
        {"the owner goes first", 1s, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManualTimers timers;
        auto owner = std::make_unique<QObject>();
        auto resumed = std::make_shared<bool>(false);
        [](Timers &t, QObject *o, std::shared_ptr<bool> r) -> QCoro::Task<> {
            co_await ownedSleep(t, o, 5s);
            *r = true;
        }(timers, owner.get(), resumed);
        timers.advance(c.advanceBy);
        if (c.ownerGoes)
            owner.reset();
        EXPECT_EQ(*resumed, c.resumed);
        EXPECT_EQ(timers.pendingCount(), c.resumed ? 0 : 1);
        owner.reset();
        EXPECT_TRUE(*resumed) << "no sleep outlives its owner";
        EXPECT_EQ(timers.pendingCount(), 0);
    }
}

TEST(ManualTimers, TheWallClockMovesWithTheClockAndByJumps)
{
    ManualTimers timers;
    const auto start = timers.wallNow();
    timers.advance(3s);
    EXPECT_EQ(timers.wallNow() - start, 3s);
    auto out = std::make_shared<std::optional<bool>>();
    startSleep(timers, 1s, nullptr, out);
    timers.jump(1h);
    settle();
    EXPECT_EQ(timers.wallNow() - start, 1h + 3s);
    EXPECT_FALSE(out->has_value()) << "a jump of the wall clock wakes nobody";
    timers.runOut();
}

TEST(SystemTimers, SleepsAndIsCancelled)
{
    auto &timers = Timers::system();
    auto out = std::make_shared<std::optional<bool>>();
    startSleep(timers, 20ms, nullptr, out);
    EXPECT_TRUE(QCoro::waitFor([](Slept o) -> QCoro::Task<bool> {
        while (!*o)
            co_await QCoro::sleepFor(5ms);
        co_return **o;
    }(out)));

    auto cancel = Cancellation::make();
    auto cancelled = std::make_shared<std::optional<bool>>();
    startSleep(timers, 1h, cancel, cancelled);
    cancel->cancel();
    settle();
    EXPECT_EQ(*cancelled, false);
}

// Work after a delay holds what it captured only as long as it may still run: once done, or
// once its context went, nothing of it stays behind (an hour's deadline per request would
// otherwise keep its captures for the hour).
TEST(SystemTimers, WorkAfterADelayLetsGoWhenDoneOrWhenItsContextGoes)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds delay;
        bool contextGoes;
        int calls;
    };
    const Case cases[] = {
        {"its time comes", 10ms, false, 1},
        {"its context goes first", 1h, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto context = std::make_unique<QObject>();
        auto held = std::make_shared<int>(0);
        Timers::system().after(c.delay, context.get(), [held] { ++*held; });
        EXPECT_EQ(held.use_count(), 2);
        if (c.contextGoes) {
            context.reset();
        } else {
            EXPECT_TRUE(QCoro::waitFor([](std::shared_ptr<int> h) -> QCoro::Task<bool> {
                for (int i = 0; i < 400 && *h == 0; ++i)
                    co_await QCoro::sleepFor(5ms);
                co_return *h == 1;
            }(held)));
        }
        settle();
        EXPECT_EQ(*held, c.calls);
        EXPECT_EQ(held.use_count(), 1) << "the work still holds its captures";
    }
}

} // namespace
} // namespace kestrel
