// The v2 client against a strict fake v2 server: the exact requests each operation sends,
// what it makes of the answers, and how it fails.
#include "adaptertesting.h"

#include "kit/model/project.h"
#include "kit/rules/attachmentdelivery.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::FakeRequest;
using test::Sent;
using Error = AdapterError;

// Fixes the one session the strict fake holds, so a test can declare a V2 without arguments and
// use ses_1. Another session has to be inserted by the test itself.
struct V2 : test::StrictV2 {
    V2() : StrictV2(u"ses_1"_s) {}
};

// The folder has a space and an ampersand because both break a query if they are sent as they are.
const QByteArray dir = "/tmp/a b&c";
// The form in which that folder must travel: the key's brackets become %5B and %5D, the space %20
// and the ampersand %26, while slashes stay. A raw ampersand would cut the value off at "a b" and
// start another parameter.
const QByteArray located = "location%5Bdirectory%5D=/tmp/a%20b%26c";

// Expected location for operations that take no folder, such as models, commands and agents. It
// uses the adapter's own encoder, so a wrong encoding would not show here; the literal in
// "located" is what pins that.
QByteArray chats() { return "location%5Bdirectory%5D=" + OpenCodeAdapter::encodeQueryValue(Project::chatsFolder()); }

// A template, because the operations compared here return outcomes of different types. An empty
// string stands for success.
template <class T>
QString failure(const OpenCodeAdapter::Outcome<T> &result)
{
    return result.ok() ? QString() : result.error().description();
}

