#include "host/schedule/scheduler.h"
#include "support/projectfolder.h"

#include "host/schedule/taskstore.h"
#include "host/schedule/wakewatch.h"
#include "host/turns/liveturns.h"
#include "host/turns/pumphelpers.h"
#include "host/turns/recordingsink.h"
#include "kit/core/settings.h"
#include "kit/model/project.h"
#include "kit/pairing/attention.h"
#include "support/manualtimers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using namespace test;

class SchedulerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString settingsPath = dir.filePath(u"settings.ini"_s);
    std::unique_ptr<Settings> settings = std::make_unique<Settings>(settingsPath);
    ManualTimers clock;
    RecordingCloud cloud;
    Attention attention{cloud};
    LiveTurns turns{attention, clock};
    ManualTimers timers;
    WakeWatch::Reading reading;
    WakeWatch wake{timers, [this] { return reading; }};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::unique_ptr<Scheduler> scheduler;

    ~SchedulerTest() override
    {
        // The loop wakes from its cancelled sleep, and the runs it started end, while the clock
        // and the backend they use are still here.
        scheduler.reset();
        clock.runOut([this] { backend->endAll(); });
    }

    void make()
    {
        SchedulerOptions options{settings.get(), &turns, &clock, &attention, &wake,
                                 [] { return QTimeZone(QByteArrayLiteral("UTC")); }};
        scheduler = std::make_unique<Scheduler>([this] { return backend; }, options);
    }
    Date now() const
    {
        return Date::fromUnixMilliseconds(
            double(std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count()));
    }
    Date in(double seconds) const { return Date{now().sinceReference + seconds}; }

    static ScheduledTask task(const QString &id, std::optional<QString> cron = u"0 * * * *"_s,
                              std::optional<Date> runAt = std::nullopt)
    {
        ScheduledTask t;
        t.id = id;
        t.project = existingProject();
        t.prompt = u"Tidy the changelog"_s;
        t.cron = std::move(cron);
        t.runAt = runAt;
        return t;
    }
    const ScheduledTask &stored(const QString &id) const
    {
        for (const ScheduledTask &t : scheduler->tasks()) {
            if (t.id == id)
                return t;
        }
        static const ScheduledTask none;
        ADD_FAILURE() << "no task " << id.toStdString();
        return none;
    }
    // Writes a list as an earlier version of the program left it, in the settings alone.
    void store(const QList<ScheduledTask> &tasks)
    {
        scheduler.reset();
        QDir(TaskStore::folderBeside(settingsPath)).removeRecursively();
        QByteArrayList entries;
        for (const ScheduledTask &t : tasks)
            entries.append(*json::encode(t));
        settings->setData(Scheduler::storageKey, '[' + entries.join(',') + ']');
        settings->sync();
    }
    // What the store holds, in its order: one JSON value per file.
    QJsonArray storedArray() const
    {
        if (scheduler)
            scheduler->waitUntilStored();
        QJsonArray array;
        for (const TaskStore::Entry &entry : TaskStore(TaskStore::folderBeside(settingsPath)).read())
            array.append(QJsonDocument::fromJson('[' + entry.bytes + ']').array().at(0));
        return array;
    }
    // Lets the scripted OpenCode finish the turn the run follows.
    void finishRun()
    {
        ASSERT_TRUE(backend->stream());
        backend->stream()->push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses_new"_s}})));
        settle();
    }
    QStringList published()
    {
        EXPECT_TRUE(QCoro::waitFor([](Attention &a) -> QCoro::Task<bool> {
            for (int i = 0; i < 100 && a.busy(); ++i)
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            co_return !a.busy();
        }(attention)));
        QStringList kinds;
        for (const auto &record : cloud.saved)
            kinds.append(record.text(u"kind"_s).value_or(u"?"_s));
        return kinds;
    }
};

