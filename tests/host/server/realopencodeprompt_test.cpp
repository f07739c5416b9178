// Prompts as a device sends them: over the loopback wire to the server, through the turn engine
// to the pinned OpenCode release, answered by the model stub.
#include "host/files/projectfiles_support.h"
#include "host/opencode/eventstreamhub.h"
#include "host/turns/adapterturnbackend.h"
#include "kit/rules/permissionconfig.h"
#include "support/await.h"
#include "support/realopencodefixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::FakeOpenCodeServer;
using test::ModelStub;
using test::WireTestClient;

class RealOpenCodePrompt : public test::RealOpenCodeFixture {
protected:
    static bool write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    // A working copy of one committed file whose own configuration names a clean filter that
    // leaves a line in `mark` each time it runs, with that file changed since: a status there
    // runs the filter.
    static bool makeMarkingRepository(const QString &folder, const QString &mark)
    {
        QDir().mkpath(folder);
        if (!write(folder + u"/a.txt"_s, "theirs\n"))
            return false;
        test::runGit({u"init"_s, u"-q"_s}, folder);
        test::runGit({u"add"_s, u"a.txt"_s}, folder);
        test::runGit({u"commit"_s, u"-qm"_s, u"one"_s}, folder);
        if (!write(folder + u"/.gitattributes"_s, "* filter=mark\n"))
            return false;
        test::runGit({u"config"_s, u"filter.mark.clean"_s, u"echo ran >> '"_s + mark + u"'; cat"_s}, folder);
        return write(folder + u"/a.txt"_s, "theirs, changed\n");
    }

    // Waits for the turn's "done"; a turn that ended then lets go of OpenCode's event stream
    // (whose connection is kept a while for the next turn).
    static void waitForEnd(WireTestClient &client)
    {
        ASSERT_TRUE(client.waitFinished(45s)) << client.kinds().join(u' ').toStdString();
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil([] { return EventStreamHub::shared().subscriptionCount() == 0; }, 5s))
            << "an event subscription is still open";
    }

    // A prompt and the changes named at `folder`, each answered with `refused` alone.
    void expectRefused(const QString &turn, const QString &folder, const QList<Wire::Event> &refused)
    {
        Wire::Request prompt(Wire::RequestKind::prompt);
        prompt.turn = turn;
        prompt.project = folder;
        prompt.text = u"Say hello"_s;
        WireTestClient *client = connect(key, u"Phone"_s, prompt);
        ASSERT_TRUE(client->waitFinished(45s));
        EXPECT_EQ(answer(*client), refused);
        Wire::Request changes(Wire::RequestKind::changes);
        changes.project = folder;
        EXPECT_EQ(answer(*run(key, u"Phone"_s, changes)), refused);
    }
};

TEST_F(RealOpenCodePrompt, StreamsTheAnswerAndEndsIdleAndDone)
{
    WireTestClient *client = prompt(u"answer"_s, u"Say hello"_s);
    ASSERT_NO_FATAL_FAILURE(waitForEnd(*client));
    const QList<Wire::Event> events = answer(*client);
    const QStringList kinds = answerKinds(*client);
    ASSERT_GE(kinds.size(), 3) << kinds.join(u' ').toStdString();
    EXPECT_EQ(kinds.first(), u"status"_s);
    EXPECT_TRUE(events.first().session.has_value());
    EXPECT_EQ(kinds.mid(kinds.size() - 2), (QStringList{u"idle"_s, u"done"_s})) << kinds.join(u' ').toStdString();
    EXPECT_FALSE(kinds.contains(u"failed"_s)) << kinds.join(u' ').toStdString();
    EXPECT_FALSE(kinds.contains(u"permission"_s));
    EXPECT_EQ(answerText(events), QString::fromLatin1(ModelStub::answer));
}