// Expected lists are complete and ordered, so an operation that needs two or three requests must
// send them in this order and no others. The mode "git" of the client goes out as "working", while
// the result still says "git". An empty search leaves the parameter out, and parentID=null asks
// for sessions without a parent.
TEST(OpenCodeV2Client, SendsExactlyTheRequestsOfEachOperation)
{
    V2 v2;
    const OpenCodeAdapter &a = v2.adapter;
    const QString d = QString::fromUtf8(dir);
    // Name and timeout must not show up in the body that is sent: the name goes into the path as
    // my%20tools%2Fx, where the slash may not split it, and the timeout is dropped. enabled =
    // false is turned round into "disabled": true.
    const McpServerConfig server{.name = u"my tools/x"_s, .type = u"remote"_s, .url = u"https://x"_s,
                                 .timeout = 5000, .enabled = false};
    const struct {
        const char *name;
        std::function<void()> run;
        QList<Sent> expected;
    } cases[] = {
        {"projects", [&] { EXPECT_TRUE(test::await(a.projects()).ok()); }, {{"GET", "/api/project"}}},
        {"sessions", [&] { EXPECT_TRUE(test::await(a.sessions(100, std::nullopt)).ok()); },
         {{"GET", "/api/session?limit=100&order=desc&parentID=null"}}},
        {"sessions with a search", [&] { EXPECT_TRUE(test::await(a.sessions(100, u"R&D x"_s)).ok()); },
         {{"GET", "/api/session?limit=100&order=desc&parentID=null&search=R%26D%20x"}}},
        {"sessions with an empty search", [&] { EXPECT_TRUE(test::await(a.sessions(5, u""_s)).ok()); },
         {{"GET", "/api/session?limit=5&order=desc&parentID=null"}}},
        {"create", [&] { EXPECT_EQ(test::await(a.createSession(d)).value().id, u"ses_v2_1"_s); },
         {{"POST", "/api/session", test::json(R"({"location":{"directory":"/tmp/a b&c"}})")}}},
        {"one session's rules", [&] { EXPECT_TRUE(test::await(a.sessionRules(u"ses_1"_s, d)).ok()); },
         {{"GET", "/api/session/ses_1"}}},
        {"working changes, git mode", [&] { EXPECT_EQ(test::await(a.workingChanges(d, u"git"_s))->mode, u"git"_s); },
         {{"GET", "/api/vcs?" + located}, {"GET", "/api/vcs/diff?mode=working&" + located}}},
        {"working changes, branch mode", [&] { EXPECT_TRUE(test::await(a.workingChanges(d, u"branch"_s)).ok()); },
         {{"GET", "/api/vcs?" + located}, {"GET", "/api/vcs/diff?mode=branch&" + located}}},
        {"permissions", [&] { EXPECT_TRUE(test::await(a.pendingPermissions(d)).ok()); },
         {{"GET", "/api/permission/request?" + located}}},
        {"questions", [&] { EXPECT_TRUE(test::await(a.pendingQuestions(d)).ok()); }, {{"GET", "/api/form?" + located}}},
        {"default model", [&] { EXPECT_TRUE(test::await(a.defaultModel()).ok()); },
         {{"GET", "/api/model/default?" + chats()}}},
        {"models", [&] { EXPECT_TRUE(test::await(a.models()).ok()); },
         {{"GET", "/api/model?" + chats()}, {"GET", "/api/provider?" + chats()}, {"GET", "/api/model/default?" + chats()}}},
        {"context limits", [&] { EXPECT_TRUE(test::await(a.contextLimits()).ok()); }, {{"GET", "/api/model?" + chats()}}},
        {"commands", [&] { EXPECT_TRUE(test::await(a.commands()).ok()); }, {{"GET", "/api/command?" + chats()}}},
        {"agents", [&] { EXPECT_TRUE(test::await(a.agents()).ok()); }, {{"GET", "/api/agent?" + chats()}}},
        {"mcp servers", [&] { EXPECT_TRUE(test::await(a.mcpServers(d)).ok()); }, {{"GET", "/api/mcp?" + located}}},
        {"add a disabled mcp server",
         [&] { EXPECT_EQ(test::await(a.addMcp(server, d))->status, u"disabled"_s); },
         {{"PUT", "/api/experimental/mcp/my%20tools%2Fx?" + located,
           test::json(R"({"config":{"type":"remote","url":"https://x","disabled":true}})")},
          {"GET", "/api/mcp?" + located}}},
        {"disconnect", [&] { EXPECT_TRUE(test::await(a.disconnectMcp(u"a b"_s, d)).ok()); },
         {{"POST", "/api/experimental/mcp/a%20b/disconnect?" + located, test::json("{}")}}},
        {"background jobs", [&] { EXPECT_TRUE(test::await(a.backgroundJobs(u"ses_1"_s, d)).ok()); },
         {{"GET", "/api/shell?" + located}}},
        {"transcript", [&] { EXPECT_TRUE(test::await(a.transcript(u"ses_1"_s, d)).ok()); },
         {{"GET", "/api/session/ses_1/message?limit=200&order=asc"}}},
        {"summarize",
         [&] { EXPECT_EQ(test::await(a.runBuiltin(OpenCodeAdapter::Builtin::summarize, u"ses_1"_s, d, {}, {})).value(), std::nullopt); },
         {{"POST", "/api/session/ses_1/compact", test::json("{}")}}},
        {"redo",
         [&] { EXPECT_EQ(test::await(a.runBuiltin(OpenCodeAdapter::Builtin::redo, u"ses_1"_s, d, {}, {})).value(), u"Restored."_s); },
         {{"DELETE", "/api/session/ses_1/revert"}}},
        {"share touches nothing",
         [&] {
             // The text is made by the client. The row's request list is empty, so asking the
             // server first would fail the comparison.
             EXPECT_EQ(test::await(a.runBuiltin(OpenCodeAdapter::Builtin::share, u"ses_1"_s, d, {}, {})).value(),
                       u"OpenCode 2 removed session sharing."_s);
         },
         {}},
        {"undo with nothing to undo",
         [&] { EXPECT_EQ(test::await(a.runBuiltin(OpenCodeAdapter::Builtin::undo, u"ses_1"_s, d, {}, {})).value(), u"Nothing to undo."_s); },
         {{"GET", "/api/session/ses_1"}, {"GET", "/api/session/ses_1/message?limit=200&order=asc"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one server, so the log has to start empty for a row's list to match.
        v2.server.clearRequests();
        c.run();
        EXPECT_EQ(test::sent(v2.server), c.expected);
        // The strict fake notes requests it does not accept. Checking this besides the list shows
        // that the expected requests are valid ones, not merely the ones sent.
        EXPECT_TRUE(v2.fake.refused().isEmpty());
    }
}

// Text from a caller has to stay a value: one query value for a mode, one path segment for an id.
TEST(OpenCodeV2Client, ValuesFromAClientNeverChangeTheRequestsShape)
{
    V2 v2;
    // A mode that tries to name another folder stays one value of "mode".
    const auto changes = test::await(v2.adapter.workingChanges(u"/tmp/p"_s, u"working&location%5Bdirectory%5D=/other"_s));
    // The percent signs already in the mode are escaped again, so %5B becomes %255B, and decoding
    // once gives back the text the caller passed.
    EXPECT_EQ(v2.server.requests().last().target,
              "/api/vcs/diff?mode=working%26location%255Bdirectory%255D%3D/other&location%5Bdirectory%5D=/tmp/p");
    // Two parameters, mode and folder. A raw ampersand inside the mode would have made a third
    // one.
    EXPECT_EQ(v2.server.requests().last().query.size(), 2);
    EXPECT_FALSE(changes.ok()); // the strict server knows no such mode

    const struct {
        QString id;
        QByteArray target; // empty: refused before anything is sent
    } ids[] = {
        {u"a/b"_s, "/api/session/a%2Fb"},
        {u"x?y=1#z"_s, "/api/session/x%3Fy=1%23z"},
        {u".."_s, {}},
        {u""_s, {}},
    };
    // For an id that is sent only the target is compared. The fake holds no session by these
    // names, so the result says nothing about the encoding.
    for (const auto &c : ids) {
        SCOPED_TRACE(c.id.toStdString());
        v2.server.clearRequests();
        const auto result = test::await(v2.adapter.parentID(c.id, std::nullopt));
        if (c.target.isEmpty()) {
            // An empty log proves that the id was refused locally; a failed result alone could
            // also have come from the server.
            EXPECT_TRUE(v2.server.requests().isEmpty());
            EXPECT_FALSE(result.ok());
        } else {
            ASSERT_EQ(v2.server.requests().size(), 1);
            EXPECT_EQ(v2.server.requests().first().target, c.target);
        }
    }
}

TEST(OpenCodeV2Client, FailsWithTheServersWords)
{
    V2 v2;
    // The override is asked first, and nullopt hands the request on to the fake's own answer. The
    // routes it takes over fail in different ways: an error inside "data", a success without an
    // id, an error at the top level and a dropped connection.
    v2.fake.override = [](const FakeRequest &r) -> std::optional<FakeReply> {
        if (r.path == u"/api/project")
            return FakeReply::json(test::object(R"({"data":{"message":"boom","ref":"r1"}})"), 500);
        if (r.path == u"/api/session" && r.method == "POST")
            return FakeReply::json(test::object(R"({"data":{"title":"no id"}})"));
        if (r.path == u"/api/session/ses_1/revert")
            return FakeReply::json(test::object(R"({"message":"nothing staged"})"), 404);
        if (r.path == u"/api/session/ses_1/message")
            return FakeReply::drop();
        return std::nullopt;
    };
    const OpenCodeAdapter &a = v2.adapter;
    // Both the message and its ref are found inside "data" and joined as "boom (r1)".
    EXPECT_EQ(failure(test::await(a.projects())), u"OpenCode /api/project: boom (r1)"_s);
    EXPECT_EQ(failure(test::await(a.createSession(u"/p"_s))), u"OpenCode /api/session: no id in response"_s);
    EXPECT_EQ(failure(test::await(a.runBuiltin(OpenCodeAdapter::Builtin::redo, u"ses_1"_s, u"/p"_s, {}, {}))),
              u"OpenCode /api/session/ses_1/revert: nothing staged"_s);
    // Clears the log so that the check for the stage route sees only what undo sends.
    v2.server.clearRequests();
    const auto undo = test::await(a.runBuiltin(OpenCodeAdapter::Builtin::undo, u"ses_1"_s, u"/p"_s, {}, {}));
    EXPECT_FALSE(undo.ok());
    // Undo has to read the messages before it can stage a revert. That read is dropped here, so it
    // must stop without having changed the session.
    EXPECT_TRUE(v2.server.requestsTo(u"/api/session/ses_1/revert/stage"_s).isEmpty());
    // A question the server no longer lists is refused before anything is posted.
    EXPECT_EQ(failure(test::await(a.answerQuestion(u"form_gone"_s, u"/p"_s, {{u"x"_s}}))),
              u"OpenCode /api/form: That question is no longer pending."_s);
    // The question is looked up in the server's form list before an answer goes out, so an unknown
    // id ends there and the fake records no reply.
    EXPECT_TRUE(v2.fake.replies().isEmpty());
}

// The version must be text at the top level of the answer. Other v2 answers are unwrapped from
// "data", but a version found only in there does not count, nor does a number.
TEST(OpenCodeV2Client, HealthReadsTheInfoVersion)
{
    const struct {
        const char *name;
        FakeReply reply;
        QString expected; // the version, or the failure's text
        bool ok;
    } cases[] = {
        {"a text version", FakeReply::json(test::object(R"({"version":"2.1.0"})")), u"2.1.0"_s, true},
        {"a number", FakeReply::json(test::object(R"({"version":2})")), u"OpenCode /api/info: no version in response"_s, false},
        {"only inside data", FakeReply::json(test::object(R"({"data":{"version":"2"}})")),
         u"OpenCode /api/info: no version in response"_s, false},
        {"an empty body", FakeReply::empty(200), u"OpenCode /api/info: no version in response"_s, false},
        {"a refusal", FakeReply::json(test::object(R"({"message":"nope"})"), 503), u"OpenCode /api/info: nope"_s, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeOpenCodeServer server;
        server.route("GET", u"/api/info"_s, c.reply);
        // No password is given to the adapter, and none was set on this server, so the two agree.
        const auto health = test::await(OpenCodeAdapter(server.port(), OpenCodeAdapter::API::v2).health());
        EXPECT_EQ(health.ok(), c.ok);
        // One column serves both outcomes; ok was compared just before, so a version can't pass
        // for an error text unnoticed.
        EXPECT_EQ(health.ok() ? health->version : health.error().description(), c.expected);
    }
}

// Models are filtered, named after their provider and sorted. The default is checked against what
// the filter left over, so the model list and the default request have to be read together.
TEST(OpenCodeV2Client, ReadsModelsProvidersAndLimits)
{
    V2 v2;
    // Provider "c" has no models and "z" is missing here, though a model below names it.
    v2.fake.providers = test::json(R"([{"id":"b","name":"beta"},{"id":"a","name":"Alpha"},{"id":"c"}])").toArray();
    // Dropped are the model with enabled false, the one with tools false and the one without a
    // provider. The text "no" is not the boolean false, so m3 stays. It counts as reasoning
    // because the reasoningField key is present, even as null; m2 does because its variants array
    // has an entry, while the empty object of m4 does not count. Image or PDF input counts as
    // attachment support.
    v2.fake.models = test::json(R"([
        {"providerID":"b","id":"m1","name":"Cm","limit":{"context":0}},
        {"providerID":"b","id":"m2","name":"bm","capabilities":{"input":["text","pdf"]},"variants":[{}]},
        {"providerID":"a","id":"m3","enabled":"no","compatibility":{"reasoningField":null},"limit":{"context":1000}},
        {"providerID":"a","id":"off","enabled":false},
        {"providerID":"a","id":"notools","capabilities":{"tools":false}},
        {"providerID":"z","id":"m4","variants":{},"capabilities":{"input":["image"]}},
        {"id":"orphan"}
    ])").toArray();
    v2.fake.defaultModel = test::object(R"({"providerID":"a","id":"off"})");
    const auto list = test::await(v2.adapter.models());
    ASSERT_TRUE(list.ok());
    QStringList order;
    // The two digits are reasoning and attachment, so "10" means reasoning without attachments.
    // Both optionals are dereferenced and must be set for a listed model.
    for (const AgentModel &m : list->models)
        order.append(m.id() + u'|' + m.provider + u'|' + QString::number(*m.reasoning) + QString::number(*m.attachment));
    // Providers as named (upper case first), names lower-cased within one provider.
    EXPECT_EQ(order, (QStringList{u"a/m3|Alpha|10"_s, u"b/m2|beta|11"_s, u"b/m1|beta|00"_s, u"z/m4|z|01"_s}));
    // The default names a model the filter dropped: the first one stands in.
    EXPECT_EQ(list->defaultModel, u"a/m3"_s);

    // Now the default is in the filtered list, so it is used as it stands and nothing stands in
    // for it.
    v2.fake.defaultModel = test::object(R"({"providerID":"b","id":"m1"})");
    EXPECT_EQ(test::await(v2.adapter.models())->defaultModel, u"b/m1"_s);
    // A default without a model id is no default: the call succeeds with an empty value and does
    // not fail.
    v2.fake.defaultModel = test::object(R"({"providerID":"b"})");
    EXPECT_EQ(test::await(v2.adapter.defaultModel()).value(), std::nullopt);

    // m1 reports a context of 0, which is left out as unknown, and models without a limit don't
    // appear, so only the 1000 of m3 remains.
    const auto limits = test::await(v2.adapter.contextLimits());
    EXPECT_EQ(limits.value(), (QHash<QString, qint64>{{u"a/m3"_s, 1000}}));

    // A failing provider list only costs the names.
    v2.fake.override = [](const FakeRequest &r) -> std::optional<FakeReply> {
        if (r.path == u"/api/provider")
            return FakeReply::text("down", 500);
        return std::nullopt;
    };
    // Without the provider list the provider's id takes the place of its name, "a" for "Alpha",
    // and the models are still returned.
    EXPECT_EQ(test::await(v2.adapter.models())->models.first().provider, u"a"_s);
}

// The three lists are checked for what is merged in, what is dropped and how a missing field
// reads. A dash stands for a description or source that is not set.
TEST(OpenCodeV2Client, ListsCommandsAgentsAndMcpServers)
{
    V2 v2;
    // The server has its own "undo", while "redo" and "summarize" are absent from its list. The
    // entry without a name can't be called and is dropped.
    v2.fake.commands = test::json(R"([{"name":"undo","description":"server undo"},{"name":"share"},{"name":"Zed"},{"description":"x"}])").toArray();
    QStringList commands;
    // Held in a variable so that the outcome outlives the loop that walks its list.
    const auto commandList = test::await(v2.adapter.commands());
    for (const AgentCommand &c : *commandList)
        commands.append(c.name + u'|' + c.description.value_or(u"-"_s) + u'|' + c.source.value_or(u"-"_s));
    // The client adds its own redo and summarize, marked with the source "session", but does not
    // replace the server's undo. Sorting is by plain character order, so "Zed" stands before the
    // lower-case names, unlike models, whose names are compared in lower case.
    EXPECT_EQ(commands, (QStringList{u"Zed|-|-"_s, u"redo|restore what undo reverted|session"_s, u"share|-|-"_s,
                                     u"summarize|compact this conversation, keeping the key context|session"_s,
                                     u"undo|server undo|-"_s}));

    // A subagent is left out, as are an agent whose hidden is true and one without an id. The text
    // "yes" is not the boolean true, so "y" stays, and it stays without a mode too.
    v2.fake.agents = test::json(R"([{"id":"build","mode":"primary"},{"id":"general","mode":"subagent"},
        {"id":"x","hidden":true},{"id":"y","hidden":"yes","description":"d"},{"name":"z"}])").toArray();
    QStringList agents;
    const auto agentList = test::await(v2.adapter.agents());
    for (const AgentInfo &agent : *agentList)
        agents.append(agent.name);
    EXPECT_EQ(agents, (QStringList{u"build"_s, u"y"_s}));

    // A status is read only from an object. Both the missing one and the bare text "up" therefore
    // come out as "unknown", and the error text is kept where there is one.
    v2.fake.mcp = test::json(R"([{"name":"a"},{"name":"b","status":{"status":"failed","error":"no"}},
        {"name":"c","status":"up"}])").toArray();
    const auto servers = test::await(v2.adapter.mcpServers(std::nullopt)).value();
    EXPECT_EQ(servers.value(u"a"_s), (OpenCodeAdapter::McpStatus{u"unknown"_s, std::nullopt}));
    EXPECT_EQ(servers.value(u"b"_s), (OpenCodeAdapter::McpStatus{u"failed"_s, u"no"_s}));
    EXPECT_EQ(servers.value(u"c"_s), (OpenCodeAdapter::McpStatus{u"unknown"_s, std::nullopt}));

    // An enabled server goes without "enabled"; one the server then does not list is unknown.
    v2.fake.override = [](const FakeRequest &r) -> std::optional<FakeReply> {
        // Only the read is taken over; the PUT that adds the server still reaches the fake.
        if (r.method == "GET" && r.path == u"/api/mcp")
            return FakeReply::json(test::object(R"({"data":[]})"));
        return std::nullopt;
    };
    // The lists read earlier are in the log too, and first() below has to be the PUT.
    v2.server.clearRequests();
    const McpServerConfig on{.name = u"n"_s, .type = u"local"_s, .command = QStringList{u"run"_s}};
    EXPECT_EQ(test::await(v2.adapter.addMcp(on, std::nullopt)).value(), (OpenCodeAdapter::McpStatus{u"unknown"_s, std::nullopt}));
    // Neither "enabled" nor "disabled" is sent for a server that is on.
    EXPECT_EQ(v2.server.requests().first().json(), test::json(R"({"config":{"type":"local","command":["run"]}})"));
}

TEST(OpenCodeV2Client, ReadsProjectsSessionsAndWorkingChanges)
{
    V2 v2;
    // "canonical" takes the part that "worktree" has in v1: an entry without it is dropped, and so
    // is "global".
    v2.fake.projects = test::json(R"([{"id":"none","canonical":"/n"},{"id":"old","canonical":"/o","time":{"updated":1000}},
        {"id":"global","canonical":"/"},{"id":"nocanon"},{"id":"new","canonical":"/w","name":"W","time":{"updated":3000}}])").toArray();
    QStringList projects;
    const auto projectList = test::await(v2.adapter.projects());
    for (const Project &p : *projectList)
        projects.append(p.id + u'|' + p.worktree);
    // Newest first, 3000 before 1000, and the project without a time comes last.
    EXPECT_EQ(projects, (QStringList{u"new|/w"_s, u"old|/o"_s, u"none|/n"_s}));

    // ses_1 has been in the fake since V2 was built, with nothing but an id, so it serves as the
    // bare case beside this full one.
    v2.fake.sessions.insert(u"ses_2"_s, test::object(R"({"id":"ses_2","title":"T","location":{"directory":"/d"},"time":{"updated":2500}})"));
    v2.fake.sessions.insert(u"ses_3"_s, test::object(R"({"id":"ses_3","parentID":"ses_2"})"));
    const auto sessions = test::await(v2.adapter.sessions(100, std::nullopt)).value();
    ASSERT_EQ(sessions.size(), 2); // ses_1 and ses_2: a child is not listed
    // Sessions are told apart by id, not by position, so this test does not fix their order.
    for (const Session &s : sessions) {
        if (s.id == u"ses_2") {
            EXPECT_EQ(s.title, u"T"_s);
            EXPECT_EQ(s.directory, u"/d"_s);
            EXPECT_EQ(s.updated, Date::fromUnixMilliseconds(2500));
        } else {
            EXPECT_EQ(s.directory, std::nullopt);
            EXPECT_EQ(s.updated, std::nullopt);
        }
    }

    // In v2 the branch is an object holding the current and the default name.
    v2.fake.vcs = test::object(R"({"branch":{"current":"feat","default":"main"}})");
    // Stored under the server's word "working", although the call below asks for "git".
    v2.fake.vcsDiffs.insert(u"working"_s, test::json(R"([{"file":"a","patch":"p","additions":"2","deletions":1,"status":"modified"},{"patch":"q"}])").toArray());
    const auto changes = test::await(v2.adapter.workingChanges(u"/d"_s, u"git"_s)).value();
    EXPECT_EQ(changes.branch, u"feat"_s);
    EXPECT_EQ(changes.defaultBranch, u"main"_s);
    ASSERT_EQ(changes.files.size(), 1);
    // The text "2" is no number, so additions stay unset while the deletions count is kept. The
    // second entry has no file name and is dropped.
    EXPECT_EQ(changes.files.first(), (FileDiff{u"a"_s, u"p"_s, std::nullopt, 1, u"modified"_s}));
    // A bare text in place of the object is not taken for the current branch.
    v2.fake.vcs = test::object(R"({"branch":"main"})");
    EXPECT_EQ(test::await(v2.adapter.workingChanges(u"/d"_s, u"git"_s))->branch, std::nullopt);
}

// v2 answers are rewritten into the structures that v1 uses, so code behind the adapter needs only
// one form of permissions and questions.
TEST(OpenCodeV2Client, PermissionsAndFormsReadInTheV1Shapes)
{
    V2 v2;
    // In the new words, action becomes permission, resource becomes patterns and save becomes
    // always. The additional "extra" key does no harm, and the second entry, with only a session
    // id, is dropped.
    v2.fake.permissions = test::json(R"([{"id":"per_1","sessionID":"ses_1","action":"bash","resource":["ls -la"],
        "save":["ls *"],"metadata":{"command":"ls -la"},"extra":1},{"sessionID":"x"}])").toArray();
    const auto permissions = test::await(v2.adapter.pendingPermissions(u"/d"_s)).value();
    ASSERT_EQ(permissions.size(), 1);
    EXPECT_EQ(permissions.first().permission, u"bash"_s);
    EXPECT_EQ(permissions.first().patterns, QStringList{u"ls -la"_s});
    EXPECT_EQ(permissions.first().always, QStringList{u"ls *"_s});
    EXPECT_EQ(permissions.first().sessionID, u"ses_1"_s);

    // The question is the field's title or, failing that, its description. The header falls back
    // to the form's title, which is how "Setup" heads the second question. A boolean turns into
    // the options Yes and No, a string without options into free text, and multiselect sets
    // "multiple". An option without a label shows its value.
    const struct {
        const char *name;
        const char *form;
        // A single field that can't be shown withdraws the whole form, even if the others are
        // fine: an answer to part of it would leave that field out unnoticed.
        const char *expected; // the v1 question, or null when the form cannot be offered
    } forms[] = {
        {"a boolean and a free text", R"({"id":"f","sessionID":"s","title":"Setup","fields":[
            {"key":"ok","type":"boolean","title":"Proceed?"},{"key":"name","type":"string","description":"Your name"}]})",
         R"({"id":"f","sessionID":"s","questions":[
            {"question":"Proceed?","header":"Proceed?","options":[{"label":"Yes"},{"label":"No"}],"multiple":false,"custom":false},
            {"question":"Your name","header":"Setup","options":[],"multiple":false,"custom":true}]})"},
        {"options with values and descriptions", R"({"id":"f","fields":[{"key":"k","type":"multiselect",
            "options":[{"label":"Red","value":"r","description":"warm"},{"value":"b"},{}]}]})",
         R"({"id":"f","sessionID":null,"questions":[{"question":"","header":"","options":[
            {"label":"Red","description":"warm"},{"label":"b"},{"label":""}],"multiple":true,"custom":false}]})"},
        {"custom kept with options", R"({"id":"f","fields":[{"key":"k","type":"string","custom":true,"options":[{"label":"a"}]}]})",
         R"({"id":"f","sessionID":null,"questions":[{"question":"","header":"","options":[{"label":"a"}],"multiple":false,"custom":true}]})"},
        {"an unknown field type", R"({"id":"f","fields":[{"key":"a","type":"string"},{"key":"b","type":"date"}]})", nullptr},
        {"a field without a type", R"({"id":"f","fields":[{"key":"a"}]})", nullptr},
        {"no fields", R"({"id":"f","fields":[]})", nullptr},
        {"no text id", R"({"id":3,"fields":[{"key":"a","type":"string"}]})", nullptr},
    };
    for (const auto &c : forms) {
        SCOPED_TRACE(c.name);
        const auto question = OpenCodeAdapter::questionV2(test::object(c.form));
        if (!c.expected) {
            EXPECT_EQ(question, std::nullopt);
            continue;
        }
        EXPECT_EQ(question, test::object(c.expected));
        // The rewritten JSON also has to be readable as a v1 question, including the forms whose
        // sessionID came out as null.
        ASSERT_TRUE(OpenCodeAdapter::questionRequest(*question));
    }
}