TEST_F(SchedulerTest, SaveRefusesWhatCannotRun)
{
    make();
    auto noPrompt = task(u"a"_s);
    noPrompt.prompt.reset();
    auto blankPrompt = task(u"a"_s);
    blankPrompt.prompt = u" \n\t "_s;
    auto noProject = task(u"a"_s);
    noProject.project.reset();
    auto emptyProject = task(u"a"_s);
    emptyProject.project = u""_s;
    auto noId = task(u""_s);
    auto blankId = task(u" "_s);
    auto elsewhere = task(u"a"_s);
    elsewhere.project = u"/Users/someone/not-on-this-mac"_s;
    // Not trimmed: spaces are a folder name like any other, here one that is not there.
    auto spaces = task(u"a"_s);
    spaces.project = u"  "_s;
    const struct {
        const char *name;
        ScheduledTask task;
        QString error;
    } cases[] = {
        {"no prompt", noPrompt, Scheduler::emptyPromptText()},
        {"a blank prompt", blankPrompt, Scheduler::emptyPromptText()},
        {"no project", noProject, Scheduler::missingProjectText()},
        {"an empty project", emptyProject, Scheduler::missingProjectText()},
        {"an empty id", noId, Scheduler::missingIdText()},
        {"a blank id", blankId, Scheduler::missingIdText()},
        {"an id of 201 characters", task(QString(201, u'i')), Scheduler::idTooLongText()},
        {"a folder not on this Mac", elsewhere, Project::missingFolderText(*elsewhere.project)},
        {"a project of spaces", spaces, Project::missingFolderText(u"  "_s)},
        {"both timings", task(u"a"_s, u"* * * * *"_s, Date{1}), Scheduler::ambiguousTimingText()},
        {"neither timing", task(u"a"_s, std::nullopt), Scheduler::missingTimingText()},
        {"a run date 1e300 s on", task(u"a"_s, std::nullopt, Date{1e300}), Scheduler::runAtOutOfRangeText()},
        {"a run date 1e300 s back", task(u"a"_s, std::nullopt, Date{-1e300}), Scheduler::runAtOutOfRangeText()},
        {"a run date in the year 10000", task(u"a"_s, std::nullopt, Date{Scheduler::latestRunAt + 1}),
         Scheduler::runAtOutOfRangeText()},
        {"a cron text that does not read", task(u"a"_s, u"0 9 * *"_s),
         u"A schedule needs 5 fields (minute hour day month weekday), not 4."_s},
        {"a date that never comes", task(u"a"_s, u"0 0 31 2 *"_s), u"This schedule never runs: February has no day 31."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = scheduler->save(c.task);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message, c.error);
        EXPECT_TRUE(scheduler->tasks().isEmpty());
        EXPECT_TRUE(storedArray().isEmpty());
    }
    EXPECT_TRUE(scheduler->save(task(u"a"_s, std::nullopt, Date{Scheduler::latestRunAt})).ok());
}

TEST_F(SchedulerTest, SaveOwnsTheRunRecordAndTheNextFire)
{
    make();
    auto fresh = task(u"a"_s);
    fresh.created = Date{5};
    fresh.lastOutcome = u"succeeded"_s;
    ASSERT_TRUE(scheduler->save(fresh).ok());
    EXPECT_EQ(stored(u"a"_s).created, now()) << "the client's date is ignored";
    EXPECT_EQ(stored(u"a"_s).lastOutcome, u"succeeded"_s) << "a new task keeps what was sent";
    const QDateTime nextHour = QDateTime::fromSecsSinceEpoch((qint64(now().unixSeconds()) / 3600 + 1) * 3600, Qt::UTC);
    EXPECT_EQ(stored(u"a"_s).nextFire, Date::fromDateTime(nextHour));

    auto edited = task(u"a"_s, std::nullopt, in(600));
    edited.name = u"renamed"_s;
    edited.created = Date{7};
    edited.lastOutcome = u"failed"_s;
    edited.lastTurnID = u"T"_s;
    ASSERT_TRUE(scheduler->save(task(u"b"_s)).ok());
    ASSERT_TRUE(scheduler->save(edited).ok());
    ASSERT_EQ(scheduler->tasks().size(), 2);
    EXPECT_EQ(scheduler->tasks()[0].name, u"renamed"_s) << "replaced in place";
    EXPECT_EQ(stored(u"a"_s).created, now());
    EXPECT_EQ(stored(u"a"_s).lastOutcome, u"succeeded"_s);
    EXPECT_FALSE(stored(u"a"_s).lastTurnID);
    EXPECT_EQ(stored(u"a"_s).nextFire, in(600)) << "a one-time task is next due at its date";

    edited.enabled = false;
    ASSERT_TRUE(scheduler->save(edited).ok());
    EXPECT_FALSE(stored(u"a"_s).nextFire) << "a paused task is never due";
    edited.enabled = true;
    ASSERT_TRUE(scheduler->save(edited).ok());
    EXPECT_EQ(stored(u"a"_s).nextFire, in(600));

    // Written as it stands, and read back alike by the next launch.
    const QList<ScheduledTask> before = scheduler->tasks();
    make();
    EXPECT_EQ(scheduler->tasks(), before);
}

TEST_F(SchedulerTest, DeleteRemovesEveryEntryOfTheId)
{
    store({task(u"a"_s), task(u"b"_s), task(u"a"_s)});
    make();
    const auto left = scheduler->deleteTask(u"a"_s);
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 1);
    EXPECT_EQ(storedArray().size(), 1);
    EXPECT_TRUE(scheduler->deleteTask(u"unknown"_s).ok());
}

