// The schedule requests over the wire: each answers the whole list and the zone, or a refusal.
#include "support/projectfolder.h"
#include "support/serverfixture.h"

#include "host/schedule/scheduler.h"
#include "host/schedule/wakewatch.h"
#include "host/turns/liveturns.h"
#include "host/turns/recordingsink.h"
#include "kit/core/appversion.h"
#include "kit/pairing/attention.h"
#include "support/manualtimers.h"
#include "support/settle.h"

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class ScheduleRequestsTest : public ServerFixture {
protected:
    ManualTimers clock;
    RecordingCloud cloud;
    Attention attention{cloud};
    LiveTurns turns{attention, clock};
    ManualTimers timers;
    WakeWatch wake{timers, [] { return WakeWatch::Reading{}; }};
    // OpenCode never comes up for these runs: a run started here waits on the fake clock.
    std::optional<Scheduler> scheduler{std::in_place, [] { return std::shared_ptr<TurnBackend>(); },
                                       SchedulerOptions{&settings, &turns, &clock, &attention, &wake,
                                                        [] { return QTimeZone(QByteArrayLiteral("Europe/Berlin")); }}};

    void SetUp() override
    {
        env->scheduler = &*scheduler;
        startServer();
    }
    ~ScheduleRequestsTest() override
    {
        // The server stopped in TearDown. The scheduler's loop and the runs it started, which
        // wait for OpenCode, sleep on the clock: they end while the clock is still here.
        scheduler.reset();
        clock.runOut();
    }

    static Wire::Request save(const QString &id, const QString &cron)
    {
        Wire::Request r = request("schedule.save");
        ScheduledTask task;
        task.id = id;
        task.project = test::existingProject();
        task.prompt = u"Summarise the open issues"_s;
        task.cron = cron;
        r.task = task;
        return r;
    }
    static Wire::Request withID(const char *kind, std::optional<QString> id)
    {
        Wire::Request r = request(kind);
        r.taskID = std::move(id);
        return r;
    }
    static QStringList ids(const Wire::Event &schedules)
    {
        QStringList out;
        for (const ScheduledTask &task : schedules.tasks.value_or(QList<ScheduledTask>{}))
            out.append(task.id);
        return out;
    }
};

TEST_F(ScheduleRequestsTest, EachRequestAnswersTheListAndTheZone)
{
    WireTestClient *listed = ask(request("schedule.list"));
    ASSERT_EQ(answerKinds(*listed), list("schedules,done"));
    EXPECT_EQ(answer(*listed)[0].timeZone, u"Europe/Berlin"_s);
    EXPECT_EQ(answer(*listed)[0].tasks, QList<ScheduledTask>{});

    ASSERT_EQ(answerKinds(*ask(save(u"a"_s, u"0 9 * * 1-5"_s))), list("schedules,done"));
    WireTestClient *saved = ask(save(u"b"_s, u"*/5 * * * *"_s));
    ASSERT_EQ(answerKinds(*saved), list("schedules,done"));
    EXPECT_EQ(ids(answer(*saved)[0]), list("a,b"));
    EXPECT_TRUE(answer(*saved)[0].tasks->at(1).nextFire) << "the Mac computes when it is due";

    WireTestClient *ran = ask(withID("schedule.run", u"a"_s));
    ASSERT_EQ(answerKinds(*ran), list("schedules,done"));
    EXPECT_EQ(answer(*ran)[0].tasks->at(0).lastOutcome, u"running"_s);
    EXPECT_EQ(turns.count(), 1);

    WireTestClient *deleted = ask(withID("schedule.delete", u"b"_s));
    ASSERT_EQ(answerKinds(*deleted), list("schedules,done"));
    EXPECT_EQ(ids(answer(*deleted)[0]), list("a"));
    EXPECT_EQ(ids(answer(*ask(request("schedule.list")))[0]), list("a"));
}

TEST_F(ScheduleRequestsTest, RefusalsAndMissingFields)
{
    Wire::Request huge = save(u"a"_s, u"0 9 * * *"_s);
    huge.task->prompt = QString(8 * 1024 * 1024, u'x');
    const struct {
        const char *name;
        Wire::Request request;
        QStringList kinds;
        std::optional<QString> text;
    } cases[] = {
        {"a cron text that does not read", save(u"a"_s, u"61 * * * *"_s), list("failed,done"),
         u"\"61\" is outside the minute field's range of 0 to 59."_s},
        {"a date that never comes", save(u"a"_s, u"0 0 31 2 *"_s), list("failed,done"),
         u"This schedule never runs: February has no day 31."_s},
        {"an 8 MB prompt", huge, list("failed,done"),
         u"The scheduled task's prompt is too long: 8,388,608 characters, at most 10,000."_s},
        {"save without a task", request("schedule.save"), list("done"), std::nullopt},
        {"delete without an id", withID("schedule.delete", std::nullopt), list("done"), std::nullopt},
        {"run without an id", withID("schedule.run", std::nullopt), list("done"), std::nullopt},
        {"run of an unknown id", withID("schedule.run", u"nope"_s), list("schedules,done"), std::nullopt},
        {"a schedule kind that names no operation", request("schedule.pause"), list("failed,done"),
         u"The Kestrel app on this Mac doesn't understand \"schedule.pause\"; it's an older version ("_s +
             appVersion() + u"). Quit and reopen Kestrel on your Mac."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WireTestClient *client = ask(c.request);
        EXPECT_EQ(answerKinds(*client), c.kinds);
        if (c.text) {
            EXPECT_EQ(answer(*client)[0].text, c.text);
        }
    }
    EXPECT_TRUE(scheduler->tasks().isEmpty());
}

TEST_F(ScheduleRequestsTest, TheyNeedNoRunningOpenCode)
{
    opencodeRuns = false;
    EXPECT_EQ(answerKinds(*ask(request("schedule.list"))), list("schedules,done"));
}

} // namespace
} // namespace kestrel::test
