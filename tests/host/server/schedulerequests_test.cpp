// The schedule requests over the wire: each answers the whole list and the zone, or a refusal.
#include "support/projectfolder.h"
#include "support/serverfixture.h"

#include "host/schedule/scheduler.h"
#include "host/schedule/wakewatch.h"
#include "host/turns/adapterturnbackend.h"
#include "host/turns/liveturns.h"
#include "host/turns/recordingsink.h"
#include "kit/core/appversion.h"
#include "kit/pairing/attention.h"
#include "support/manualtimers.h"
#include "support/settle.h"

#include <QJsonArray>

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
        hold(test::existingProject());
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

// A scheduled run against an OpenCode that answers every prompt with a provider's 429, which
// marks the failure as passing: the run tries again after 30, 120 and 480 s unless the task is
// deleted or paused over the wire meanwhile.
class ScheduledRetriesTest : public ServerFixture {
protected:
    ManualTimers clock;
    RecordingCloud cloud;
    Attention attention{cloud};
    LiveTurns turns{attention, clock};
    ManualTimers timers;
    WakeWatch wake{timers, [] { return WakeWatch::Reading{}; }};
    std::optional<Scheduler> scheduler;
    QString project = test::existingProject();

    void SetUp() override
    {
        hold(project);
        opencode.route("POST", u"/session"_s, FakeReply::json(QJsonObject{{u"id"_s, u"ses_1"_s}}));
        opencode.route("POST", u"/session/ses_1/prompt_async"_s,
                       FakeReply::json(QJsonObject{{u"name"_s, u"APIError"_s},
                                                   {u"data"_s, QJsonObject{{u"message"_s, u"Rate limit reached"_s}}}},
                                       429));
        opencode.route("GET", u"/config/providers"_s,
                       FakeReply::json(QJsonObject{
                           {u"providers"_s, QJsonArray{QJsonObject{{u"id"_s, u"prov"_s},
                                                                   {u"models"_s, QJsonObject{{u"mod"_s, QJsonObject{}}}}}}},
                           {u"default"_s, QJsonObject{{u"prov"_s, u"mod"_s}}}}));
        opencode.route("GET", u"/permission"_s, FakeReply::json(QJsonArray{}));
        opencode.route("GET", u"/question"_s, FakeReply::json(QJsonArray{}));
        opencode.route("GET", u"/mcp"_s, FakeReply::json(QJsonObject{}));
        const quint16 port = opencode.port();
        scheduler.emplace([port] { return std::make_shared<AdapterTurnBackend>(OpenCodeAdapter(port)); },
                          SchedulerOptions{&settings, &turns, &clock, &attention, &wake,
                                           [] { return QTimeZone(QByteArrayLiteral("UTC")); }});
        env->scheduler = &*scheduler;
        startServer();
    }
    ~ScheduledRetriesTest() override
    {
        scheduler.reset();
        clock.runOut();
    }
    int prompts() const { return int(opencode.requestsTo(u"/session/ses_1/prompt_async"_s).size()); }
    // The turn notices its refused prompt at the stream's next event.
    void beat()
    {
        opencode.sendEvent(QJsonObject{{u"type"_s, u"server.heartbeat"_s}, {u"properties"_s, QJsonObject{}}});
        settle();
    }
};

TEST_F(ScheduledRetriesTest, ADeletedOrPausedTaskSendsNoFurtherPrompt)
{
    const struct {
        const char *name;
        std::optional<Wire::Request> act;
        int prompts; // that reached OpenCode in twelve minutes
    } cases[] = {
        {"left alone: every try", std::nullopt, 4},
        {"deleted", [] {
             Wire::Request r = request("schedule.delete");
             r.taskID = u"daily"_s;
             return r;
         }(),
         1},
        {"paused", [this] {
             Wire::Request r = request("schedule.save");
             ScheduledTask task;
             task.id = u"daily"_s;
             task.project = project;
             task.prompt = u"Summarise the open issues"_s;
             task.cron = u"0 9 * * *"_s;
             task.enabled = false;
             r.task = task;
             return r;
         }(),
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        opencode.clearRequests();
        Wire::Request save = request("schedule.save");
        ScheduledTask task;
        task.id = u"daily"_s;
        task.project = project;
        task.prompt = u"Summarise the open issues"_s;
        task.cron = u"0 9 * * *"_s;
        save.task = task;
        ASSERT_EQ(answerKinds(*ask(save)), list("schedules,done"));
        Wire::Request runNow = request("schedule.run");
        runNow.taskID = u"daily"_s;
        ASSERT_EQ(answerKinds(*ask(runNow)), list("schedules,done"));
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return prompts() == 1; }));
        beat();
        if (c.act) {
            ASSERT_EQ(answerKinds(*ask(*c.act)), list("schedules,done"));
        }
        // Twelve minutes cover every wait; the stream keeps bringing events meanwhile.
        for (int step = 0; step < 72; ++step) {
            clock.advanceSettling(std::chrono::seconds(10));
            beat();
        }
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !scheduler->isRunning(u"daily"_s); }));
        EXPECT_EQ(prompts(), c.prompts);
        Wire::Request remove = request("schedule.delete");
        remove.taskID = u"daily"_s;
        ASSERT_EQ(answerKinds(*ask(remove)), list("schedules,done"));
    }
}

} // namespace
} // namespace kestrel::test