// A provider set only in the project's own opencode.json is where OpenCode's merge of the folder's
// configuration has it, and so where a turn's failure finds it: one on this computer that does
// not answer is named with its address, not blamed on the internet.
TEST_F(RealOpenCodePrompt, AProjectsOwnLocalProviderIsFoundWhereOpenCodeMergedIt)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString baseURL = QStringLiteral("http://127.0.0.1:%1/v1").arg(closed.serverPort());
    closed.close();
    const QString project = opencode->newProject(u"own-provider"_s);
    const QJsonObject config{
        {u"provider"_s,
         QJsonObject{{u"bench"_s, QJsonObject{{u"npm"_s, u"@ai-sdk/openai-compatible"_s},
                                              {u"name"_s, u"Bench box"_s},
                                              {u"options"_s, QJsonObject{{u"baseURL"_s, baseURL}}},
                                              {u"models"_s, QJsonObject{{u"box-model"_s, QJsonObject{}}}}}}}}};
    QFile file(project + u"/opencode.json"_s);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(config).toJson());
    file.close();

    AdapterTurnBackend backend(*opencode->adapter(), nullptr, &mcp);
    const QJsonObject merged = test::await(backend.folderConfig(project));
    const auto place = OpenCodeAdapter::providerPlace(merged, u"bench"_s);
    ASSERT_TRUE(place.has_value()) << QJsonDocument(merged).toJson().toStdString();
    EXPECT_EQ(place->address, baseURL);
    EXPECT_TRUE(OpenCodeAdapter::providerPlace(merged, u"stub"_s).has_value()) << "the global file is merged in";
    EXPECT_FALSE(OpenCodeAdapter::providerPlace(backend.agentConfig(), u"bench"_s).has_value());

    const QJsonObject refused{
        {u"error"_s, QJsonObject{{u"name"_s, u"UnknownError"_s},
                                 {u"data"_s, QJsonObject{{u"message"_s, u"Unable to connect. Is the computer able to "
                                                                        u"access the url?"_s}}}}}};
    const QString text = backend.failureMessage(refused, place).text;
    EXPECT_TRUE(text.startsWith(u"OpenCode couldn't reach its model provider Bench box (bench) at "_s + baseURL +
                                u": nothing is answering there."_s))
        << text.toStdString();
}

// Turns one after another in a project start on the event connection the last turn left open: a
// new session's, and an existing session's whose last turn ended on its idle, since nothing of
// theirs can wait there. Each hears only its own answer.
TEST_F(RealOpenCodePrompt, TurnsInARowStartOnTheKeptStreamWhereNothingOfTheirsCanWaitThere)
{
    WireTestClient *first = prompt(u"kept"_s, u"Say hello"_s);
    ASSERT_NO_FATAL_FAILURE(waitForEnd(*first));
    QList<Wire::Event> seen = answer(*first);
    ASSERT_FALSE(seen.isEmpty());
    const QString session = seen.first().session.value_or(QString());
    ASSERT_FALSE(session.isEmpty());

    const struct {
        const char *name;
        std::optional<QString> session;
        quint64 opens;
    } turns[] = {{"a new session", std::nullopt, 0}, {"the first session again", session, 0}};
    const int before = opencode->stub.requestCount();
    for (const auto &t : turns) {
        SCOPED_TRACE(t.name);
        const quint64 opened = EventStreamHub::shared().openedCount();
        Wire::Request request(Wire::RequestKind::prompt);
        request.turn = u"kept-"_s + QString::fromLatin1(t.name);
        request.project = opencode->newProject(u"kept"_s);
        request.session = t.session;
        request.text = u"And again"_s;
        WireTestClient *next = connect(key, u"Phone"_s, request);
        ASSERT_NO_FATAL_FAILURE(waitForEnd(*next));
        EXPECT_EQ(EventStreamHub::shared().openedCount(), opened + t.opens);
        const QList<Wire::Event> events = answer(*next);
        const QStringList kinds = answerKinds(*next);
        EXPECT_FALSE(kinds.contains(u"failed"_s)) << kinds.join(u' ').toStdString();
        EXPECT_EQ(kinds.mid(kinds.size() - 2), (QStringList{u"idle"_s, u"done"_s})) << kinds.join(u' ').toStdString();
        EXPECT_EQ(answerText(events), QString::fromLatin1(ModelStub::answer));
        // None of the earlier turns' parts comes again.
        QSet<QString> earlier;
        for (const Wire::Event &e : seen) {
            if (e.is(Wire::EventKind::part) && e.part && e.part->id)
                earlier.insert(*e.part->id);
        }
        for (const Wire::Event &e : events) {
            if (e.is(Wire::EventKind::part) && e.part && e.part->id) {
                EXPECT_FALSE(earlier.contains(*e.part->id)) << e.part->id->toStdString();
            }
        }
        seen += events;
    }
    EXPECT_GT(opencode->stub.requestCount(), before) << "the model answered the later turns";
}

