// A scheduled prompt against the pinned OpenCode release: saved by a phone, due on a clock the
// test moves, run by the scheduler through the turn engine, followed by phones while it runs,
// and its outcome stored.
#include "host/schedule/scheduler.h"
#include "host/schedule/taskstore.h"
#include "host/schedule/wakewatch.h"
#include "host/server/serverenvironment.h"
#include "host/turns/adapterturnbackend.h"
#include "support/settle.h"
#include "host/turns/recordingsink.h"
#include "kit/pairing/attention.h"
#include "support/manualtimers.h"
#include "support/realopencodefixture.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel::test {
namespace {

class RealOpenCodeSchedule : public RealOpenCodeFixture {
protected:
    ManualTimers clock;
    RecordingCloud cloud;
    Attention attention{cloud};
    // The scheduled turn lives here, on the test's clock, and phones resume it from here.
    LiveTurns scheduledTurns{attention, clock};
    ManualTimers timers;
    WakeWatch wake{timers, [] { return WakeWatch::Reading{}; }};
    std::unique_ptr<Scheduler> scheduler;

    void SetUp() override
    {
        env->turns = &scheduledTurns;
        RealOpenCodeFixture::SetUp();
        if (!ready())
            return;
        // As the app wires it: OpenCode asked for at every try, each folder it names checked
        // against the project roots as the server's requests are.
        TurnBackendProvider backends = [mcp = env->mcp, server = std::weak_ptr<ServerEnvironment>(env)]()
            -> std::shared_ptr<TurnBackend> {
            const auto held = server.lock();
            const auto adapter = held ? held->openCode() : std::nullopt;
            if (!adapter)
                return nullptr;
            return std::make_shared<AdapterTurnBackend>(*adapter, nullptr, mcp);
        };
        scheduler = std::make_unique<Scheduler>(
            std::move(backends), SchedulerOptions{&settings, &scheduledTurns, &clock, &attention, &wake,
                                                  [] { return QTimeZone(QByteArrayLiteral("UTC")); }});
        env->scheduler = scheduler.get();
        scheduler->start();
    }

    ~RealOpenCodeSchedule() override
    {
        // The server stopped in TearDown. The scheduler's loop sleeps on the clock: it wakes from
        // its cancelled sleep and ends while the clock is still here.
        scheduler.reset();
        settle();
    }

    Date now() const
    {
        return Date::fromUnixMilliseconds(
            double(std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count()));
    }

    // The task as the phone reads it back over the wire.
    std::optional<ScheduledTask> listed(const QString &id)
    {
        const QList<Wire::Event> events = answer(*run(key, u"Phone"_s, Wire::Request(Wire::RequestKind::scheduleList)));
        if (events.isEmpty() || !events[0].tasks)
            return std::nullopt;
        for (const ScheduledTask &task : *events[0].tasks) {
            if (task.id == id)
                return task;
        }
        return std::nullopt;
    }
};

TEST_F(RealOpenCodeSchedule, ADueTaskRunsOneRealTurnThatPhonesFollowAndRecordsSuccess)
{
    // A prompt that makes the model ask for bash: the turn waits for an answer, so the phones
    // join it while it runs.
    const QString project = heldProject(u"scheduled"_s);
    Wire::Request save(Wire::RequestKind::scheduleSave);
    ScheduledTask task;
    task.id = u"nightly"_s;
    task.project = project;
    task.prompt = u"Please run bash"_s;
    task.runAt = Date{now().sinceReference + 60};
    save.task = task;
    ASSERT_EQ(answerKinds(*run(key, u"Phone"_s, save)), list("schedules,done"));

    clock.advanceSettling(59s);
    EXPECT_FALSE(scheduler->isRunning(u"nightly"_s)) << "not due yet";
    const int before = opencode->stub.requestCount();
    clock.advanceSettling(2s);
    const auto running = listed(u"nightly"_s);
    ASSERT_TRUE(running);
    ASSERT_EQ(running->lastOutcome, u"running"_s);
    ASSERT_TRUE(running->lastTurnID);

    // One phone resumes the turn from its start: the new session, then the question.
    Wire::Request resume(Wire::RequestKind::resume);
    resume.turn = running->lastTurnID;
    WireTestClient *follower = connect(key, u"Phone"_s, resume);
    const auto permission = waitForPermission(*follower, 60s);
    ASSERT_TRUE(permission.has_value()) << follower->kinds().join(u' ').toStdString();
    EXPECT_EQ(permission->permission, u"bash"_s);
    const QList<Wire::Event> early = answer(*follower);
    ASSERT_FALSE(early.isEmpty());
    ASSERT_TRUE(early.first().is(Wire::EventKind::status)) << follower->kinds().join(u' ').toStdString();
    ASSERT_TRUE(early.first().session);
    const QString session = *early.first().session;

    // Another watches the session itself, as a phone that opened it would.
    Wire::Request watch(Wire::RequestKind::watch);
    watch.project = project;
    watch.session = session;
    WireTestClient *watcher = connect(key, u"Phone"_s, watch);
    // Its first word, the session's background jobs, comes once it follows the session's events.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return answerKinds(*watcher).contains(u"background"_s); }, 10s))
        << watcher->kinds().join(u' ').toStdString();

    Wire::Request reply(Wire::RequestKind::permission);
    reply.permissionID = permission->id;
    reply.project = project;
    reply.reply = u"once"_s;
    EXPECT_EQ(answerKinds(*run(key, u"Phone"_s, reply)), list("done"));

    ASSERT_TRUE(follower->waitFinished(60s)) << follower->kinds().join(u' ').toStdString();
    const QList<Wire::Event> events = answer(*follower);
    const QStringList kinds = answerKinds(*follower);
    EXPECT_FALSE(kinds.contains(u"failed"_s)) << kinds.join(u' ').toStdString();
    EXPECT_EQ(kinds.mid(kinds.size() - 2), list("idle,done")) << kinds.join(u' ').toStdString();
    EXPECT_EQ(answerText(events), QString::fromLatin1(ModelStub::answer));
    EXPECT_GT(opencode->stub.requestCount(), before) << "the model was asked";

    // The watcher saw the same turn go on in the session: the command, the answer, the end.
    const auto sawAnswer = [&] {
        const QList<Wire::Event> seen = answer(*watcher);
        return answerText(seen) == QString::fromLatin1(ModelStub::answer) &&
               std::any_of(seen.begin(), seen.end(), [](const Wire::Event &e) { return e.is(Wire::EventKind::idle); });
    };
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil(sawAnswer, 30s)) << watcher->kinds().join(u' ').toStdString();
    const QList<Wire::Event> watched = answer(*watcher);
    EXPECT_TRUE(std::any_of(watched.begin(), watched.end(), [](const Wire::Event &e) {
        return e.is(Wire::EventKind::part) && e.part && e.part->tool == u"bash" && e.part->status == u"completed";
    })) << watcher->kinds().join(u' ').toStdString();
    EXPECT_TRUE(std::all_of(watched.begin(), watched.end(), [&](const Wire::Event &e) {
        return !e.session || *e.session == session;
    }));