TEST_F(SchedulerTest, StoredDataThatDoesNotReadIsKept)
{
    auto good = task(u"good"_s);
    settings->setData(Scheduler::storageKey,
                      '[' + *json::encode(good) + R"(,{"name":"no id"},7])");
    settings->sync();
    make();
    // Listed as they are, each under an id of its own that no save can take over.
    ASSERT_EQ(scheduler->tasks().size(), 3);
    EXPECT_EQ(scheduler->tasks()[1].id, u"unreadable-1"_s);
    EXPECT_EQ(scheduler->tasks()[2].lastOutcome, Scheduler::unreadableWord());
    ASSERT_TRUE(scheduler->save(task(u"new"_s)).ok());
    const QJsonArray array = storedArray();
    ASSERT_EQ(array.size(), 4);
    EXPECT_EQ(array[1].toObject(), (QJsonObject{{u"name"_s, u"no id"_s}}));
    EXPECT_EQ(array[2].toInt(), 7);
    EXPECT_EQ(array[3].toObject().value(u"id"_s), u"new"_s);

    // Data that is no list at all is moved aside before anything replaces it.
    settingsPath = dir.filePath(u"other/settings.ini"_s);
    settings = std::make_unique<Settings>(settingsPath);
    settings->setData(Scheduler::storageKey, "not json");
    settings->sync();
    make();
    EXPECT_TRUE(scheduler->tasks().isEmpty());
    ASSERT_TRUE(scheduler->save(task(u"new"_s)).ok());
    EXPECT_EQ(Settings(settingsPath).data(Scheduler::unreadableKey), QByteArray("not json"));
}

// Tasks an earlier version kept in the settings move into the store once, and from then on a
// change writes the one task it changes.
TEST_F(SchedulerTest, TasksKeptInTheSettingsMoveIntoTheStoreAndEachSaveWritesOneTask)
{
    auto first = task(u"a"_s);
    first.lastOutcome = u"succeeded"_s;
    store({first, task(u"b"_s), task(u"c"_s)});
    make();
    ASSERT_EQ(scheduler->tasks().size(), 3);
    EXPECT_FALSE(Settings(settingsPath).contains(Scheduler::storageKey)) << "the settings no longer hold them";
    ASSERT_EQ(storedArray().size(), 3);
    EXPECT_EQ(storedArray()[0].toObject().value(u"lastOutcome"_s), u"succeeded"_s);

    const QString folder = TaskStore::folderBeside(settingsPath);
    auto inode = [&](const char *name) {
        struct stat info {};
        return ::stat(QFile::encodeName(folder + u'/' + QString::fromUtf8(name)).constData(), &info) == 0 ? info.st_ino
                                                                                                        : ino_t(0);
    };
    const ino_t a = inode("0.json");
    const ino_t c = inode("2.json");
    auto edited = task(u"b"_s);
    edited.name = u"renamed"_s;
    ASSERT_TRUE(scheduler->save(edited).ok());
    ASSERT_TRUE(scheduler->save(task(u"d"_s)).ok());
    EXPECT_EQ(inode("0.json"), a);
    EXPECT_EQ(inode("2.json"), c);
    ASSERT_TRUE(scheduler->deleteTask(u"a"_s).ok());
    EXPECT_EQ(inode("0.json"), ino_t(0));
    EXPECT_EQ(inode("2.json"), c);

    // The next start reads the store alone, in the same order.
    const QList<ScheduledTask> before = scheduler->tasks();
    make();
    EXPECT_EQ(scheduler->tasks(), before);
    EXPECT_EQ(scheduler->tasks()[0].name, u"renamed"_s);
    EXPECT_EQ(scheduler->tasks()[2].id, u"d"_s);

    // Settings that still hold a list (a move cut short, or an earlier version run meanwhile)
    // add what the store lacks, after what it holds; a task it holds is not taken twice.
    auto stale = task(u"b"_s);
    stale.name = u"stale"_s;
    QByteArrayList entries{*json::encode(stale), *json::encode(task(u"e"_s))};
    settings->setData(Scheduler::storageKey, '[' + entries.join(',') + ']');
    settings->sync();
    make();
    QStringList ids;
    for (const ScheduledTask &t : scheduler->tasks())
        ids.append(t.id);
    EXPECT_EQ(ids, (QStringList{u"b"_s, u"c"_s, u"d"_s, u"e"_s}));
    EXPECT_EQ(stored(u"b"_s).name, u"renamed"_s);
    EXPECT_EQ(storedArray().size(), 4);
    EXPECT_FALSE(Settings(settingsPath).contains(Scheduler::storageKey));
}