// Answers are matched to fields by position, and labels are translated back into the values the
// form defines. An answer that matches no option refuses the whole set.
TEST(OpenCodeV2Client, AnswersBecomeFormValues)
{
    // The second field has no key, so it can't be sent, yet it still uses up a position: in the
    // first row below "skipped" belongs to it and "Red" to color.
    const QJsonObject form = test::object(R"({"id":"f","sessionID":"ses_1","fields":[
        {"key":"ok","type":"boolean"},
        {"type":"string"},
        {"key":"color","type":"string","options":[{"label":"Red","value":"r"},{"label":"Blue"}]},
        {"key":"tags","type":"multiselect","options":[{"label":"A","value":"a"},{"label":"B","value":"b"}]},
        {"key":"note","type":"string"}]})");
    // An empty answer and a missing one differ for a multiselect: the second row gives tags an
    // empty answer and sends [], the third stops before tags and sends nothing for it. Booleans
    // and texts with an empty answer are left out. "yes" is refused because labels are compared
    // with their case.
    const struct {
        const char *name;
        QList<QStringList> answers;
        const char *expected; // the values, or null when refused
    } cases[] = {
        {"labels stand for their values", {{u"Yes"_s}, {u"skipped"_s}, {u"Red"_s}, {u"A"_s, u"B"_s}, {u"hi"_s}},
         R"({"ok":true,"color":"r","tags":["a","b"],"note":"hi"})"},
        {"an option without a value sends its label", {{u"No"_s}, {}, {u"Blue"_s}, {}, {}},
         R"({"ok":false,"color":"Blue","tags":[]})"},
        {"fewer answers than fields", {{}, {}, {u"Red"_s}}, R"({"color":"r"})"},
        {"a label that is no option", {{u"Yes"_s}, {}, {u"Green"_s}}, nullptr},
        {"a choice that is no option", {{}, {}, {}, {u"A"_s, u"C"_s}}, nullptr},
        {"a boolean that is neither", {{u"yes"_s}}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = OpenCodeAdapter::formAnswerV2(form, c.answers);
        if (!c.expected) {
            ASSERT_FALSE(values.ok());
            // The refusal must be the same text for a wrong text option, a wrong choice beside a
            // right one and a wrong boolean.
            EXPECT_EQ(values.error().description(), u"OpenCode /api/form: That answer isn't one of the question's options."_s);
            continue;
        }
        EXPECT_EQ(values.value(), test::object(c.expected));
    }

    // Posted to the form's session, and refused answers post nothing.
    V2 v2;
    v2.fake.forms.append(form);
    EXPECT_FALSE(test::await(v2.adapter.answerQuestion(u"f"_s, u"/d"_s, {{u"Yes"_s}, {}, {u"Green"_s}})).ok());
    // "Green" is caught after the form was read but before the reply, so "Yes", valid in itself,
    // is not sent either.
    EXPECT_TRUE(v2.fake.replies().isEmpty());
    v2.server.clearRequests();
    ASSERT_TRUE(test::await(v2.adapter.answerQuestion(u"f"_s, u"/d"_s, {{u"Yes"_s}, {}, {u"Red"_s}})).ok());
    // last() is used because the form list is fetched before the reply is posted. The session in
    // the path comes from the form, as the caller passes only the form's id and a folder.
    EXPECT_EQ(test::sent(v2.server).last(),
              (Sent{"POST", "/api/session/ses_1/form/f/reply", test::json(R"({"answer":{"ok":true,"color":"r"}})")}));
    EXPECT_TRUE(v2.fake.refused().isEmpty());
}

