// The schedule requests over the wire: each answers the whole list and the zone, or a refusal.
#include "support/projectfolder.h"
#include "support/serverfixture.h"

#include "host/schedule/scheduler.h"
#include "host/schedule/taskstore.h"
#include "host/schedule/wakewatch.h"
#include "host/turns/adapterturnbackend.h"
#include "host/turns/liveturns.h"
#include "host/turns/recordingsink.h"
#include "kit/core/appversion.h"
#include "kit/pairing/localkey.h"
#include "kit/pairing/attention.h"
#include "kit/schedule/retrypolicy.h"
#include "support/manualtimers.h"
#include "support/settle.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// Each test here sends real wire requests through a client link to the running server, which
// reaches the scheduler through env, and then reads the events that came back. The members are
// declared in order of need: attention refers to cloud, turns to attention and clock, wake to
// timers, and the scheduler takes pointers to the rest. Members are constructed in that order, so
// moving one below its user would hand out a reference to something not yet built.
class ScheduleRequestsTest : public ServerFixture {
protected:
    ManualTimers clock;
    RecordingCloud cloud;
    Attention attention{cloud};
    LiveTurns turns{attention, clock};
    // The wake watch has timers of its own. A test that moves clock on drives the turns and the
    // scheduler without also setting off the watch's checks.
    ManualTimers timers;
    // The reading is a fresh default value at each call, so no two readings ever differ.
    WakeWatch wake{timers, [] { return WakeWatch::Reading{}; }};
    // OpenCode never comes up for these runs: a run started here waits on the fake clock.
    std::optional<Scheduler> scheduler{std::in_place, [] { return std::shared_ptr<TurnBackend>(); },
                                       SchedulerOptions{&settings, &turns, &clock, &attention, &wake,
                                                        [] { return QTimeZone(QByteArrayLiteral("Europe/Berlin")); }}};

    // The scheduler has to be in env before the server starts, and env holds a plain pointer to
    // it. The pointer aims into the optional's own storage, which stays at one address for the
    // life of the fixture.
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
        // A destructor's body runs before its members are destroyed, so the turns, attention and
        // clock that the ending runs may still touch all exist during this call.
        clock.runOut();
    }

    // Builds a task that differs between calls only in id and cron text; project and prompt are
    // valid, so a refusal comes from the cron text unless the test spoils another field. The next
    // run is left unset, which lets a test see that the answer fills it in.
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
    // A nullopt id leaves the request's "taskID" field unset, which is how the refusal tests ask
    // without naming a task.
    static Wire::Request withID(const char *kind, std::optional<QString> id)
    {
        Wire::Request r = request(kind);
        r.taskID = std::move(id);
        return r;
    }
    // An event without a task list gives an empty result, just like one with an empty list. A test
    // that must tell the two apart compares the tasks field itself.
    static QStringList ids(const Wire::Event &schedules)
    {
        QStringList out;
        for (const ScheduledTask &task : schedules.tasks.value_or(QList<ScheduledTask>{}))
            out.append(task.id);
        return out;
    }
};

