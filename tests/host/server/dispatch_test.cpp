/*
 * Puts one wire request at a time to the server and checks both ends of it: the events the client
 * gets back, and the HTTP requests a fake OpenCode received on the way. A test first routes canned
 * replies, then sends through answerTo(), then compares kindsOf() or whole events with what
 * targets() recorded. A route given again for the same path takes the place of the earlier one,
 * which is how tests turn a working OpenCode into a failing one midway. Recorded requests pile up
 * until clearRequests(), so a check of exact targets needs a clear between requests.
 */
#include "support/serverfixture.h"

#include "host/opencode/adaptertesting.h"
#include "kit/core/appversion.h"
#include "kit/model/project.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class DispatchTest : public ServerFixture {
protected:
    // The fallback goes in before the server starts, so a call made during startup already finds
    // an answer. It replies with an empty object, which is enough for calls whose body doesn't
    // matter: a test routes only the paths whose content it checks.
    void SetUp() override
    {
        opencode.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonObject{}); });
        startServer();
    }

    // Holds for refusals as much as for successes: the link must finish after "done" and not
    // before it. The check is an EXPECT, so the events still come back and the caller's own
    // comparison can show what went wrong.
    QList<Wire::Event> answerTo(const Wire::Request &r)
    {
        WireTestClient *client = ask(r);
        EXPECT_TRUE(client->finishedAfterDone());
        return answer(*client);
    }

    // Keeps order and repeats, so three parts give "part" three times and a comparison also fixes
    // where the other events stand among them.
    static QStringList kindsOf(const QList<Wire::Event> &events)
    {
        QStringList out;
        for (const auto &e : events)
            out.append(e.kind);
        return out;
    }

    // Each entry is the method, a space and the target with its query, such as "GET
    // /vcs?directory=/p", in the order received. A changed parameter or a swapped pair of calls
    // therefore fails the comparison.
    QList<QByteArray> targets() const
    {
        QList<QByteArray> out;
        for (const FakeRequest &r : opencode.requests()) {
            // Health probes are no part of the answer to a request; left in, they would upset the
            // exact lists the tests compare with.
            if (r.path != u"/global/health")
                out.append(r.method + ' ' + r.target);
        }
        return out;
    }
};

// Left out, transient stays unset, which is a different value from false. Only the "starting"
// refusals below pass true, as that state is worth trying again.
Wire::Event failed(const QString &text, std::optional<bool> transient = std::nullopt)
{
    Wire::Event e(Wire::EventKind::failed);
    e.text = text;
    e.transient = transient;
    return e;
}

const Wire::Event done = Wire::Event::done();

// The version comes from appVersion(), so the expected text follows the running build and needs no
// edit when the version changes.
QString unknownText(const QString &kind)
{
    return u"The Kestrel app on this Mac doesn't understand \""_s + kind + u"\"; it's an older version ("_s
           + appVersion() + u"). Quit and reopen Kestrel on your Mac."_s;
}