// A shell is a background job of a session only while it runs and only if its metadata names that
// session.
TEST(OpenCodeV2Client, ShellsBecomeBackgroundJobs)
{
    V2 v2;
    // Just sh1 meets both conditions: sh2 has exited, sh3 belongs to another session and sh4 names
    // none.
    v2.fake.shells = test::json(R"([
        {"id":"sh1","status":"running","command":"npm run dev","metadata":{"sessionID":"ses_1"},"time":{"started":1500}},
        {"id":"sh2","status":"exited","metadata":{"sessionID":"ses_1"}},
        {"id":"sh3","status":"running","metadata":{"sessionID":"other"}},
        {"id":"sh4","status":"running"}])").toArray();
    const auto jobs = test::await(v2.adapter.backgroundJobs(u"ses_1"_s, u"/d"_s)).value();
    EXPECT_EQ(jobs, (QList<BackgroundJob>{{u"sh1"_s, u"shell"_s, u"npm run dev"_s, Date::fromUnixMilliseconds(1500)}}));
    // The decoder does accept a running shell without a session, so leaving out sh4 is up to
    // backgroundJobs, which compares the session ids.
    const auto loose = OpenCodeAdapter::runningShellV2(test::object(R"({"id":"sh4","status":"running"})"));
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->sessionId, std::nullopt);
    // A missing command reads as empty text, and a missing start time stays unset.
    EXPECT_EQ(loose->job, (BackgroundJob{u"sh4"_s, u"shell"_s, QString(), std::nullopt}));
}