// Walks one scheduler through list, save, run and delete, so each step builds on the tasks the
// steps before it left. Every answer is the whole list followed by "done", which means a client
// can replace what it shows instead of patching it.
TEST_F(ScheduleRequestsTest, EachRequestAnswersTheListAndTheZone)
{
    WireTestClient *listed = ask(request("schedule.list"));
    ASSERT_EQ(answerKinds(*listed), list("schedules,done"));
    EXPECT_EQ(answer(*listed)[0].timeZone, u"Europe/Berlin"_s);
    // The field is optional, and an absent optional never equals a list. This therefore demands
    // that an empty list is sent, not that the list is left out.
    EXPECT_EQ(answer(*listed)[0].tasks, QList<ScheduledTask>{});

    ASSERT_EQ(answerKinds(*ask(save(u"a"_s, u"0 9 * * 1-5"_s))), list("schedules,done"));
    WireTestClient *saved = ask(save(u"b"_s, u"*/5 * * * *"_s));
    ASSERT_EQ(answerKinds(*saved), list("schedules,done"));
    EXPECT_EQ(ids(answer(*saved)[0]), list("a,b"));
    EXPECT_TRUE(answer(*saved)[0].tasks->at(1).nextFire) << "the Mac computes when it is due";

    WireTestClient *ran = ask(withID("schedule.run", u"a"_s));
    ASSERT_EQ(answerKinds(*ran), list("schedules,done"));
    // The run can't end in this fixture, because its backend factory returns null and the clock
    // stands still. The answer must therefore already show "running", and the run must already
    // count as one live turn.
    EXPECT_EQ(answer(*ran)[0].tasks->at(0).lastOutcome, u"running"_s);
    EXPECT_EQ(turns.count(), 1);

    WireTestClient *deleted = ask(withID("schedule.delete", u"b"_s));
    ASSERT_EQ(answerKinds(*deleted), list("schedules,done"));
    EXPECT_EQ(ids(answer(*deleted)[0]), list("a"));
    // Asks once more over a separate request: the delete must have changed the scheduler's list,
    // not just the answer to the delete.
    EXPECT_EQ(ids(answer(*ask(request("schedule.list")))[0]), list("a"));
}

// Each case is refused with a text the user can read, except the run of an unknown id, which
// answers the unchanged list. None of the cases may leave a task behind, which the last line
// checks for the whole table at once.
TEST_F(ScheduleRequestsTest, RefusalsAndMissingFields)
{
    Wire::Request huge = save(u"a"_s, u"0 9 * * *"_s);
    // 8 * 1024 * 1024 is 8,388,608 characters, the count the refusal must quote next to the limit
    // of 10,000. The cron text is a good one, so the length alone is at fault.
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
        {"save without a task", request("schedule.save"), list("failed,done"),
         u"The \"schedule.save\" request needs \"task\": the scheduled task to save."_s},
        {"delete without an id", withID("schedule.delete", std::nullopt), list("failed,done"),
         u"The \"schedule.delete\" request needs \"taskID\": the scheduled task's id."_s},
        {"run without an id", withID("schedule.run", std::nullopt), list("failed,done"),
         u"The \"schedule.run\" request needs \"taskID\": the scheduled task's id."_s},
        {"run of an unknown id", withID("schedule.run", u"nope"_s), list("schedules,done"), std::nullopt},
        {"a schedule kind that names no operation", request("schedule.pause"), list("failed,done"),
         u"The Kestrel app on this Mac doesn't understand \"schedule.pause\"; it's an older version ("_s +
             appVersion() + u"). Quit and reopen Kestrel on your Mac."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WireTestClient *client = ask(c.request);
        EXPECT_EQ(answerKinds(*client), c.kinds);
        // The unknown id's case states no text, since its first event is the list and not a
        // failure.
        if (c.text) {
            EXPECT_EQ(answer(*client)[0].text, c.text);
        }
    }
    EXPECT_TRUE(scheduler->tasks().isEmpty());
}