// The user's own opencode.json says "bash": "ask". A command remembered for a project must add to
// that, never replace it: OpenCode lets the project's table for a kind stand in for a bare action.
TEST_F(RealOpenCodePrompt, ACommandRememberedForAProjectLeavesItsOtherCommandsAsking)
{
    const QString project = heldProject(u"remembered"_s);
    const auto ask = [&](const QString &text) {
        Wire::Request request(Wire::RequestKind::prompt);
        request.turn = u"remembered-"_s + QString::number(qHash(text));
        request.project = project;
        request.text = text;
        return connect(key, u"Phone"_s, request);
    };
    const auto decide = [&](const PermissionRequest &permission, const QString &word, std::optional<PermissionGrant> grant) {
        Wire::Request reply(Wire::RequestKind::permission);
        reply.permissionID = permission.id;
        reply.project = project;
        reply.reply = word;
        reply.grant = std::move(grant);
        EXPECT_EQ(answerKinds(*run(key, u"Phone"_s, reply)), QStringList{u"done"_s});
    };

    WireTestClient *first = ask(u"Please run bash"_s);
    const auto asked = waitForPermission(*first, 45s);
    ASSERT_TRUE(asked.has_value()) << first->kinds().join(u' ').toStdString();
    ASSERT_TRUE(asked->scopes && !asked->scopes->isEmpty());
    const QStringList remembered = asked->scopes->first().patterns;
    decide(*asked, u"always"_s, PermissionGrant{u"bash"_s, remembered, true});
    ASSERT_NO_FATAL_FAILURE(waitForEnd(*first));

    QFile file(PermissionConfig::path(project));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject bash = QJsonDocument::fromJson(file.readAll()).object()[u"permission"_s][u"bash"_s].toObject();
    EXPECT_EQ(bash.value(remembered.first()), u"allow"_s);
    EXPECT_EQ(bash.value(u"*"_s), u"ask"_s) << "what the user's own file gave every command";

    // OpenCode reads a project's file when it opens the folder: after the restart the app offers.
    ASSERT_TRUE(opencode->restart()) << opencode->stateText().toStdString();
    WireTestClient *again = ask(u"Please run bash"_s);
    ASSERT_NO_FATAL_FAILURE(waitForEnd(*again));
    const QList<Wire::Event> ran = answer(*again);
    EXPECT_TRUE(std::any_of(ran.begin(), ran.end(), [](const Wire::Event &e) {
        return e.is(Wire::EventKind::part) && e.part && e.part->tool == u"bash" && e.part->status == u"completed";
    })) << "the remembered command runs without an answer; " << answerKinds(*again).join(u' ').toStdString();
    WireTestClient *other = ask(
        ModelStub::callTool(u"bash"_s, QJsonObject{{u"command"_s, u"true"_s}, {u"description"_s, u"Does nothing"_s}}));
    const auto permission = waitForPermission(*other, 45s);
    ASSERT_TRUE(permission.has_value()) << "another command ran unasked; remembered "
                                        << remembered.join(u", "_s).toStdString();
    EXPECT_EQ(permission->patterns, QStringList{u"true"_s});
    decide(*permission, u"reject"_s, std::nullopt);
    ASSERT_NO_FATAL_FAILURE(waitForEnd(*other));
}