TEST_F(SchedulerTest, SaveRefusesTasksPastTheLimits)
{
    make();
    auto longest = task(u"long"_s);
    longest.prompt = QString(Scheduler::maxPromptLength, u'x');
    ASSERT_TRUE(scheduler->save(longest).ok()) << "the longest prompt is taken";
    auto tooLong = task(u"a"_s);
    tooLong.prompt = QString(8 * 1024 * 1024, u'x');
    auto bigName = task(u"a"_s);
    bigName.name = QString(40000, u'n');
    auto escaped = task(u"a"_s);
    escaped.prompt = QString(Scheduler::maxPromptLength, QChar(1)); // six bytes each once written
    const struct {
        const char *name;
        ScheduledTask task;
        QString error;
    } cases[] = {
        {"an 8 MB prompt", tooLong, u"The scheduled task's prompt is too long: 8,388,608 characters, at most 10,000."_s},
        {"a long name", bigName, u"The scheduled task is too large to keep: 40 KB, at most 32 KB."_s},
        {"a prompt that grows as it is written", escaped,
         u"The scheduled task is too large to keep: 59 KB, at most 32 KB."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = scheduler->save(c.task);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message, c.error);
        EXPECT_EQ(scheduler->tasks().size(), 1);
    }
    // An edit of a stored task is held to the same limit.
    longest.prompt->append(u'x');
    EXPECT_FALSE(scheduler->save(longest).ok());

    QList<ScheduledTask> many;
    for (int i = 0; i < Scheduler::maxTasks; ++i)
        many.append(task(QString::number(i)));
    store(many);
    make();
    ASSERT_EQ(scheduler->tasks().size(), Scheduler::maxTasks);
    const auto refused = scheduler->save(task(u"one more"_s));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              u"This Mac already keeps 1,000 scheduled tasks, the most it takes. Delete one before adding another."_s);
    EXPECT_TRUE(scheduler->save(task(u"7"_s)).ok()) << "a stored task can still be changed";
}

TEST_F(SchedulerTest, ARunCutShortByAQuitIsRecordedAsFailed)
{
    auto interrupted = task(u"a"_s);
    interrupted.lastOutcome = u"running"_s;
    interrupted.lastTurnID = u"T1"_s;
    auto finished = task(u"b"_s);
    finished.lastOutcome = u"succeeded"_s;
    store({interrupted, finished});
    make();
    EXPECT_EQ(stored(u"a"_s).lastOutcome, u"failed"_s);
    EXPECT_EQ(stored(u"a"_s).lastError, Scheduler::interruptedText());
    EXPECT_EQ(stored(u"b"_s).lastOutcome, u"succeeded"_s);
    EXPECT_EQ(storedArray()[0].toObject().value(u"lastOutcome"_s).toString(), u"failed"_s);
}

TEST_F(SchedulerTest, AWriteThatFailsAnswersFailedAndChangesNothing)
{
    // A settings file whose folder is a plain file can never be written, even by root.
    QFile blocker(dir.filePath(u"blocked"_s));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    settingsPath = dir.filePath(u"blocked/settings.ini"_s);
    settings = std::make_unique<Settings>(settingsPath);
    make();
    const auto saved = scheduler->save(task(u"a"_s));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, Scheduler::notStoredText());
    EXPECT_TRUE(scheduler->tasks().isEmpty());
}

TEST_F(SchedulerTest, DueChecksRunLateWithinTheHourAndMissBeyondIt)
{
    const struct {
        const char *name;
        double lateness;
        std::optional<QString> cron;
        QString outcome;
        bool firedAfter; // never due again
    } cases[] = {
        {"due now", 0, u"0 * * * *"_s, u"running"_s, false},
        {"an hour late exactly", 3600, u"0 * * * *"_s, u"running"_s, false},
        {"a moment more", 3600.001, u"0 * * * *"_s, u"missed"_s, false},
        {"a one-time task ten minutes late", 600, std::nullopt, u"running"_s, true},
        {"a one-time task two hours late", 7200, std::nullopt, u"missed"_s, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto due = c.cron ? task(u"a"_s, c.cron) : task(u"a"_s, std::nullopt, in(-c.lateness));
        due.nextFire = in(-c.lateness);
        store({due});
        make();
        scheduler->start();
        const ScheduledTask &after = stored(u"a"_s);
        EXPECT_EQ(after.lastOutcome, c.outcome);
        EXPECT_TRUE(after.isEnabled()) << "only the user pauses a task";
        EXPECT_EQ(after.fired.value_or(false), c.firedAfter);
        if (c.cron) {
            EXPECT_GT(*after.nextFire, now()) << "the schedule moves past now, whatever it skipped";
        } else {
            EXPECT_FALSE(after.nextFire);
        }
        if (c.outcome == u"missed") {
            EXPECT_EQ(after.lastError, Scheduler::unavailableText());
        }
    }
    EXPECT_TRUE(published().contains(u"missed"_s));
}

TEST_F(SchedulerTest, TheLoopSleepsUntilTheNextDueTimeAtMostAMinute)
{
    make();
    scheduler->start();
    const struct {
        double dueIn;
        std::chrono::milliseconds quiet; // still not fired after this
        std::chrono::milliseconds fired; // fired once this much more has passed
    } cases[] = {
        {5, 4999ms, 1ms},
        {0.2, 999ms, 1ms}, // never less than a second
        {90, 89s, 1s},     // a minute, then the rest
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dueIn);
        const QString id = QString::number(i++);
        ASSERT_TRUE(scheduler->save(task(id, std::nullopt, in(c.dueIn))).ok());
        clock.advanceSettling(c.quiet, 1ms * 100);
        EXPECT_FALSE(stored(id).lastOutcome);
        clock.advanceSettling(c.fired, 1ms);
        EXPECT_EQ(stored(id).lastOutcome, u"running"_s);
    }
}