// Fixes the order of the checks. While OpenCode is not running, its state is reported before the
// kind is even looked up: "teleport" gets the "starting" text then, and the "doesn't understand"
// text only once OpenCode runs. Schedule kinds, file kinds and opencode.restart pass that gate and
// get their own answers.
TEST_F(DispatchTest, GatesDecideBeforeAnyHandler)
{
    const QString starting = u"OpenCode is starting on your Mac \u2014 try again in a moment."_s;
    const QString notInstalled = u"OpenCode isn't installed. Install it with: npm install -g opencode-ai"_s;
    Wire::Request filesWithProject = request("files");
    filesWithProject.project = u"/p"_s;
    Wire::Request watch = request("watch");
    watch.session = u"ses_1"_s;
    watch.project = u"/p"_s;
    const struct {
        const char *name;
        bool runs;
        Wire::Request request;
        QList<Wire::Event> expected;
        // Unset together with runs == false means OpenCode is still starting; a text means it
        // cannot run, and that text must reach the client unchanged.
        std::optional<QString> failure = std::nullopt;
    } cases[] = {
        {"any kind while OpenCode starts", false, request("projects"), {failed(starting, true), done}},
        {"any kind while OpenCode cannot run: the supervisor's own text, not transient", false, request("prompt"),
         {failed(notInstalled), done}, notInstalled},
        {"a watch while OpenCode cannot run", false, watch, {failed(notInstalled), done}, notInstalled},
        {"an unknown kind while OpenCode starts", false, request("teleport"), {failed(starting, true), done}},
        {"an unknown kind once it runs", true, request("teleport"), {failed(unknownText(u"teleport"_s)), done}},
        {"kinds are case-sensitive", true, request("Status"), {failed(unknownText(u"Status"_s)), done}},
        {"a schedule kind never needs OpenCode", false, request("schedule.nope"),
         {failed(unknownText(u"schedule.nope"_s)), done}},
        {"a file kind without a project", false, request("files"),
         {failed(u"The \"files\" request needs \"project\": the project's folder."_s), done}},
        {"file.save without a project", false, request("file.save"),
         {failed(u"The \"file.save\" request needs \"project\": the project's folder."_s), done}},
        {"a file kind with a project nobody knows", false, filesWithProject,
         {failed(u"/p isn't one of this Mac's projects."_s), done}},
        {"opencode.restart while OpenCode starts", false, request("opencode.restart"), {done}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both are set on each row, so a failure text from one row can't carry over into the next.
        opencodeRuns = c.runs;
        opencodeFailure = c.failure;
        opencode.clearRequests();
        EXPECT_EQ(answerTo(c.request), c.expected);
        // Looks at the raw requests instead of targets(), so even a health probe would fail it: an
        // OpenCode that isn't running must not be contacted at all.
        if (!c.runs) {
            EXPECT_TRUE(opencode.requests().isEmpty());
        }
    }
    // The fixed wording has no " build " in it, so this can only hold if appVersion() supplies it.
    // Without this line a version lacking its build number would pass, since the expected texts
    // are made from the same call.
    EXPECT_TRUE(unknownText(u"x"_s).contains(u" build "_s));
}

// The order matters to listeners: the mark is already down when the restart begins, and whoever
// hears applied() can still see which removals were waiting.
TEST_F(DispatchTest, RestartClearsTheMarkThenRestartsThenAnnouncesAndSettlesRemovals)
{
    QStringList calls;
    // Raised before the connection below, so this change is not recorded and the list of calls
    // starts with what the request itself does.
    modelSources.setRestartNeeded(true);
    mcp.removedPendingRestart = {u"gone"_s};
    QObject::connect(&modelSources, &ModelSourceStore::restartNeededChanged, &modelSources,
                     [&](bool needed) { calls.append(needed ? u"needed"_s : u"not needed"_s); });
    modelSources.restartOpenCode = [&] { calls.append(u"restart"_s); };
    // Starts as false, so the check further down also fails if applied() never fires.
    bool removalsAtAnnouncement = false;
    QObject::connect(&modelSources, &ModelSourceStore::applied, &modelSources, [&] {
        calls.append(u"applied"_s);
        // Reads the set at the moment of the signal; looking after the answer would only show it
        // empty and say nothing about the order.
        removalsAtAnnouncement = !mcp.removedPendingRestart.isEmpty();
    });
    opencodeRuns = false; // served all the same
    EXPECT_EQ(answerTo(request("opencode.restart")), QList<Wire::Event>{done});
    EXPECT_EQ(calls, (QStringList{u"not needed"_s, u"restart"_s, u"applied"_s}));
    EXPECT_TRUE(removalsAtAnnouncement); // settled last
    EXPECT_TRUE(mcp.removedPendingRestart.isEmpty());

    // Without a hook installed the rest still happens.
    modelSources.restartOpenCode = nullptr;
    // The first restart took the mark down, so it has to go up again, or the final check would
    // hold without the request doing anything.
    modelSources.setRestartNeeded(true);
    EXPECT_EQ(answerTo(request("opencode.restart")), QList<Wire::Event>{done});
    EXPECT_FALSE(modelSources.restartNeeded());
}

// A request that lacks what its kind needs is told which field, and asks nothing of OpenCode.
TEST_F(DispatchTest, RequestsMissingAFieldAreAnsweredInWords)
{
    // Starts from a bare request of the kind and lets the row fill in the fields it does have.
    const auto with = [](const char *kind, std::function<void(Wire::Request &)> fill) {
        Wire::Request r = request(kind);
        fill(r);
        return r;
    };
    // All three values go into one arg() call, which replaces the markers in a single pass, so a
    // percent sign inside a value is never taken for a marker. needs("abort", "session", "the
    // session's id") gives: The "abort" request needs "session": the session's id.
    const auto needs = [](const char *kind, const char *field, const char *holds) {
        return u"The \"%1\" request needs \"%2\": %3."_s.arg(QLatin1StringView(kind), QLatin1StringView(field),
                                                                QLatin1StringView(holds));
    };
    // Rows made with with() supply the neighbouring fields, so the refusal has to come from the
    // one left out: session.rename has a project and a title and lacks only its session.
    const struct {
        Wire::Request request;
        QString text;
    } cases[] = {
        {request("changes"), needs("changes", "project", "the project's folder")},
        {request("abort"), needs("abort", "session", "the session's id")},
        {with("session.rename", [](Wire::Request &r) { r.project = u"/p"_s; r.title = u"New title"_s; }),
         needs("session.rename", "session", "the session's id")},
        {with("session.delete", [](Wire::Request &r) { r.session = u"ses_1"_s; }),
         needs("session.delete", "project", "the project's folder")},
        {with("transcript", [](Wire::Request &r) { r.project = u"/p"_s; }),
         needs("transcript", "session", "the session's id")},
        {with("watch", [](Wire::Request &r) { r.session = u"ses_1"_s; }),
         needs("watch", "project", "the project's folder")},
        {request("pending"), needs("pending", "project", "the project's folder")},
        {request("mcp"), needs("mcp", "project", "the project's folder")},
        {with("permission", [](Wire::Request &r) { r.permissionID = u"per_1"_s; r.project = u"/p"_s; }),
         needs("permission", "reply", "the reply to the permission")},
        {with("question", [](Wire::Request &r) { r.questionID = u"que_1"_s; r.project = u"/p"_s; }),
         needs("question", "answers", "the answers, a list for each question")},
        {request("file.watch"), needs("file.watch", "project", "the project's folder")},
        {request("schedule.save"), needs("schedule.save", "task", "the scheduled task to save")},
        {request("schedule.delete"), needs("schedule.delete", "taskID", "the scheduled task's id")},
    };
    for (const auto &c : cases) {
        // No kind appears twice in this table, so the kind alone tells which row failed.
        SCOPED_TRACE(c.request.kind.toStdString());
        opencode.clearRequests();
        EXPECT_EQ(answerTo(c.request), (QList<Wire::Event>{failed(c.text), done}));
        // The refusal must come before any call: a request that reached OpenCode and was then
        // refused could already have changed something there.
        EXPECT_TRUE(targets().isEmpty());
    }
}

// A change that would otherwise seem made says what it lacks: the folder of a project change
// (sent in another field, say), a title that holds nothing or far too much.
TEST_F(DispatchTest, ChangesMissingWhatTheyChangeAreRefusedInWords)
{
    Wire::Request addByPath = request("project.add");
    addByPath.path = u"/tmp"_s;
    Wire::Request removeByPath = request("project.remove");
    removeByPath.path = u"/tmp"_s;
    // Session and project are filled in, so the title is the only thing left to refuse. Taking an
    // optional lets a row tell a title that was not sent from one sent empty; both get the same
    // refusal.
    const auto rename = [](std::optional<QString> title) {
        Wire::Request r = request("session.rename");
        r.session = u"ses_1"_s;
        r.project = u"/p"_s;
        r.title = std::move(title);
        return r;
    };
    const QString empty = u"A session's title can't be empty."_s;
    const QString tooLong = u"A session's title can't be longer than 1000 characters."_s;
    const QString controls = u"A session's title can't hold control characters (such as a NUL or an escape)."_s;
    // The limit counts characters, not UTF-16 units: 1000 emoji fill 2000 units of a QString and
    // pass, while 1001 plain letters are refused. Blankness is decided before control characters,
    // so spaces with a line break count as empty, yet "Two\nlines" is refused for its line break.
    // A tab is the control character that is let through. The literal with \0 keeps its full
    // length, so the NUL and the text after it really are in the title.
    const struct {
        const char *name;
        Wire::Request request;
        std::optional<QString> refusal; // none: it reaches OpenCode
    } cases[] = {
        {"a folder to add in path", addByPath, u"The request names no folder: \"project\" holds the folder to add."_s},
        {"a folder to remove in path", removeByPath,
         u"The request names no folder: \"project\" holds the folder to remove."_s},
        {"a rename without a title", rename(std::nullopt), empty},
        {"an empty title", rename(u""_s), empty},
        {"a title of spaces and line breaks", rename(u"  \n\t "_s), empty},
        {"a title of a megabyte", rename(QString(1 << 20, u'x')), tooLong},
        {"a title one past the limit", rename(QString(1001, u'x')), tooLong},
        {"a title holding a NUL", rename(u"Fix\0 it"_s), controls},
        {"a title holding an escape", rename(u"\x1b[31mRed"_s), controls},
        {"a title holding a line break", rename(u"Two\nlines"_s), controls},
        {"a title with a tab", rename(u"Fix\tit"_s), std::nullopt},
        {"a title at the limit", rename(QString(1000, u'x')), std::nullopt},
        {"a thousand characters outside the BMP", rename(QString(u"\U0001F600"_s).repeated(1000)), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        opencode.clearRequests();
        if (c.refusal) {
            EXPECT_EQ(answerTo(c.request), (QList<Wire::Event>{failed(*c.refusal), done}));
            EXPECT_TRUE(targets().isEmpty());
        } else {
            // An accepted title leads to exactly one PATCH. This also shows that the refusals
            // above are due to the title and not to the rest of the request.
            EXPECT_EQ(answerTo(c.request), QList<Wire::Event>{done});
            EXPECT_EQ(targets(), QList<QByteArray>{"PATCH /session/ses_1?directory=/p"});
        }
    }
}

TEST_F(DispatchTest, ListingsAskOpenCodeAndAnswerOneEvent)
{
    // The second session has a parentID, which makes it a child. It must be left out of the answer
    // even if OpenCode lists it despite roots=true.
    opencode.route("GET", u"/experimental/session"_s, FakeReply::json(json(R"([
        {"id":"ses_1","title":"One","directory":"/p"},
        {"id":"ses_child","parentID":"ses_1"}
    ])")));
    opencode.route("GET", u"/agent"_s, FakeReply::json(json(R"([{"name":"build","mode":"primary"}])")));
    // The default model is written as provider/model, so "p/b" points at model "b" of provider "p"
    // in the listing routed next.
    opencode.route("GET", u"/config"_s, FakeReply::json(object(R"({"model":"p/b"})")));
    opencode.route("GET", u"/config/providers"_s,
                   FakeReply::json(object(R"({"providers":[{"id":"p","name":"P","models":{"b":{"name":"B","tool_call":true}}}]})")));
    opencode.route("GET", u"/vcs"_s, FakeReply::json(object(R"({"branch":"main"})")));
    opencode.route("GET", u"/vcs/diff"_s, FakeReply::json(json(R"([{"file":"a.c","additions":1}])")));

    Wire::Request search = request("sessions");
    search.search = u"fix bug"_s;
    Wire::Request changes = request("changes");
    changes.project = u"/p"_s;
    Wire::Request staged = changes;
    staged.mode = u"staged"_s;

    const struct {
        const char *name;
        Wire::Request request;
        // An empty list means the targets are not checked, not that none are expected; the models
        // row uses this.
        QList<QByteArray> sent;
        // An ASSERT inside one of these functions leaves only that function, which is enough to
        // keep it from reading a field that isn't set. The loop then goes on with the next row.
        std::function<void(const Wire::Event &)> check;
    } cases[] = {
        {"sessions", request("sessions"), {"GET /experimental/session?limit=100&roots=true"},
         [](const Wire::Event &e) {
             ASSERT_TRUE(e.sessions);
             ASSERT_EQ(e.sessions->size(), 1);
             EXPECT_EQ(e.sessions->first().id, u"ses_1"_s);
         }},
        {"sessions with a search", search, {"GET /experimental/session?limit=100&roots=true&search=fix%20bug"},
         [](const Wire::Event &e) { EXPECT_TRUE(e.sessions); }},
        {"agents", request("agents"), {"GET /agent"},
         [](const Wire::Event &e) {
             ASSERT_TRUE(e.agents);
             EXPECT_EQ(e.agents->first().name, u"build"_s);
         }},
        {"models", request("models"), {},
         [](const Wire::Event &e) {
             ASSERT_TRUE(e.models);
             EXPECT_EQ(e.defaultModel, u"p/b"_s);
         }},
        {"changes without a mode", changes, {"GET /vcs?directory=/p", "GET /vcs/diff?mode=git&directory=/p"},
         [](const Wire::Event &e) {
             ASSERT_TRUE(e.changes);
             EXPECT_EQ(e.changes->branch, u"main"_s);
             EXPECT_EQ(e.changes->files.size(), 1);
         }},
        {"changes in a mode", staged, {"GET /vcs?directory=/p", "GET /vcs/diff?mode=staged&directory=/p"},
         [](const Wire::Event &e) { EXPECT_TRUE(e.changes); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        opencode.clearRequests();
        const QList<Wire::Event> events = answerTo(c.request);
        // The answer is one event named after the request's own kind, then "done". It has to be an
        // ASSERT, because the next step takes the first event and an empty list has none.
        ASSERT_EQ(kindsOf(events), (QStringList{c.request.kind, u"done"_s}));
        c.check(events.first());
        if (!c.sent.isEmpty()) {
            EXPECT_EQ(targets(), c.sent);
        }
    }
}

TEST_F(DispatchTest, SessionOperationsAnswerDoneAndTheirFailures)
{
    Wire::Request remove = request("session.delete");
    remove.session = u"ses_1"_s;
    remove.project = u"/p"_s;
    // Copied from the delete request so that the rows share session and project and differ in
    // kind; rename adds the title it needs.
    Wire::Request rename = remove;
    rename.kind = u"session.rename"_s;
    rename.title = u"New title"_s;
    Wire::Request abort = remove;
    abort.kind = u"abort"_s;

    const struct {
        Wire::Request request;
        QByteArray sent;
    } cases[] = {
        {remove, "DELETE /session/ses_1?directory=/p"},
        {rename, "PATCH /session/ses_1?directory=/p"},
        {abort, "POST /session/ses_1/abort?directory=/p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request.kind.toStdString());
        opencode.clearRequests();
        EXPECT_EQ(answerTo(c.request), QList<Wire::Event>{done});
        EXPECT_EQ(targets(), QList<QByteArray>{c.sent});
    }
    opencode.clearRequests();
    answerTo(rename);
    ASSERT_EQ(opencode.requestsTo(u"/session/ses_1"_s).size(), 1);
    // Compares the whole body, so a further field sent along with the title would fail too.
    EXPECT_EQ(opencode.requestsTo(u"/session/ses_1"_s).first().json(), json(R"({"title":"New title"})"));

    // OpenCode's own words reach the client, then "done"; the link was not cut short.
    opencode.route("DELETE", u"/session/ses_1"_s, FakeReply::json(object(R"({"data":{"message":"Session not found"}})"), 404));
    // The message is taken from inside OpenCode's "data" object and put after the path. The path
    // is shown without its query, so the project's folder is not in the text.
    EXPECT_EQ(answerTo(remove), (QList<Wire::Event>{failed(u"OpenCode /session/ses_1: Session not found"_s), done}));
}

TEST_F(DispatchTest, ProjectsListChatsOpenCodeFoldersAndRepositories)
{
    opencode.route("GET", u"/project"_s, FakeReply::json(json(R"([
        {"id":"p1","worktree":"/w/one","time":{"updated":1700000000000}}
    ])")));
    // The .git folder is what makes src/tool show up as a repository. The folder "added" has none
    // and stays out of the list until it is added by request.
    QDir().mkpath(home + u"/src/tool/.git"_s);
    QDir().mkpath(home + u"/added"_s);
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement. It serves below as a path that exists but is no folder.
    QFile(home + u"/afile"_s).open(QIODevice::WriteOnly);

    // Gives an empty list when there are no events or the first one holds no projects, so a failed
    // answer shows up as a mismatch instead of a read of an unset value.
    auto ids = [](const QList<Wire::Event> &events) {
        QStringList out;
        if (!events.isEmpty() && events.first().projects) {
            for (const Project &p : *events.first().projects)
                out.append(p.id);
        }
        return out;
    };

    QList<Wire::Event> events = answerTo(request("projects"));
    ASSERT_EQ(kindsOf(events), (QStringList{u"projects"_s, u"done"_s}));
    // The order is fixed: chats, then OpenCode's own projects, then added folders, then
    // repositories found on disk. The prefix of an id tells the last two apart.
    EXPECT_EQ(ids(events), (QStringList{u"chats"_s, u"p1"_s, u"repo:"_s + home + u"/src/tool"_s}));
    EXPECT_EQ(events.first().projects->first(), Project::chats());

    Wire::Request add = request("project.add");
    // The tilde stands for the home folder and the trailing slash is dropped, so the id becomes
    // "folder:" and home + "/added". The answer is the new listing, which saves the client a
    // second request.
    add.project = u"~/added/"_s;
    events = answerTo(add);
    EXPECT_EQ(ids(events), (QStringList{u"chats"_s, u"p1"_s, u"folder:"_s + home + u"/added"_s,
                                        u"repo:"_s + home + u"/src/tool"_s}));

    Wire::Request addFile = request("project.add");
    addFile.project = home + u"/afile"_s;
    EXPECT_EQ(answerTo(addFile), (QList<Wire::Event>{failed(home + u"/afile is a file, not a folder."_s), done}));

    Wire::Request remove = request("project.remove");
    // Given as a full path although it was added with a tilde: both forms must lead to the same
    // stored folder, or the removal would find nothing.
    remove.project = home + u"/added"_s;
    events = answerTo(remove);
    EXPECT_EQ(ids(events), (QStringList{u"chats"_s, u"p1"_s, u"repo:"_s + home + u"/src/tool"_s}));

    // If OpenCode's part of the listing fails, the whole request fails, even though chats and the
    // local repositories could still be listed. The reply has no body to quote, so only the start
    // of the text is checked.
    opencode.route("GET", u"/project"_s, FakeReply::empty(503));
    events = answerTo(request("projects"));
    ASSERT_EQ(kindsOf(events), (QStringList{u"failed"_s, u"done"_s}));
    EXPECT_TRUE(events.first().text->startsWith(u"OpenCode /project: "_s));
}

TEST_F(DispatchTest, TranscriptPartsOldestFirstOrNewestFirstWithDiffAndUsage)
{
    // The diff is expected from the user message's summary and the usage from the assistant
    // message's tokens. The parts span two messages, so a reversed order has to hold across
    // messages as well as within one.
    opencode.route("GET", u"/session/ses_1/message"_s, FakeReply::json(json(R"([
        {"info":{"role":"user","summary":{"diffs":[{"file":"a.c"}]}},"parts":[{"type":"text","id":"u1","text":"q"}]},
        {"info":{"role":"assistant","tokens":{"input":100,"output":20}},
         "parts":[{"type":"text","id":"a1","text":"x"},{"type":"reasoning","id":"a2","text":"y"}]}
    ])")));
    // Needs its own route because this call expects a list, and the fallback would answer with an
    // object.
    opencode.route("GET", u"/session/ses_1/children"_s, FakeReply::json(QJsonArray{}));
    Wire::Request oldest = request("transcript");
    oldest.session = u"ses_1"_s;
    oldest.project = u"/p"_s;
    Wire::Request newest = oldest;
    newest.newestFirst = true;

    // Also checks that each part names its session. The kind is tested first, since only part
    // events are sure to hold a part to read.
    auto partIds = [](const QList<Wire::Event> &events) {
        QStringList out;
        for (const auto &e : events) {
            if (e.is(Wire::EventKind::part)) {
                EXPECT_EQ(e.session, u"ses_1"_s);
                out.append(e.part->id.value_or(QString()));
            }
        }
        return out;
    };

    QList<Wire::Event> events = answerTo(oldest);
    // Oldest first, there is no leading "transcript" event: the parts come straight away, followed
    // by the diff and the usage.
    EXPECT_EQ(kindsOf(events), (QStringList{u"part"_s, u"part"_s, u"part"_s, u"diff"_s, u"usage"_s, u"done"_s}));
    EXPECT_EQ(partIds(events), (QStringList{u"u1"_s, u"a1"_s, u"a2"_s}));
    EXPECT_EQ(events[3].diffs, QList<FileDiff>{FileDiff{.file = u"a.c"_s}});
    EXPECT_EQ(events[4].usage->input, 100);

    events = answerTo(newest);
    // Newest first, a "transcript" event leads and gives the number of parts, so a client knows
    // how many will follow. Only the parts are reversed; diff and usage keep their place at the
    // end.
    ASSERT_EQ(kindsOf(events),
              (QStringList{u"transcript"_s, u"part"_s, u"part"_s, u"part"_s, u"diff"_s, u"usage"_s, u"done"_s}));
    // Counts parts, not messages: one from the user and two from the assistant make 3.
    EXPECT_EQ(events[0].count, 3);
    EXPECT_EQ(events[0].newestFirst, true);
    EXPECT_EQ(events[0].session, u"ses_1"_s);
    EXPECT_EQ(partIds(events), (QStringList{u"a2"_s, u"a1"_s, u"u1"_s}));

    // Without a usage to report the transcript still arrives, diff included.
    opencode.route("GET", u"/session/ses_1/message"_s, FakeReply::json(json(R"([
        {"info":{"role":"user"},"parts":[{"type":"text","id":"u1","text":"q"}]}
    ])")));
    // The diff event is sent even when no message has any changes, while usage is left out
    // altogether when no message reports tokens.
    EXPECT_EQ(kindsOf(answerTo(oldest)), (QStringList{u"part"_s, u"diff"_s, u"done"_s}));

    opencode.route("GET", u"/session/ses_1/message"_s, FakeReply::empty(404));
    EXPECT_EQ(kindsOf(answerTo(oldest)), (QStringList{u"failed"_s, u"done"_s}));
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

TEST_F(DispatchTest, PermissionAnswersMarkARestartOnlyWhenOpenCodeNeedsOne)
{
    // A real folder is needed, because a lasting answer writes a settings file into the project.
    QTemporaryDir project;
    QDir().mkpath(project.path() + u"/.opencode"_s);
    hold(project.path());
    QList<QJsonObject> waiting = objects(R"([
        {"id":"asked","sessionID":"ses_1","permission":"bash","patterns":["git status --short"],"always":["git status *"]}
    ])");
    // Builds the reply anew for each call from the captured list, so clearing that list later
    // makes the permission vanish from OpenCode without a new route.
    opencode.route("GET", u"/permission"_s, [&](const FakeRequest &) {
        QJsonArray list;
        for (const QJsonObject &p : waiting)
            list.append(p);
        return FakeReply::json(list);
    });
    opencode.route("GET", u"/session/ses_1"_s, FakeReply::json(object(R"({"id":"ses_1","permission":[]})")));
    opencode.route("POST", u"/permission/asked/reply"_s, FakeReply::json(QJsonValue(true)));

    Wire::Request once = request("permission");
    once.permissionID = u"asked"_s;
    once.project = project.path();
    once.reply = u"once"_s;
    // An answer for this one time changes no settings, so there is nothing a restart would have to
    // pick up.
    EXPECT_EQ(answerTo(once), QList<Wire::Event>{done});
    EXPECT_FALSE(modelSources.restartNeeded());

    Wire::Request always = once;
    always.reply = u"always"_s;
    // The granted pattern "git *" is wider than the "git status *" OpenCode offered. The lasting
    // grant ends up in the project's opencode.json, and the restart mark goes up with it.
    always.grant = PermissionGrant{u"bash"_s, {u"git *"_s}, true};
    EXPECT_EQ(answerTo(always), QList<Wire::Event>{done});
    EXPECT_TRUE(modelSources.restartNeeded());
    EXPECT_TRUE(QFile::exists(project.path() + u"/.opencode/opencode.json"_s));

    // The restart request clears the mark again.
    EXPECT_EQ(answerTo(request("opencode.restart")), QList<Wire::Event>{done});
    EXPECT_FALSE(modelSources.restartNeeded());

    // A request OpenCode no longer has comes back as "failed", and marks nothing.
    waiting.clear();
    opencode.route("POST", u"/permission/asked/reply"_s, FakeReply::json(object(R"({"message":"gone"})"), 404));
    const QList<Wire::Event> events = answerTo(always);
    ASSERT_EQ(kindsOf(events), (QStringList{u"failed"_s, u"done"_s}));
    // The mark was taken down just before, so this shows that the failed answer did not raise it.
    // The request is the same one that raised it while OpenCode still had the permission.
    EXPECT_FALSE(modelSources.restartNeeded());
}

TEST_F(DispatchTest, PendingCommandsAndQuestions)
{
    opencode.route("GET", u"/permission"_s, FakeReply::json(json(R"([
        {"id":"per_1","sessionID":"ses_1","permission":"bash","patterns":["ls"]}
    ])")));
    opencode.route("GET", u"/question"_s, FakeReply::json(json(R"([
        {"id":"que_1","sessionID":"ses_1","questions":[{"question":"Which?","options":[{"label":"A"}]}]}
    ])")));
    opencode.route("GET", u"/command"_s, FakeReply::json(json(R"([{"name":"review","description":"Review"}])")));

    Wire::Request pending = request("pending");
    pending.project = u"/p"_s;
    // Permissions and questions come from two separate listings but reach the client in a single
    // event.
    QList<Wire::Event> events = answerTo(pending);
    ASSERT_EQ(kindsOf(events), (QStringList{u"pending"_s, u"done"_s}));
    EXPECT_EQ(events[0].permissions->size(), 1);
    EXPECT_EQ(events[0].permissions->first().id, u"per_1"_s);
    EXPECT_EQ(events[0].questions->first().id, u"que_1"_s);
    // Nothing was cleared beforehand, so this also holds that starting the server asked OpenCode
    // for nothing but its health.
    EXPECT_EQ(targets(), (QList<QByteArray>{"GET /permission?directory=/p", "GET /question?directory=/p"}));

    // Either listing failing fails the request.
    opencode.route("GET", u"/question"_s, FakeReply::empty(500));
    // The permission listing still works here; half an answer would look as if no question were
    // waiting.
    EXPECT_EQ(kindsOf(answerTo(pending)), (QStringList{u"failed"_s, u"done"_s}));

    events = answerTo(request("commands"));
    ASSERT_EQ(kindsOf(events), (QStringList{u"commands"_s, u"done"_s}));
    // Looks for the one routed command instead of comparing the full list, so the test does not
    // depend on what else the answer may contain.
    bool listed = false;
    for (const AgentCommand &command : *events[0].commands)
        listed |= command.name == u"review";
    EXPECT_TRUE(listed);

    Wire::Request answer = request("question");
    answer.questionID = u"que_1"_s;
    answer.project = u"/p"_s;
    // The outer list has one entry for each question and the inner one holds the labels chosen for
    // it, so this answers the single question with "A".
    answer.answers = QList<QStringList>{{u"A"_s}};
    opencode.clearRequests();
    EXPECT_EQ(answerTo(answer), QList<Wire::Event>{done});
    EXPECT_EQ(targets(), QList<QByteArray>{"POST /question/que_1/reply?directory=/p"});
}

TEST_F(DispatchTest, McpListsTheRegistryForTheProjectAndSession)
{
    opencode.route("GET", u"/mcp"_s, FakeReply::json(object(R"({"web":{"status":"connected"}})")));
    Wire::Request withSession = request("mcp");
    withSession.project = u"/p"_s;
    withSession.session = u"ses_1"_s;
    Wire::Request withoutSession = request("mcp");
    withoutSession.project = u"/p"_s;
    // Turns "web" off by default, so that the default and the state within a session can differ
    // below.
    mcp.setDefaults({{u"web"_s, false}});

    Wire::Event off(Wire::EventKind::mcp);
    off.mcp = QList<McpServer>{{.name = u"web"_s, .status = u"connected"_s, .enabled = false,
                                .defaultEnabled = false, .configured = false}};
    // Only enabled differs within the session; defaultEnabled stays false, as the default itself
    // is unchanged. The session is not routed, so the fallback's empty object stands for one
    // without settings of its own.
    Wire::Event inSession = off;
    inSession.mcp->first().enabled = true; // the session has no switch and nothing denies it
    const struct {
        const char *name;
        Wire::Request request;
        QList<Wire::Event> expected;
        // Compared on each row, so an empty list here does mean that nothing may be sent. The
        // session is looked up only when the request names one, and after the server listing.
        QList<QByteArray> sent;
    } cases[] = {
        {"without a project the registry is not asked", request("mcp"),
         {failed(u"The \"mcp\" request needs \"project\": the project's folder."_s), done}, {}},
        {"a project", withoutSession, {off, done}, {"GET /mcp?directory=/p"}},
        {"a project and a session", withSession, {inSession, done},
         {"GET /mcp?directory=/p", "GET /session/ses_1?directory=/p"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        opencode.clearRequests();
        EXPECT_EQ(answerTo(c.request), c.expected);
        EXPECT_EQ(targets(), c.sent);
    }

    opencode.route("GET", u"/mcp"_s, FakeReply::json(object(R"({"data":{"message":"MCP is broken"}})"), 500));
    // A failed server listing is reported in OpenCode's own words and no partial list is sent,
    // even though the request names a session.
    EXPECT_EQ(answerTo(withSession), (QList<Wire::Event>{failed(u"OpenCode /mcp: MCP is broken"_s), done}));
}

} // namespace
} // namespace kestrel::test