TEST_F(RealOpenCodePrompt, BashAsksAndTheTurnCompletesOnceAnsweredOverTheWire)
{
    const int before = opencode->stub.requestCount();
    WireTestClient *client = prompt(u"bash"_s, u"Please run bash"_s);
    const auto permission = waitForPermission(*client, 45s);
    ASSERT_TRUE(permission.has_value()) << client->kinds().join(u' ').toStdString();
    EXPECT_EQ(permission->permission, u"bash"_s);
    EXPECT_EQ(permission->patterns, QStringList{QString::fromLatin1(ModelStub::bashCommand)});

    // The answer goes on a link of its own while the turn's link waits.
    Wire::Request reply(Wire::RequestKind::permission);
    reply.permissionID = permission->id;
    reply.project = opencode->newProject(u"bash"_s);
    reply.reply = u"once"_s;
    WireTestClient *answering = run(key, u"Phone"_s, reply);
    EXPECT_EQ(answerKinds(*answering), QStringList{u"done"_s});

    ASSERT_NO_FATAL_FAILURE(waitForEnd(*client));
    const QList<Wire::Event> events = answer(*client);
    const QStringList kinds = answerKinds(*client);
    // The answer settles the request: the last word on permissions names none pending.
    const auto settled = std::find_if(events.rbegin(), events.rend(),
                                      [](const Wire::Event &e) { return e.is(Wire::EventKind::permission); });
    ASSERT_NE(settled, events.rend());
    EXPECT_FALSE(settled->permission.has_value()) << kinds.join(u' ').toStdString();
    EXPECT_TRUE(settled->permissions.value_or(QList<PermissionRequest>{}).isEmpty());
    EXPECT_FALSE(kinds.contains(u"failed"_s)) << kinds.join(u' ').toStdString();
    EXPECT_EQ(kinds.mid(kinds.size() - 2), (QStringList{u"idle"_s, u"done"_s})) << kinds.join(u' ').toStdString();
    const auto bash = std::find_if(events.begin(), events.end(), [](const Wire::Event &e) {
        return e.is(Wire::EventKind::part) && e.part && e.part->tool == u"bash" && e.part->status == u"completed";
    });
    EXPECT_NE(bash, events.end()) << kinds.join(u' ').toStdString();
    EXPECT_EQ(answerText(events), QString::fromLatin1(ModelStub::answer)) << "the answer after the tool's result";
    // The command ran, and its output went back to the model.
    const QList<QJsonObject> requests = opencode->stub.requests().mid(before);
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const QJsonObject &body) {
        const QJsonArray messages = body.value(u"messages"_s).toArray();
        return std::any_of(messages.begin(), messages.end(), [](const QJsonValue &m) {
            return m[u"role"_s] == u"tool"_s && m[u"content"_s].toString().contains(u"kestrel-stub"_s);
        });
    }));
}