// Due times fall between the clock's milliseconds, and the wall clock may lag the sleep's own
// by a hair: the task still runs at its due time, not a shortest wait after it.
TEST_F(SchedulerTest, ADueTimeBetweenMillisecondsRunsOnTime)
{
    make();
    scheduler->start();
    const struct {
        double dueIn;
        std::chrono::milliseconds lag; // the wall clock behind the sleep's clock at the wake
        std::chrono::milliseconds quiet;
        std::chrono::milliseconds firedBy;
    } cases[] = {
        {5.0004, 0ms, 4999ms, 5001ms},
        {7.9996, 0ms, 7998ms, 8000ms},
        {3.0004, 1ms, 2999ms, 3001ms},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dueIn << " s, lagging " << c.lag.count() << " ms");
        const QString id = u"between"_s + QString::number(i++);
        ASSERT_TRUE(scheduler->save(task(id, std::nullopt, in(c.dueIn))).ok());
        clock.jump(-c.lag);
        clock.advanceSettling(c.quiet, 100ms);
        EXPECT_FALSE(stored(id).lastOutcome);
        clock.advanceSettling(c.firedBy - c.quiet, 1ms);
        EXPECT_EQ(stored(id).lastOutcome, u"running"_s);
        clock.jump(c.lag);
    }
}

TEST_F(SchedulerTest, ATaskThatFallsDueWhileACheckHandlesAnotherFiresWithoutTheIdleMinute)
{
    // Recording the missed task takes long enough (here: 21 s pass on the wall clock while it is
    // stored) for the other task, due 20 s after the start, to fall due meanwhile. Whichever of
    // the two the check meets first, the second runs within the shortest sleep.
    const struct {
        const char *name;
        bool missedFirst;
    } cases[] = {{"the missed task first", true}, {"the due task first", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto missed = task(u"missed"_s, std::nullopt, in(-7200));
        const auto soon = task(u"soon"_s, std::nullopt, in(20));
        auto withNext = [](ScheduledTask t) {
            t.nextFire = t.runAt;
            return t;
        };
        store(c.missedFirst ? QList{withNext(missed), withNext(soon)} : QList{withNext(soon), withNext(missed)});
        make();
        bool slowed = false;
        QObject::connect(scheduler.get(), &Scheduler::changed, scheduler.get(), [&] {
            if (!std::exchange(slowed, true))
                clock.jump(21s);
        });
        scheduler->start();
        ASSERT_EQ(stored(u"missed"_s).lastOutcome, u"missed"_s);
        clock.advanceSettling(1s, 100ms);
        EXPECT_EQ(stored(u"soon"_s).lastOutcome, u"running"_s);
        scheduler.reset();
        clock.runOut([this] { backend->endAll(); });
    }
}

TEST_F(SchedulerTest, AFiredRunGoesThroughTheTurnEngineAndRecordsItsOutcome)
{
    make();
    scheduler->start();
    auto dueSoon = task(u"a"_s, u"* * * * *"_s);
    dueSoon.agent = u"plan"_s;
    ASSERT_TRUE(scheduler->save(dueSoon).ok());
    clock.advanceSettling(61s);
    const ScheduledTask &running = stored(u"a"_s);
    ASSERT_EQ(running.lastOutcome, u"running"_s);
    ASSERT_TRUE(running.lastTurnID);
    EXPECT_EQ(*running.lastTurnID, running.lastTurnID->toUpper());
    EXPECT_TRUE(scheduler->isRunning(u"a"_s));
    ASSERT_EQ(backend->posts.size(), 1);
    EXPECT_EQ(backend->posts[0].second.value(u"agent"_s).toString(), u"plan"_s);

    finishRun();
    const ScheduledTask &done = stored(u"a"_s);
    EXPECT_EQ(done.lastOutcome, u"succeeded"_s);
    EXPECT_EQ(done.lastSessionID, u"ses_new"_s);
    EXPECT_FALSE(done.lastError);
    EXPECT_FALSE(scheduler->isRunning(u"a"_s));
    // A device that resumes the turn later replays it.
    const LiveTurns::Run *run = turns.run(*done.lastTurnID);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->done());
    EXPECT_EQ(run->directory(), existingProject());
    EXPECT_EQ(storedArray()[0].toObject().value(u"lastOutcome"_s).toString(), u"succeeded"_s);

    // A lasting failure is recorded with its text.
    backend->model = std::optional<OpenCodeModelRef>();
    scheduler->runNow(u"a"_s);
    settle();
    EXPECT_EQ(stored(u"a"_s).lastOutcome, u"failed"_s);
    EXPECT_EQ(stored(u"a"_s).lastError, u"No model is configured in OpenCode on your Mac."_s);
}