    // Success is recorded on the task, stored, and told to the phone.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !scheduler->isRunning(u"nightly"_s); }, 10s));
    const auto done = listed(u"nightly"_s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->lastOutcome, u"succeeded"_s);
    EXPECT_FALSE(done->lastError);
    EXPECT_EQ(done->lastSessionID, session);
    EXPECT_EQ(done->lastTurnID, running->lastTurnID);
    EXPECT_FALSE(done->nextFire) << "a one-time task is not due again";
    scheduler->waitUntilStored();
    const QList<TaskStore::Entry> stored = TaskStore(TaskStore::folderBeside(settings.filePath())).read();
    ASSERT_EQ(stored.size(), 1);
    const QJsonObject record = QJsonDocument::fromJson(stored[0].bytes).object();
    EXPECT_EQ(record[u"lastOutcome"_s].toString(), u"succeeded"_s);
    EXPECT_EQ(record[u"lastSessionID"_s].toString(), session);
}

// A task saved for a project whose folder is replaced by a link to another folder before it is
// due: the run fails with the clear refusal and no model is asked there.
TEST_F(RealOpenCodeSchedule, ADueTaskInAReplacedProjectRunsNothingAndRecordsWhy)
{
    const QString project = opencode->newProject(u"scheduled-replaced"_s);
    const QString outside = opencode->newProject(u"scheduled-outside"_s);
    Wire::Request add(Wire::RequestKind::projectAdd);
    add.project = project;
    ASSERT_EQ(answerKinds(*run(key, u"Phone"_s, add)), list("projects,done"));
    Wire::Request save(Wire::RequestKind::scheduleSave);
    ScheduledTask task;
    task.id = u"replaced"_s;
    task.project = project;
    task.prompt = u"Say hello"_s;
    task.runAt = Date{now().sinceReference + 60};
    save.task = task;
    ASSERT_EQ(answerKinds(*run(key, u"Phone"_s, save)), list("schedules,done"));

    const QString away = project + u".away"_s;
    ASSERT_EQ(::rename(QFile::encodeName(project).constData(), QFile::encodeName(away).constData()), 0);
    ASSERT_TRUE(QFile::link(outside, project));
    const int before = opencode->stub.requestCount();
    clock.advanceSettling(61s);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
        [&] {
            const auto now = listed(u"replaced"_s);
            return now && now->lastOutcome && *now->lastOutcome != u"running"_s;
        },
        30s));
    const auto done = listed(u"replaced"_s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->lastOutcome, u"failed"_s);
    EXPECT_EQ(done->lastError, project + u" is no longer the folder that was added to this Mac's projects: it was "
                                         u"moved, or another folder took its place. If the folder there now is the "
                                         u"project, remove the project and add it again."_s);
    EXPECT_EQ(opencode->stub.requestCount(), before) << "a model was asked in the other folder";
    QFile::remove(project);
    ::rename(QFile::encodeName(away).constData(), QFile::encodeName(project).constData());
}

} // namespace
} // namespace kestrel::test