// A command stopped by the turn's abort is no success: OpenCode calls the call completed with no
// exit code (after the turn has ended); the live link and the transcript read afterwards say it
// failed.
TEST_F(RealOpenCodePrompt, ACommandStoppedByAnAbortEndsAsFailedLiveAndAfterwards)
{
    const QString project = heldProject(u"stopped"_s);
    Wire::Request request(Wire::RequestKind::prompt);
    request.turn = u"stopped-turn"_s;
    request.project = project;
    request.text =
        ModelStub::callTool(u"bash"_s, QJsonObject{{u"command"_s, u"sleep 30"_s}, {u"description"_s, u"Waits"_s}});
    WireTestClient *turn = connect(key, u"Phone"_s, request);
    const auto permission = waitForPermission(*turn, 45s);
    ASSERT_TRUE(permission.has_value()) << turn->kinds().join(u' ').toStdString();
    Wire::Request reply(Wire::RequestKind::permission);
    reply.permissionID = permission->id;
    reply.project = project;
    reply.reply = u"once"_s;
    EXPECT_EQ(answerKinds(*run(key, u"Phone"_s, reply)), QStringList{u"done"_s});

    const auto bashState = [](const QList<Wire::Event> &events) {
        std::optional<QString> status;
        for (const Wire::Event &e : events) {
            if (e.is(Wire::EventKind::part) && e.part && e.part->tool == u"bash")
                status = e.part->status;
        }
        return status;
    };
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return bashState(turn->events()) == u"running"_s; }, 20s))
        << turn->kinds().join(u' ').toStdString();
    std::optional<QString> session;
    for (const Wire::Event &e : turn->events()) {
        if (e.session)
            session = e.session;
    }
    ASSERT_TRUE(session.has_value());
    Wire::Request abort(Wire::RequestKind::abort);
    abort.project = project;
    abort.session = session;
    EXPECT_EQ(answerKinds(*run(key, u"Phone"_s, abort)), QStringList{u"done"_s});
    ASSERT_NO_FATAL_FAILURE(waitForEnd(*turn));
    // On the live link too, before the turn's end: OpenCode's own last word on the call comes
    // after it.
    EXPECT_EQ(bashState(turn->events()), u"error"_s) << turn->kinds().join(u' ').toStdString();
    EXPECT_EQ(turn->kinds().mid(turn->kinds().size() - 3), (QStringList{u"part"_s, u"failed"_s, u"done"_s}));

    Wire::Request read(Wire::RequestKind::transcript);
    read.project = project;
    read.session = session;
    EXPECT_EQ(bashState(answer(*run(key, u"Phone"_s, read))), u"error"_s);
}

// A project added from a device, then its folder replaced by a link to another working copy
// whose own configuration names a clean filter, once while Kestrel runs and once before it
// starts again: neither a prompt nor the changes reach OpenCode, no model is asked, and the
// other copy's filter never runs. The same requests in the folder put back are served.
TEST_F(RealOpenCodePrompt, APromptOrTheChangesOfAReplacedProjectNeverReachOpenCode)
{
    const QString project = opencode->newProject(u"replaced"_s);
    const QString outside = opencode->newProject(u"replaced-outside"_s);
    const QString mark = outside + u".filter-ran"_s;
    ASSERT_TRUE(write(project + u"/a.txt"_s, "ours\n"));
    ASSERT_TRUE(write(outside + u"/a.txt"_s, "theirs\n"));
    for (const QString &folder : {project, outside}) {
        test::runGit({u"init"_s, u"-q"_s}, folder);
        test::runGit({u"add"_s, u"a.txt"_s}, folder);
        test::runGit({u"commit"_s, u"-qm"_s, u"one"_s}, folder);
    }
    ASSERT_TRUE(write(outside + u"/.gitattributes"_s, "* filter=mark\n"));
    test::runGit({u"config"_s, u"filter.mark.clean"_s, u"echo ran >> '"_s + mark + u"'; cat"_s}, outside);
    ASSERT_TRUE(write(outside + u"/a.txt"_s, "theirs, changed\n"));
    env->roots = std::make_shared<ProjectRoots>(dir.filePath(u"project-roots.json"_s));

    Wire::Request add(Wire::RequestKind::projectAdd);
    add.project = project;
    ASSERT_EQ(answerKinds(*run(key, u"Phone"_s, add)), (QStringList{u"projects"_s, u"done"_s}));
    Wire::Request changes(Wire::RequestKind::changes);
    changes.project = project;
    ASSERT_EQ(answerKinds(*run(key, u"Phone"_s, changes)), (QStringList{u"changes"_s, u"done"_s}));

    const QString away = project + u".away"_s;
    ASSERT_EQ(::rename(QFile::encodeName(project).constData(), QFile::encodeName(away).constData()), 0);
    ASSERT_TRUE(QFile::link(outside, project));
    auto swapBack = qScopeGuard([&] {
        QFile::remove(project);
        ::rename(QFile::encodeName(away).constData(), QFile::encodeName(project).constData());
    });
    const Wire::Event replaced = Wire::Event::failed(
        project + u" is no longer the folder that was added to this Mac's projects: it was moved, or another folder "
                  u"took its place. If the folder there now is the project, remove the project and add it again."_s);
    const int asked = opencode->stub.requestCount();
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "while running");
        if (restarted)
            env->roots = std::make_shared<ProjectRoots>(dir.filePath(u"project-roots.json"_s));
        Wire::Request prompt(Wire::RequestKind::prompt);
        prompt.turn = restarted ? u"replaced-2"_s : u"replaced-1"_s;
        prompt.project = project;
        prompt.text = u"Say hello"_s;
        WireTestClient *turn = connect(key, u"Phone"_s, prompt);
        ASSERT_TRUE(turn->waitFinished(45s));
        EXPECT_EQ(answer(*turn), (QList<Wire::Event>{replaced, Wire::Event::done()}));
        EXPECT_EQ(answer(*run(key, u"Phone"_s, changes)), (QList<Wire::Event>{replaced, Wire::Event::done()}));
    }
    EXPECT_EQ(opencode->stub.requestCount(), asked) << "a model was asked on the other folder's behalf";
    EXPECT_FALSE(QFile::exists(mark)) << "OpenCode's git ran the other repository's filter";

    swapBack.dismiss();
    ASSERT_TRUE(QFile::remove(project));
    ASSERT_EQ(::rename(QFile::encodeName(away).constData(), QFile::encodeName(project).constData()), 0);
    WireTestClient *served = prompt(u"replaced-back"_s, u"Say hello"_s);
    ASSERT_NO_FATAL_FAILURE(waitForEnd(*served));
    EXPECT_FALSE(answerKinds(*served).contains(u"failed"_s)) << answerKinds(*served).join(u' ').toStdString();
}