TEST_F(SchedulerTest, RunNowFiresOnceAndLeavesTheScheduleAlone)
{
    make();
    auto paused = task(u"a"_s, std::nullopt, in(3600));
    paused.enabled = false;
    ASSERT_TRUE(scheduler->save(paused).ok());
    auto later = task(u"b"_s, std::nullopt, in(3600));
    ASSERT_TRUE(scheduler->save(later).ok());

    scheduler->runNow(u"a"_s);
    scheduler->runNow(u"a"_s);
    EXPECT_EQ(turns.count(), 1) << "a run in flight is not started twice";
    EXPECT_FALSE(stored(u"a"_s).isEnabled());
    scheduler->runNow(u"b"_s);
    EXPECT_EQ(stored(u"b"_s).nextFire, in(3600)) << "a one-time task still fires at its date";
    EXPECT_TRUE(stored(u"b"_s).isEnabled());
    scheduler->runNow(u"unknown"_s);
    EXPECT_EQ(turns.count(), 2);
}

TEST_F(SchedulerTest, RunsInFlightOutliveMissesEditsAndDeletes)
{
    make();
    scheduler->start();
    ASSERT_TRUE(scheduler->save(task(u"a"_s, u"* * * * *"_s)).ok());
    clock.advanceSettling(61s);
    ASSERT_EQ(stored(u"a"_s).lastOutcome, u"running"_s);

    // Due again while the first run goes on: recorded as missed, the run undisturbed.
    clock.advanceSettling(60s);
    EXPECT_EQ(stored(u"a"_s).lastOutcome, u"missed"_s);
    EXPECT_EQ(stored(u"a"_s).lastError, Scheduler::previousRunText());
    EXPECT_EQ(turns.count(), 1);

    // An edit keeps the turn id, so the outcome still lands on the edited task.
    auto edited = task(u"a"_s, u"0 0 1 1 *"_s);
    edited.name = u"yearly"_s;
    ASSERT_TRUE(scheduler->save(edited).ok());
    finishRun();
    EXPECT_EQ(stored(u"a"_s).lastOutcome, u"succeeded"_s);
    EXPECT_EQ(stored(u"a"_s).name, u"yearly"_s);

    // Deleted while it runs: it completes and writes nothing for the task.
    scheduler->runNow(u"a"_s);
    const QString lastTurn = *stored(u"a"_s).lastTurnID;
    ASSERT_TRUE(scheduler->deleteTask(u"a"_s).ok());
    finishRun();
    EXPECT_TRUE(turns.run(lastTurn)->done());
    EXPECT_FALSE(scheduler->isRunning(u"a"_s));
    EXPECT_TRUE(scheduler->tasks().isEmpty());
    EXPECT_TRUE(storedArray().isEmpty());
}

// A try that failed with a passing error (a provider's 429) waits for its next try; what the
// user does to the task meanwhile decides whether that try is made. Twelve minutes cover every
// wait of a run (30, 120 and 480 s).
TEST_F(SchedulerTest, ATaskDeletedPausedOrChangedIsNotTriedAgain)
{
    const struct {
        const char *name;
        std::function<void(Scheduler &)> act;
        int prompts;                        // sent to OpenCode within the twelve minutes
        std::optional<QString> outcome;     // recorded on the task, when it is still there
        std::optional<QString> error;
    } cases[] = {
        {"deleted", [](Scheduler &s) { ASSERT_TRUE(s.deleteTask(u"a"_s).ok()); }, 1, std::nullopt, std::nullopt},
        {"paused",
         [](Scheduler &s) {
             auto paused = task(u"a"_s, u"0 0 1 1 *"_s);
             paused.enabled = false;
             ASSERT_TRUE(s.save(paused).ok());
         },
         1, u"failed"_s, Scheduler::pausedText()},
        {"given another prompt",
         [](Scheduler &s) {
             auto edited = task(u"a"_s, u"0 0 1 1 *"_s);
             edited.prompt = u"Something else"_s;
             ASSERT_TRUE(s.save(edited).ok());
         },
         1, u"failed"_s, Scheduler::changedText()},
        {"only renamed: the same prompt is tried again",
         [](Scheduler &s) {
             auto renamed = task(u"a"_s, u"0 0 1 1 *"_s);
             renamed.name = u"yearly"_s;
             ASSERT_TRUE(s.save(renamed).ok());
         },
         4, u"failed"_s, u"flaky"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<ScriptedBackend>();
        backend->postError = AdapterError::transport(QNetworkReply::TemporaryNetworkFailureError, u"flaky"_s);
        settings = std::make_unique<Settings>(dir.filePath(QString::fromUtf8(c.name) + u".ini"));
        make();
        ASSERT_TRUE(scheduler->save(task(u"a"_s, u"0 0 1 1 *"_s)).ok());
        scheduler->runNow(u"a"_s);
        settle();
        const QString turn = *stored(u"a"_s).lastTurnID;
        // The pump notices the failed post at the next event of the stream.
        auto heartbeat = [this] {
            if (backend->stream())
                backend->stream()->push(ev(u"server.heartbeat"_s));
            settle();
        };
        heartbeat();
        ASSERT_EQ(backend->posts.size(), 1);
        c.act(*scheduler);
        for (int minute = 0; minute < 12; ++minute) {
            clock.advanceSettling(1min);
            heartbeat();
        }
        EXPECT_EQ(backend->posts.size(), c.prompts);
        EXPECT_FALSE(scheduler->isRunning(u"a"_s));
        const LiveTurns::Run *run = turns.run(turn);
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->done()) << "the live turn still ends";
        EXPECT_EQ(kinds(run->replay()).count(u"done"_s), 1);
        if (c.outcome) {
            EXPECT_EQ(stored(u"a"_s).lastOutcome, c.outcome);
            EXPECT_EQ(stored(u"a"_s).lastError, c.error);
        } else {
            EXPECT_TRUE(scheduler->tasks().isEmpty());
        }
        scheduler.reset();
        clock.runOut([this] { backend->endAll(); });
    }
}