// A request sealed right whose fields are wrong is a bad request, not a bad line: it is told
// which field and what it must be, and the server goes on serving.
TEST_F(ScheduleRequestsTest, AWrongFieldIsAnsweredInWordsAndTheServerGoesOn)
{
    // A JSON document can't be made from a bare string here, so the path goes into an array of
    // one. The compact form of that is ["/a/b"], and dropping the first and last byte leaves
    // "/a/b" with its quotes and any escapes, ready to paste into a hand-written request.
    const QByteArray project = QJsonDocument(QJsonArray{test::existingProject()}).toJson(QJsonDocument::Compact);
    const QByteArray folder = project.mid(1, project.size() - 2); // the path as a JSON string
    // The fields passed in start with a comma because they continue the task object after its
    // project. The two closing braces end the task and then the request.
    const auto saving = [&](const QByteArray &fields) -> QByteArray {
        return R"({"kind":"schedule.save","task":{"prompt":"Tidy up","project":)" + folder + fields + "}}";
    };
    // The lines are raw bytes because a typed Wire::Request can't hold a number where a string
    // belongs. The table covers two kinds of refusal: a field that can't be read is named by its
    // path, such as "answers[0][0]", while an empty id, a missing timing or a date 1e300 seconds
    // away reads well as JSON and is refused with one of the scheduler's own texts.
    const struct {
        const char *name;
        QByteArray line;
        QString text;
    } cases[] = {
        {"a cron that is a number", saving(R"(,"id":"a","cron":5)"),
         u"The request's field \"task.cron\" can't be read: expected a string, found a number."_s},
        {"a run date that is text", saving(R"(,"id":"a","runAt":"tomorrow")"),
         u"The request's field \"task.runAt\" can't be read: expected a number of seconds, found a string."_s},
        {"a task without an id", saving(R"(,"cron":"0 9 * * *")"),
         u"The request's field \"task.id\" can't be read: required field is missing."_s},
        {"an empty id", saving(R"(,"id":"","cron":"0 9 * * *")"), Scheduler::missingIdText()},
        {"neither schedule nor date", saving(R"(,"id":"a")"), Scheduler::missingTimingText()},
        {"a run date 1e300 s on", saving(R"(,"id":"a","runAt":1e300)"), Scheduler::runAtOutOfRangeText()},
        {"a run date 1e300 s back", saving(R"(,"id":"a","runAt":-1e300)"), Scheduler::runAtOutOfRangeText()},
        {"a task that is a list", R"({"kind":"schedule.save","task":[]})",
         u"The request's field \"task\" can't be read: expected an object, found an array."_s},
        {"a task id that is a number", R"({"kind":"schedule.run","taskID":5})",
         u"The request's field \"taskID\" can't be read: expected a string, found a number."_s},
        {"a kind that is a number", R"({"kind":5})",
         u"The request's field \"kind\" can't be read: expected a string, found a number."_s},
        {"no kind", R"({"taskID":"a"})", u"The request's field \"kind\" can't be read: required field is missing."_s},
        {"a resume from text", R"({"kind":"resume","turn":"t","from":"x"})",
         u"The request's field \"from\" can't be read: expected an integer, found a string."_s},
        {"an MCP switch that is text", R"({"kind":"prompt","mcp":{"web":"on"}})",
         u"The request's field \"mcp.web\" can't be read: expected a boolean, found a string."_s},
        {"an answer that is a number", R"({"kind":"question","answers":[[1]]})",
         u"The request's field \"answers[0][0]\" can't be read: expected a string, found a number."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No typed request is passed; the callback puts the case's bytes in its place on the
        // client.
        WireTestClient *client = run(localKey(), u"Workspace"_s, std::nullopt,
                                     [&](WireTestClient &cl) { cl.rawRequest = c.line; });
        ASSERT_EQ(answerKinds(*client), list("failed,done"));
        EXPECT_EQ(answer(*client)[0].text, c.text);
        EXPECT_FALSE(client->closedByServer()) << "answered, not cut off";
        // A well-formed request after each bad one shows that the server still serves, not merely
        // that it answered the bad one.
        EXPECT_EQ(answerKinds(*ask(request("schedule.list"))), list("schedules,done"));
    }
    EXPECT_TRUE(scheduler->tasks().isEmpty());
}

// Task files as an earlier version or a person left them, read at the next start.
class StoredTaskFilesTest : public ScheduleRequestsTest {
protected:
    // Derived from the fixture's settings file, the same settings the scheduler is given, so files
    // written here are the ones it finds at its next start.
    QString folder() const { return TaskStore::folderBeside(settings.filePath()); }
    // The key becomes the file's name, so key 0 writes 0.json, and the tests below expect the
    // tasks to be listed in key order. The assertion returns from this helper alone; the calling
    // test goes on after a failed open. The file is flushed and closed when the local QFile goes
    // out of scope.
    void write(int key, const QByteArray &bytes)
    {
        QDir().mkpath(folder());
        QFile file(folder() + u'/' + QString::number(key) + u".json"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // The program starting again over the files.
    void restart()
    {
        scheduler.reset();
        // The new scheduler is built in the same storage as the old one, so the pointer that env
        // was given in SetUp reaches it without being set again. The server keeps running across
        // this restart, and no request may arrive between the reset and this line.
        scheduler.emplace([] { return std::shared_ptr<TurnBackend>(); },
                          SchedulerOptions{&settings, &turns, &clock, &attention, &wake,
                                           [] { return QTimeZone(QByteArrayLiteral("Europe/Berlin")); }});
        scheduler->start();
    }
    QByteArray project() const
    {
        const QByteArray quoted = QJsonDocument(QJsonArray{test::existingProject()}).toJson(QJsonDocument::Compact);
        return quoted.mid(1, quoted.size() - 2);
    }
    // Reads the list over the wire, so what the tests see is what a client would see.
    QList<ScheduledTask> listed() { return answer(*ask(request("schedule.list")))[0].tasks.value_or(QList<ScheduledTask>{}); }
};

// Neither file holds a next run, so the scheduler has to work it out on reading them. One task
// repeats every minute and the other fires once, 70 seconds after the fake clock's present time.
TEST_F(StoredTaskFilesTest, ATaskWithoutItsNextRunFires)
{
    // Dates in these files count seconds from Date's own reference moment, not from the Unix
    // epoch. The clock's wall time is cut to whole seconds and the difference between the two
    // starting points taken off.
    const double at = double(std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count())
                      - Date::referenceUnixSeconds;
    write(0, R"({"id":"minutely","prompt":"Tidy up","project":)" + project() + R"(,"cron":"* * * * *"})");
    // The 'f' format without decimals writes the full number. The default format keeps six
    // significant digits, which would turn a nine-digit count of seconds into something like
    // 7.86693e+08 and move the run by minutes.
    write(1, R"({"id":"soon","prompt":"Tidy up","project":)" + project() + R"(,"runAt":)" + QByteArray::number(at + 70, 'f', 0)
                 + "}");
    restart();
    const QList<ScheduledTask> before = listed();
    ASSERT_EQ(before.size(), 2);
    EXPECT_TRUE(before[0].nextFire && before[1].nextFire) << "each has its next run";
    EXPECT_EQ(before[1].nextFire, Date{at + 70});
    // A whole minute begins at least once within any 71 seconds, so the minutely task comes due
    // whatever second the clock started on, and the one-time task's 70 seconds have passed as
    // well.
    clock.advanceSettling(std::chrono::seconds(71));
    const QList<ScheduledTask> after = listed();
    EXPECT_EQ(after[0].lastOutcome, Scheduler::runningWord());
    EXPECT_EQ(after[1].lastOutcome, Scheduler::runningWord());
    EXPECT_EQ(turns.count(), 2);
}

// File 0 is valid JSON with one wrong field, so its id and name can still be used. File 1 isn't
// JSON at all and gets an id made from its key, "unreadable-1". Both are listed beside the good
// task, so the user can see and delete them.
TEST_F(StoredTaskFilesTest, AFileThatDoesNotReadIsListedAndKeepsItsId)
{
    write(0, R"({"id":"broken","name":"Nightly","prompt":"Tidy up","project":)" + project() + R"(,"cron":5})");
    write(1, "not json");
    write(2, R"({"id":"good","prompt":"Tidy up","project":)" + project() + R"(,"cron":"0 9 * * *"})");
    restart();
    const QList<ScheduledTask> tasks = listed();
    ASSERT_EQ(tasks.size(), 3);
    EXPECT_EQ(tasks[0].id, u"broken"_s);
    EXPECT_EQ(tasks[0].name, u"Nightly (unreadable)"_s);
    EXPECT_EQ(tasks[0].lastOutcome, u"unreadable"_s);
    EXPECT_EQ(tasks[0].lastError, Scheduler::unreadableText(folder() + u"/0.json"_s,
                                                            u"cron: expected a string, found a number"_s));
    // An unreadable task is listed as disabled and without a next run, so the schedule has nothing
    // to fire for it.
    EXPECT_FALSE(tasks[0].isEnabled());
    EXPECT_FALSE(tasks[0].nextFire);
    EXPECT_EQ(tasks[1].id, u"unreadable-1"_s);
    EXPECT_EQ(tasks[2].id, u"good"_s);

    // Its id stays taken, it never runs, and a delete takes only what it names.
    WireTestClient *taken = ask(save(u"broken"_s, u"0 9 * * *"_s));
    // Saving under the broken task's id is refused. Taking the save would replace a file whose
    // contents the user might still want to repair.
    ASSERT_EQ(answerKinds(*taken), list("failed,done"));
    EXPECT_EQ(answer(*taken)[0].text, Scheduler::unreadableIdText());
    WireTestClient *ran = ask(withID("schedule.run", u"broken"_s));
    EXPECT_EQ(answer(*ran)[0].tasks->at(0).lastOutcome, u"unreadable"_s);
    // The run request was answered with the list, and the outcome stayed "unreadable", but no turn
    // may have been started for it.
    EXPECT_EQ(turns.count(), 0);
    WireTestClient *deleted = ask(withID("schedule.delete", u"broken"_s));
    EXPECT_EQ(ids(answer(*deleted)[0]), list("unreadable-1,good"));
    EXPECT_FALSE(QFile::exists(folder() + u"/0.json"_s));
    // The second unreadable file has to survive the delete of the first: each stands for its own
    // task, though both failed to read.
    EXPECT_TRUE(QFile::exists(folder() + u"/1.json"_s));
    // With its file gone the id is free again, so the same save that was refused above now goes
    // through.
    ASSERT_EQ(answerKinds(*ask(save(u"broken"_s, u"0 9 * * *"_s))), list("schedules,done"));
    restart();
    // A second restart reads everything from the files again. The made-up id comes out the same as
    // before, and the new "broken" stands last, behind the tasks that were there before it.
    EXPECT_EQ(ids(answer(*ask(request("schedule.list")))[0]), list("unreadable-1,good,broken"));
}

TEST_F(ScheduleRequestsTest, TheyNeedNoRunningOpenCode)
{
    // The list comes from the scheduler, so it has to be answered even when the fixture reports
    // OpenCode as not running.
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
    // Left empty until SetUp, because its backend needs the fake OpenCode's port.
    std::optional<Scheduler> scheduler;
    QString project = test::existingProject();

    void SetUp() override
    {
        hold(project);
        // The routes carry a run as far as its prompt: creating a session gives ses_1, the
        // provider list names a default model, and permissions, questions and MCP servers are
        // empty. The prompt post is the one step that fails, with a 429 each time.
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
        // The port is copied into the factory, and each call makes a new adapter for it, so a
        // backend doesn't hold on to the fixture.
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
    // Counts the posts recorded since the last clearRequests, so a test that loops over cases must
    // clear the record before each one.
    int prompts() const { return int(opencode.requestsTo(u"/session/ses_1/prompt_async"_s).size()); }
    // The turn notices its refused prompt at the stream's next event.
    void beat()
    {
        opencode.sendEvent(QJsonObject{{u"type"_s, u"server.heartbeat"_s}, {u"properties"_s, QJsonObject{}}});
        settle();
    }
    // Moves the clock on in steps of ten seconds, but stands still while a try of any of the
    // tasks `ids` is under way: it goes on once every run among them sleeps towards its next try
    // or has ended. On a busy machine a try's post and its refusal can take longer than many
    // steps, and each wait begun late on this clock would push a last try out of the time the
    // test gives it.
    void passTime(std::chrono::seconds total, const QStringList &ids)
    {
        // A run counts as sleeping when the clock holds a pending delay equal to one of the retry
        // delays. This relies on pendingDelays giving a delay as it was asked for: if it gave what
        // is left, a 30 s wait would read 20 s after one step and no longer match. A run that has
        // ended drops out of the running count, so with none running the comparison is 0 >= 0 and
        // time goes on.
        const auto between = [&] {
            const auto pending = clock.pendingDelays();
            const auto sleeping = std::count_if(pending.begin(), pending.end(), [](std::chrono::milliseconds delay) {
                return std::find(RetryPolicy::delays.begin(), RetryPolicy::delays.end(), delay)
                    != RetryPolicy::delays.end();
            });
            const auto running = std::count_if(ids.begin(), ids.end(),
                                               [&](const QString &id) { return scheduler->isRunning(id); });
            return sleeping >= running;
        };
        // Ten seconds divides each retry wait of 30, 120 and 480 s, so a wait ends exactly on a
        // step. Twelve minutes make 72 steps.
        for (std::chrono::seconds passed{0}; passed < total; passed += std::chrono::seconds(10)) {
            // A refusal is noticed at the stream's next event, so the stream keeps beating.
            if (!FakeOpenCodeServer::waitUntil([&] {
                    beat();
                    return between();
                })) {
                ADD_FAILURE() << "a try of " << ids.join(u", "_s).toStdString() << " never ended";
                return;
            }
            clock.advanceSettling(std::chrono::seconds(10));
            beat();
        }
    }
};

// The task left alone is the measure for the others: one first prompt and three retries make 4.
// Its waits add up to 30 + 120 + 480 = 630 s, which fits in the 720 s that pass. A delete or a
// pause during the first wait must leave the count at 1.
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
             // There is no request for pausing: it is a save under the same id with enabled set to
             // false and everything else as before.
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
        // The act must come after the first prompt has arrived. A delete that overtook it could
        // leave the count at 0 and would say nothing about retries.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return prompts() == 1; }));
        beat();
        if (c.act) {
            ASSERT_EQ(answerKinds(*ask(*c.act)), list("schedules,done"));
        }
        // Twelve minutes cover every wait; the stream keeps bringing events meanwhile.
        passTime(std::chrono::minutes(12), {u"daily"_s});
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !scheduler->isRunning(u"daily"_s); }));
        EXPECT_EQ(prompts(), c.prompts);
        // The next case saves "daily" afresh, so it is removed here. In the "deleted" case it is
        // already gone, and deleting an id that isn't there must still answer with the list.
        Wire::Request remove = request("schedule.delete");
        remove.taskID = u"daily"_s;
        ASSERT_EQ(answerKinds(*ask(remove)), list("schedules,done"));
    }
}