// A folder inside a project that is a link to another working copy with a clean filter: a
// prompt or the changes named there are refused as outside the project, no model is asked and
// OpenCode's git never runs the other copy's filter.
TEST_F(RealOpenCodePrompt, APromptOrTheChangesOfASubfolderLinkedOutsideNeverReachOpenCode)
{
    const QString project = opencode->newProject(u"linking"_s);
    const QString outside = opencode->newProject(u"linked-outside"_s);
    const QString mark = outside + u".filter-ran"_s;
    ASSERT_TRUE(makeMarkingRepository(outside, mark));
    const QString link = project + u"/lnk"_s;
    ASSERT_TRUE(QFile::link(outside, link));
    env->roots = std::make_shared<ProjectRoots>(dir.filePath(u"project-roots.json"_s));
    Wire::Request add(Wire::RequestKind::projectAdd);
    add.project = project;
    ASSERT_EQ(answerKinds(*run(key, u"Phone"_s, add)), (QStringList{u"projects"_s, u"done"_s}));

    const int asked = opencode->stub.requestCount();
    // The link as named, and as the system reads other spellings of it: a ".." at the top is the top.
    int turns = 0;
    for (const QString &spelling : QStringList{link, u"/.."_s + link, u"/../.."_s + link + u"/"_s,
                                               u"//.."_s + project + u"/./lnk/."_s}) {
        SCOPED_TRACE(spelling.toStdString());
        const QList<Wire::Event> refused{Wire::Event::failed(spelling + u" is outside the project."_s),
                                         Wire::Event::done()};
        expectRefused(u"linked-"_s + QString::number(++turns), spelling, refused);
    }
    EXPECT_EQ(opencode->stub.requestCount(), asked) << "a model was asked on the other folder's behalf";
    EXPECT_FALSE(QFile::exists(mark)) << "OpenCode's git ran the other repository's filter";
}