// The prompts OpenCode got, in order.
QStringList promptTexts(const ScriptedBackend &backend)
{
    QStringList texts;
    for (const auto &[path, body] : backend.posts)
        texts.append(body.value(u"parts"_s).toArray().at(0).toObject().value(u"text"_s).toString());
    return texts;
}

// Ends every run in flight: each turn follows a stream of its own.
void endRuns(ScriptedBackend &backend)
{
    for (const auto &weak : backend.streams) {
        if (const auto stream = weak.lock())
            stream->push(ev(u"session.idle"_s, obj({{u"sessionID"_s, u"ses_new"_s}})));
    }
    settle();
}

// Past the runs that may go at once, the tasks due wait their turn in the order they fell due,
// and say so; each minute that passes meanwhile is the waiting run's, not a miss.
TEST_F(SchedulerTest, RunsPastTheLimitWaitTheirTurnInOrder)
{
    make();
    scheduler->start();
    const int count = Scheduler::maxRunsAtOnce + 4;
    for (int i = 0; i < count; ++i) {
        auto each = task(u"t%1"_s.arg(i), u"* * * * *"_s);
        each.prompt = u"Prompt %1"_s.arg(i);
        ASSERT_TRUE(scheduler->save(each).ok());
    }
    clock.advanceSettling(61s);
    ASSERT_EQ(backend->posts.size(), Scheduler::maxRunsAtOnce);
    for (int i = Scheduler::maxRunsAtOnce; i < count; ++i) {
        const ScheduledTask &waiting = stored(u"t%1"_s.arg(i));
        EXPECT_TRUE(scheduler->isQueued(waiting.id));
        EXPECT_EQ(waiting.lastOutcome, Scheduler::queuedWord());
        EXPECT_EQ(waiting.lastError, u"Waiting for its turn: at most 4 scheduled runs go at once."_s);
    }
    EXPECT_EQ(storedArray()[count - 1].toObject().value(u"lastOutcome"_s).toString(), u"queued"_s);

    // A minute on: the runs in flight miss their due time, the waiting ones do not.
    clock.advanceSettling(60s);
    const QString first = u"t%1"_s.arg(Scheduler::maxRunsAtOnce);
    EXPECT_EQ(stored(u"t0"_s).lastError, Scheduler::previousRunText());
    EXPECT_EQ(stored(first).lastOutcome, Scheduler::queuedWord());
    EXPECT_GT(*stored(first).nextFire, now());

    // What the user does meanwhile: the first waiting run gets another prompt and runs it; the
    // second is paused and the third deleted, and neither runs; runNow on a waiting task adds
    // no second run of it.
    auto edited = task(first, u"* * * * *"_s);
    edited.prompt = u"Edited"_s;
    ASSERT_TRUE(scheduler->save(edited).ok());
    auto paused = task(u"t%1"_s.arg(Scheduler::maxRunsAtOnce + 1), u"* * * * *"_s);
    paused.enabled = false;
    ASSERT_TRUE(scheduler->save(paused).ok());
    EXPECT_EQ(stored(paused.id).lastOutcome, u"missed"_s);
    EXPECT_EQ(stored(paused.id).lastError, Scheduler::pausedWhileQueuedText());
    ASSERT_TRUE(scheduler->deleteTask(u"t%1"_s.arg(Scheduler::maxRunsAtOnce + 2)).ok());
    scheduler->runNow(u"t%1"_s.arg(Scheduler::maxRunsAtOnce + 3));

    endRuns(*backend);
    QStringList expected;
    for (int i = 0; i < Scheduler::maxRunsAtOnce; ++i)
        expected.append(u"Prompt %1"_s.arg(i));
    expected += QStringList{u"Edited"_s, u"Prompt %1"_s.arg(Scheduler::maxRunsAtOnce + 3)};
    EXPECT_EQ(promptTexts(*backend), expected);
    EXPECT_EQ(stored(first).lastOutcome, u"running"_s);
    EXPECT_FALSE(scheduler->isQueued(paused.id));
    EXPECT_FALSE(scheduler->isRunning(paused.id));
}