// What a pause stops is told apart from a one-time task that fired: its retries end at a pause
// and go on after a rename, a run still waiting its turn never starts, and a paused task the
// user ran now stops when paused again.
TEST_F(ScheduledRetriesTest, APausedOneTimeTaskSendsNoFurtherPrompt)
{
    // The rename is the counterpart to the pause: it is also a save of the running task, so its 4
    // prompts show that a run is ended by the pause and not by saving as such.
    enum class Act { pause, rename };
    const struct {
        const char *name;
        bool oneTime;
        bool pausedBefore; // run with "schedule.run" while paused
        bool waitsItsTurn; // four other runs in flight when it falls due
        Act act;
        int prompts; // of this task, that reached OpenCode in twelve minutes
    } cases[] = {
        {"a one-time task renamed after it fired: every try", true, false, false, Act::rename, 4},
        {"a one-time task paused after it fired", true, false, false, Act::pause, 1},
        {"a one-time task paused while it waits its turn", true, false, true, Act::pause, 0},
        {"a one-time task left waiting its turn: it runs once the others end", true, false, true, Act::rename, 4},
        {"a paused task run now, paused again", false, true, false, Act::pause, 1},
    };
    const auto listed = [this](const QString &id) {
        for (const ScheduledTask &task : scheduler->tasks()) {
            if (task.id == id)
                return task;
        }
        return ScheduledTask{};
    };
    // All tasks post to the same session path, so the prompts are told apart by the text in the
    // body: "Once only" for the task under test and "Busy" for those that fill the slots.
    const auto promptsOf = [this](const QByteArray &text) {
        const QList<FakeRequest> posts = opencode.requestsTo(u"/session/ses_1/prompt_async"_s);
        return int(std::count_if(posts.begin(), posts.end(), [&](const FakeRequest &r) { return r.body.contains(text); }));
    };
    const auto saved = [this](const ScheduledTask &task) {
        Wire::Request save = request("schedule.save");
        save.task = task;
        return answerKinds(*ask(save));
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        opencode.clearRequests();
        QStringList ids;
        // Fills every slot the scheduler has with runs that keep theirs while they sleep between
        // tries. The one-time task then falls due with no slot free and has to queue.
        if (c.waitsItsTurn) {
            for (int i = 0; i < Scheduler::maxRunsAtOnce; ++i) {
                ScheduledTask busy{.id = u"busy%1"_s.arg(i), .project = project, .prompt = u"Busy"_s,
                                   .cron = u"0 9 1 1 *"_s};
                ASSERT_EQ(saved(busy), list("schedules,done"));
                Wire::Request runNow = request("schedule.run");
                runNow.taskID = busy.id;
                ASSERT_EQ(answerKinds(*ask(runNow)), list("schedules,done"));
                ids.append(busy.id);
            }
        }
        ScheduledTask once{.id = u"once"_s, .project = project, .prompt = u"Once only"_s};
        if (c.oneTime) {
            // Due 60,000 ms after the clock's present time; the step of 61 s further down carries
            // the clock just past it.
            once.runAt = Date::fromUnixMilliseconds(
                double(std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count())
                + 60'000);
        } else {
            once.cron = u"0 9 1 1 *"_s;
        }
        if (c.pausedBefore)
            once.enabled = false;
        ASSERT_EQ(saved(once), list("schedules,done"));
        ids.append(once.id);
        if (c.oneTime) {
            clock.advanceSettling(std::chrono::seconds(61));
        } else {
            Wire::Request runNow = request("schedule.run");
            runNow.taskID = once.id;
            ASSERT_EQ(answerKinds(*ask(runNow)), list("schedules,done"));
        }
        EXPECT_EQ(listed(u"once"_s).lastOutcome, c.waitsItsTurn ? Scheduler::queuedWord() : Scheduler::runningWord());
        if (!c.waitsItsTurn) {
            ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return promptsOf("Once only") == 1; }));
        }
        beat();
        // Sent back as the phone holds it: the record as listed, one field changed.
        ScheduledTask changed = listed(u"once"_s);
        // The task that was paused before its run already has enabled set to false, so its record
        // goes back unchanged. That save must end the run all the same.
        if (c.act == Act::pause)
            changed.enabled = false;
        else
            changed.name = u"renamed"_s;
        ASSERT_EQ(saved(changed), list("schedules,done"));
        // The first twelve minutes see the busy runs through their 630 s of waits. A queued run
        // starts only after them and needs another 630 s, about 1,260 s in all, so that case
        // passes twelve minutes twice, 1,440 s.
        passTime(std::chrono::minutes(12), ids);
        // The runs of the others end within the twelve minutes; one let through then runs its tries.
        if (c.prompts == 4 && c.waitsItsTurn)
            passTime(std::chrono::minutes(12), ids);
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] {
            return std::none_of(ids.begin(), ids.end(), [&](const QString &id) { return scheduler->isRunning(id); });
        }));
        EXPECT_EQ(promptsOf("Once only"), c.prompts);
        // A paused run must have left the queue, not just be held back in it, or it would start
        // once a slot came free.
        EXPECT_FALSE(scheduler->isQueued(u"once"_s));
        // std::as_const keeps the loop from detaching the shared list. Deleting every task here
        // leaves the next case all its slots and the id "once".
        for (const QString &id : std::as_const(ids)) {
            Wire::Request remove = request("schedule.delete");
            remove.taskID = id;
            ASSERT_EQ(answerKinds(*ask(remove)), list("schedules,done"));
        }
    }
}

} // namespace
} // namespace kestrel::test