// The session is read once and only a model or agent that differs from it is posted. A provider
// without a model selects nothing, so not even the read is made. In the last row the model id is
// still "m", but the provider changed, and that counts as a new model; the model is posted before
// the agent.
TEST(OpenCodeV2Client, SelectsOnlyWhatDiffers)
{
    const struct {
        const char *name;
        std::optional<QString> provider, model, agent;
        QList<QByteArray> posted; // the routes posted to, after the session read
        bool reads;
    } cases[] = {
        {"a provider alone", u"p"_s, std::nullopt, std::nullopt, {}, false},
        {"both current", u"p"_s, u"m"_s, u"build"_s, {}, true},
        {"a new agent", u"p"_s, u"m"_s, u"plan"_s, {"/api/session/ses_1/agent"}, true},
        {"a new model", u"p"_s, u"n"_s, u"build"_s, {"/api/session/ses_1/model"}, true},
        {"both new", u"q"_s, u"m"_s, u"plan"_s, {"/api/session/ses_1/model", "/api/session/ses_1/agent"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A server per row, so that nothing an earlier row posted can count in this one or change
        // what it reads.
        V2 v2;
        // Replaces the bare ses_1 from the constructor, which has neither a model nor an agent to
        // compare with.
        v2.fake.sessions.insert(u"ses_1"_s, test::object(R"({"id":"ses_1","model":{"providerID":"p","id":"m"},"agent":"build"})"));
        ASSERT_TRUE(test::await(v2.adapter.selectModelAndAgentV2(u"ses_1"_s, c.provider, c.model, c.agent)).ok());
        QList<QByteArray> posted;
        for (const FakeRequest &r : v2.server.requests()) {
            if (r.method == "POST")
                posted.append(r.target);
        }
        EXPECT_EQ(posted, c.posted);
        // The selections are posted to longer paths, so this counts just the read of the session
        // itself.
        EXPECT_EQ(v2.server.requestsTo(u"/api/session/ses_1"_s).size(), c.reads ? 1 : 0);
        EXPECT_TRUE(v2.fake.refused().isEmpty());
    }
}

// Text files are written into the prompt's text, while images and PDFs travel as separate files.
// One attachment that can't be used refuses the whole prompt.
TEST(OpenCodeV2Client, PromptContentInlinesTextAndAttachesFiles)
{
    const auto base64 = [](const QByteArray &bytes) { return QString::fromLatin1(bytes.toBase64()); };
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
    const Attachment image{u"1"_s, u"shot.png"_s, u"image/png"_s, base64(png)};
    const Attachment pdf{u"2"_s, u"doc.pdf"_s, u"application/pdf"_s, base64("%PDF-1.4 x")};
    const Attachment notes{u"3"_s, u"notes.txt"_s, u"text/plain"_s, base64("hello")};
    const Attachment more{u"4"_s, u"more.md"_s, u"text/markdown"_s, base64("# more")};
    // One byte over the limit, the smallest size that has to be refused.
    const Attachment huge{u"5"_s, u"big.txt"_s, u"text/plain"_s, base64(QByteArray(AttachmentDelivery::maxTextBytes + 1, 'a'))};
    // The line break inside the base64 text is what makes it unusable, so decoding must be strict
    // and not skip such characters.
    const Attachment broken{u"6"_s, u"x.png"_s, u"image/png"_s, u"aGVs\nbG8="_s};
    // Dereferences the decoded data unchecked, so it may be used only with attachments whose
    // base64 is valid; it would not work for "broken".
    const auto block = [](const Attachment &a) {
        return AttachmentDelivery::promptText(a.name, QString::fromUtf8(*AttachmentDelivery::decodedData(a)));
    };
    // The data URI takes over the attachment's base64 text as it is, without decoding it and
    // encoding it again.
    const auto file = [](const Attachment &a) {
        return QJsonObject{{u"uri"_s, QString(u"data:"_s + a.mime + u";base64,"_s + a.data)}, {u"name"_s, a.name}};
    };
    // Text blocks follow the prompt in the order of the attachments, with a blank line before
    // each. That separator is added even if the prompt is empty, so the PDF row starts with two
    // line breaks. In the row that is too large, notes and image come first and would be fine, yet
    // neither is returned.
    const struct {
        const char *name;
        QString text;
        QList<Attachment> attachments;
        QString expectedText; // or the refusal
        QJsonArray expectedFiles;
        bool ok;
    } cases[] = {
        {"no attachments", u"hi"_s, {}, u"hi"_s, {}, true},
        {"an image", u"hi"_s, {image}, u"hi"_s, {file(image)}, true},
        {"two text files in order", u"hi"_s, {notes, more}, u"hi\n\n"_s + block(notes) + u"\n\n"_s + block(more), {}, true},
        {"a pdf and a text file", u""_s, {pdf, notes}, u"\n\n"_s + block(notes), {file(pdf)}, true},
        {"too large", u"hi"_s, {notes, image, huge}, u"big.txt is too large to send as text (limit 1024 KB)."_s, {}, false},
        {"not base64", u"hi"_s, {broken}, u"x.png isn't something the model can read. Send text files, images, or PDFs."_s, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto prompt = OpenCodeAdapter::v2Prompt(c.text, c.attachments);
        // Stops the test on a mismatch, since the lines below read either the error or the prompt,
        // depending on the row's flag.
        ASSERT_EQ(prompt.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(prompt.error().description(), c.expectedText);
            continue;
        }
        EXPECT_EQ(prompt->text, c.expectedText);
        EXPECT_EQ(prompt->files, c.expectedFiles);
    }
}

} // namespace
} // namespace kestrel