// A run in flight that no link asked for takes its turn through the queue too; one that waited
// longer than the grace is missed rather than run an hour late; one waiting when the program
// quit never ran.
// Runs that one check finds due start, and wait their turn, in the order they fell due, not in
// the order of the list.
TEST_F(SchedulerTest, RunsDueTogetherGoInTheOrderTheyFellDue)
{
    const int count = Scheduler::maxRunsAtOnce + 2;
    QList<ScheduledTask> tasks;
    for (int i = 0; i < count; ++i) {
        auto each = task(u"t%1"_s.arg(i), u"*/5 * * * *"_s);
        each.prompt = u"Prompt %1"_s.arg(i);
        each.nextFire = in(-60.0 * (i + 1)); // the last in the list fell due first
        tasks.append(each);
    }
    store(tasks);
    make();
    scheduler->start();
    settle();
    EXPECT_EQ(promptTexts(*backend), (QStringList{u"Prompt 5"_s, u"Prompt 4"_s, u"Prompt 3"_s, u"Prompt 2"_s}));
    endRuns(*backend);
    EXPECT_EQ(promptTexts(*backend).mid(4), (QStringList{u"Prompt 1"_s, u"Prompt 0"_s}));
}

TEST_F(SchedulerTest, AWaitingRunIsMissedAfterTheGraceOrAQuit)
{
    make();
    scheduler->start();
    for (int i = 0; i < Scheduler::maxRunsAtOnce; ++i)
        ASSERT_TRUE(scheduler->save(task(u"t%1"_s.arg(i), u"* * * * *"_s)).ok());
    ASSERT_TRUE(scheduler->save(task(u"late"_s, u"0 0 1 1 *"_s)).ok());
    clock.advanceSettling(61s);
    scheduler->runNow(u"late"_s);
    ASSERT_TRUE(scheduler->isQueued(u"late"_s));
    // The wall clock alone moves on (the runs in flight would stall over an hour of sleeps).
    clock.jump(61min);
    endRuns(*backend);
    EXPECT_EQ(stored(u"late"_s).lastOutcome, u"missed"_s);
    EXPECT_EQ(stored(u"late"_s).lastError, Scheduler::waitedTooLongText());
    EXPECT_EQ(backend->posts.size(), Scheduler::maxRunsAtOnce);

    auto waiting = task(u"w"_s);
    waiting.lastOutcome = Scheduler::queuedWord();
    waiting.lastError = Scheduler::queuedText();
    store({waiting});
    make();
    EXPECT_EQ(stored(u"w"_s).lastOutcome, u"missed"_s);
    EXPECT_EQ(stored(u"w"_s).lastError, Scheduler::quitWhileQueuedText());
    EXPECT_EQ(storedArray()[0].toObject().value(u"lastOutcome"_s).toString(), u"missed"_s);
}

TEST_F(SchedulerTest, AWakeCatchesUpOnWhatTheSleepSkipped)
{
    make();
    scheduler->start();
    scheduler->start(); // follows wakes once
    ASSERT_TRUE(scheduler->save(task(u"hourly"_s, u"0 * * * *"_s)).ok());
    const Date firstDue = *stored(u"hourly"_s).nextFire;

    // Three hours pass while the machine is suspended: no sleep ends meanwhile.
    clock.jump(3h);
    reading.boottime += 3h;
    reading.wall += 3h;
    timers.advance(WakeWatch::period);
    settle();
    const ScheduledTask &after = stored(u"hourly"_s);
    EXPECT_EQ(after.lastOutcome, u"missed"_s);
    EXPECT_EQ(after.lastError, Scheduler::unavailableText());
    EXPECT_GT(*after.nextFire, now());
    EXPECT_GT(*after.nextFire, firstDue);
    EXPECT_EQ(published().count(u"missed"_s), 1);
}

TEST(WakeWatch, NoticesSuspendsAndClockJumps)
{
    using Reading = WakeWatch::Reading;
    const Reading start{1000s, 50s, 60s};
    const struct {
        const char *name;
        Reading next;
        bool woke;
    } cases[] = {
        {"time passed alike everywhere", {1005s, 55s, 65s}, false},
        {"a little drift", {1006s, 55s, 65s}, false},
        {"the machine was suspended", {1605s, 55s, 665s}, true},
        {"the wall clock was set forward", {1605s, 55s, 65s}, true},
        {"the wall clock was set back", {900s, 55s, 65s}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WakeWatch::judge(start, c.next), c.woke);
    }

    ManualTimers timers;
    Reading now = start;
    WakeWatch watch(timers, [&] { return now; });
    int woke = 0;
    QObject::connect(&watch, &WakeWatch::woke, [&] { ++woke; });
    watch.start();
    watch.start();
    now = {1005s, 55s, 65s};
    timers.advance(WakeWatch::period);
    EXPECT_EQ(woke, 0);
    now = {2000s, 60s, 1000s};
    timers.advance(WakeWatch::period);
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(timers.pendingCount(), 1) << "one look pending, however often it was started";
}

} // namespace
} // namespace kestrel