// A working copy in none of this Mac's projects, whose own configuration names a clean filter:
// a prompt, its changes or a task saved there are refused in words (while running, and with the
// records made afresh as after a restart), no model is asked and its filter never runs.
TEST_F(RealOpenCodePrompt, APromptTheChangesOrATaskOfAFolderInNoProjectNeverReachOpenCode)
{
    const QString outside = opencode->newProject(u"unlisted"_s);
    const QString mark = outside + u".filter-ran"_s;
    ASSERT_TRUE(makeMarkingRepository(outside, mark));
    env->roots = std::make_shared<ProjectRoots>(dir.filePath(u"project-roots.json"_s));
    // A project of the list beside it, so the list is not empty.
    Wire::Request add(Wire::RequestKind::projectAdd);
    add.project = opencode->newProject(u"unlisted-neighbour"_s);
    ASSERT_EQ(answerKinds(*run(key, u"Phone"_s, add)), (QStringList{u"projects"_s, u"done"_s}));

    const int asked = opencode->stub.requestCount();
    int turns = 0;
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "while running");
        if (restarted)
            env->roots = std::make_shared<ProjectRoots>(dir.filePath(u"project-roots.json"_s));
        // A folder not there yet too: OpenCode would take the repository above it as a project.
        for (const QString &spelling : QStringList{outside, u"/.."_s + outside + u"/"_s, outside + u"/not-yet"_s}) {
            SCOPED_TRACE(spelling.toStdString());
            const QList<Wire::Event> refused{Wire::Event::failed(spelling + u" isn't one of this Mac's projects."_s),
                                             Wire::Event::done()};
            expectRefused(u"unlisted-"_s + QString::number(++turns), spelling, refused);
            Wire::Request save(Wire::RequestKind::scheduleSave);
            ScheduledTask task;
            task.id = u"unlisted"_s;
            task.project = spelling;
            task.prompt = u"Say hello"_s;
            task.cron = u"0 3 * * *"_s;
            save.task = task;
            EXPECT_EQ(answer(*run(key, u"Phone"_s, save)), refused);
        }
    }
    EXPECT_EQ(opencode->stub.requestCount(), asked) << "a model was asked on the unlisted folder's behalf";
    EXPECT_FALSE(QFile::exists(mark)) << "git ran the unlisted repository's filter";
}

// A plain project whose repository changed after it was added: a ".git" file naming a working
// copy elsewhere planted in it (before the first request, and seen again after a restart), or
// the folder above it made a repository. A prompt or the changes there are refused in words, no
// model is asked and OpenCode's git never runs the other copy's filter.
TEST_F(RealOpenCodePrompt, APromptOrTheChangesOfAProjectWhoseRepositoryChangedNeverReachOpenCode)
{
    const QString outside = opencode->newProject(u"planted-outside"_s);
    const QString mark = outside + u".filter-ran"_s;
    ASSERT_TRUE(makeMarkingRepository(outside, mark));

    const struct {
        const char *name;
        QString project;
        std::function<void(const QString &)> change;
    } cases[] = {
        {"a .git file planted", opencode->newProject(u"planted"_s),
         [&](const QString &project) {
             ASSERT_TRUE(write(project + u"/.git"_s, "gitdir: " + QFile::encodeName(outside) + "/.git\n"));
         }},
        {"the folder above made a repository", opencode->newProject(u"nested-plain"_s) + u"/inner"_s,
         [&](const QString &project) { test::runGit({u"init"_s, u"-q"_s}, QFileInfo(project).path()); }},
    };
    int turns = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir().mkpath(c.project);
        ASSERT_TRUE(write(c.project + u"/a.txt"_s, "theirs, changed\n"));
        env->roots = std::make_shared<ProjectRoots>(dir.filePath(u"project-roots.json"_s));
        Wire::Request add(Wire::RequestKind::projectAdd);
        add.project = c.project;
        ASSERT_EQ(answerKinds(*run(key, u"Phone"_s, add)), (QStringList{u"projects"_s, u"done"_s}));
        c.change(c.project);
        const Wire::Event changed = Wire::Event::failed(
            c.project + u" now lies in another git repository than when it was added to this Mac's projects (a .git "
                        u"was added, replaced or changed there or in a folder above it), so nothing is read, run or "
                        u"sent to the agent there. If the repository there now is the project's, remove the project "
                        u"and add it again."_s);
        const int asked = opencode->stub.requestCount();
        for (const bool restarted : {false, true}) {
            SCOPED_TRACE(restarted ? "after a restart" : "before its first request");
            if (restarted)
                env->roots = std::make_shared<ProjectRoots>(dir.filePath(u"project-roots.json"_s));
            expectRefused(u"planted-"_s + QString::number(++turns), c.project, {changed, Wire::Event::done()});
            Wire::Request index(Wire::RequestKind::filesIndex);
            index.project = c.project;
            EXPECT_EQ(answer(*run(key, u"Phone"_s, index)), (QList<Wire::Event>{changed, Wire::Event::done()}));
        }
        EXPECT_EQ(opencode->stub.requestCount(), asked) << "a model was asked on the other repository's behalf";
        EXPECT_FALSE(QFile::exists(mark)) << "git ran the other repository's filter";
    }
}

// Kestrel started with GIT_DIR and GIT_WORK_TREE naming another working copy (one whose own
// configuration names a clean filter): a prompt in a project and its changes are the project's
// own, and the other copy's filter never runs.
class RealOpenCodeInheritedGit : public RealOpenCodePrompt {
protected:
    static inline QString s_outside;

    static void SetUpTestSuite()
    {
        startOpenCode([] {
            s_outside = QDir::tempPath() + u"/inherited-git-"_s + QString::number(::getpid());
            QDir(s_outside).removeRecursively();
            if (!makeMarkingRepository(s_outside, s_outside + u".filter-ran"_s))
                return false;
            // What the OpenCode started now would inherit; the test's own git must not.
            qputenv("GIT_DIR", QFile::encodeName(s_outside + u"/.git"_s));
            qputenv("GIT_WORK_TREE", QFile::encodeName(s_outside));
            return true;
        });
        qunsetenv("GIT_DIR");
        qunsetenv("GIT_WORK_TREE");
    }
    static void TearDownTestSuite()
    {
        stopOpenCode();
        QDir(s_outside).removeRecursively();
        QFile::remove(s_outside + u".filter-ran"_s);
    }
};

TEST_F(RealOpenCodeInheritedGit, APromptAndItsChangesAreTheProjectsOwnRepositorys)
{
    const QString project = heldProject(u"own-repository"_s);
    QFile file(project + u"/mine.txt"_s);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("mine\n");
    file.close();
    test::runGit({u"init"_s, u"-q"_s}, project);
    test::runGit({u"add"_s, u"mine.txt"_s}, project);
    test::runGit({u"commit"_s, u"-qm"_s, u"one"_s}, project);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("mine, changed\n");
    file.close();

    Wire::Request prompt(Wire::RequestKind::prompt);
    prompt.turn = u"inherited-1"_s;
    prompt.project = project;
    prompt.text = u"Say hello"_s;
    WireTestClient *turn = connect(key, u"Phone"_s, prompt);
    ASSERT_NO_FATAL_FAILURE(waitForEnd(*turn));
    EXPECT_FALSE(answerKinds(*turn).contains(u"failed"_s)) << answerKinds(*turn).join(u' ').toStdString();
    Wire::Request changes(Wire::RequestKind::changes);
    changes.project = project;
    const QList<Wire::Event> answered = answer(*run(key, u"Phone"_s, changes));
    ASSERT_FALSE(answered.isEmpty());
    ASSERT_TRUE(answered.first().changes) << answerKinds(*run(key, u"Phone"_s, changes)).join(u' ').toStdString();
    QStringList files;
    for (const FileDiff &diff : answered.first().changes->files)
        files.append(diff.file);
    EXPECT_EQ(files, QStringList{u"mine.txt"_s}) << "the changes are another repository's";
    EXPECT_FALSE(QFile::exists(s_outside + u".filter-ran"_s)) << "OpenCode's git ran the other repository's filter";
}

} // namespace
} // namespace kestrel
