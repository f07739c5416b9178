// The v1 operations against the pinned OpenCode release, answering with a local model stub:
// every answer the client reads must decode as the real server writes it.
#include "support/modelstub.h"
#include "support/await.h"
#include "support/childprocesses.h"
#include "support/fakeopencodeserver.h"
#include "support/projectfolder.h"
#include "support/undosteps.h"
#include "support/realopencode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// The stub as OpenCode's only provider and default model.
void configureStubModel(const test::ModelStub &stub)
{
    // The default model is written as provider and model joined by a slash; the prompt in the test
    // below names the same pair in two separate fields.
    const QJsonObject config{{u"model"_s, u"stub/stub-model"_s}, {u"provider"_s, stub.providerConfig()}};
    QFile file(qEnvironmentVariable("XDG_CONFIG_HOME") + u"/opencode/opencode.json"_s);
    // Opening a file for writing does not create its folder, so that is made first.
    QDir().mkpath(QFileInfo(file).absolutePath());
    // ASSERT returns from the function it stands in, which must therefore return void; a failure
    // here ends this helper and is recorded, but does not itself end the test that called it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(config).toJson());
}

// One session is carried through the whole test: created, renamed, given rules, used for two
// exchanges, undone, redone and deleted. The steps build on each other, so most failures end the
// test at once, and a new step has to fit the state the earlier ones leave.
TEST(RealOpenCode, EveryV1OperationDecodesTheRealAnswers)
{
    const QString binary = test::realOpenCode();
    if (!QFileInfo(binary).isExecutable())
        GTEST_SKIP() << "OpenCode 1.19.5 is not installed at " << binary.toStdString()
                     << " (set KESTREL_TEST_OPENCODE, or run scripts/install-opencode.sh)";

    QTemporaryDir workspace;
    const QString project = workspace.filePath(u"project"_s);
    const bool repository = test::makeRepository(project);
    const QString configFolder = qEnvironmentVariable("XDG_CONFIG_HOME") + u"/opencode"_s;
    test::prepareOffline({configFolder, project + u"/.opencode"_s});
    test::ModelStub stub;
    // Written before OpenCode starts, so that the stub is its default model from the beginning.
    configureStubModel(stub);
    // The XDG folders are shared by every test of this run.
    const auto removeConfig = qScopeGuard([&] { QFile::remove(configFolder + u"/opencode.json"_s); });

    // Declared after the stub and the guard, and so destroyed before them: on an early exit too,
    // the configuration file and the model outlive the supervised process.
    test::SupervisedOpenCode running(workspace.path());
    const auto &supervisor = running.supervisor;
    ASSERT_TRUE(running.start()) << supervisor->state().text().toStdString();
    const OpenCodeAdapter adapter = *supervisor->adapter();
    // Works for every result type used here. The error is asked for only on failure, since a
    // result that is ok has none to describe.
    const auto describe = [](const auto &result) {
        return result.ok() ? std::string() : result.error().description().toStdString();
    };

    // Sessions: create, find, rename, and later delete.
    const auto created = test::await(adapter.createSession(project));
    ASSERT_TRUE(created.ok()) << describe(created);
    const QString sessionId = created->id;
    // Its answer shows the new session's rules as a read of the session does.
    ASSERT_TRUE(created->rules.has_value());
    const auto rulesAtStart = test::await(adapter.sessionRules(sessionId, project));
    ASSERT_TRUE(rulesAtStart.ok()) << describe(rulesAtStart);
    EXPECT_EQ(created->rules->rules, *rulesAtStart);
    ASSERT_TRUE(test::await(adapter.renameSession(sessionId, project, u"Renamed by Kestrel"_s)).ok());
    // The limit is 100 and there is no search text; the second listing below searches for the
    // start of the new title, which only the rename can have put there.
    const auto sessions = test::await(adapter.sessions(100, std::nullopt));
    ASSERT_TRUE(sessions.ok()) << describe(sessions);
    const auto listed = std::find_if(sessions->begin(), sessions->end(), [&](const Session &s) { return s.id == sessionId; });
    // Has to stop the test when the session is missing, because the lines below read through the
    // iterator.
    ASSERT_NE(listed, sessions->end());
    EXPECT_EQ(listed->title, u"Renamed by Kestrel"_s);
    EXPECT_EQ(listed->directory, project);
    EXPECT_TRUE(listed->updated.has_value());
    const auto found = test::await(adapter.sessions(100, u"Renamed by"_s));
    ASSERT_TRUE(found.ok()) << describe(found);
    EXPECT_TRUE(std::any_of(found->begin(), found->end(), [&](const Session &s) { return s.id == sessionId; }));

    const auto projects = test::await(adapter.projects());
    ASSERT_TRUE(projects.ok()) << describe(projects);
    // The project OpenCode calls "global" must not reach the caller, whether or not a repository
    // could be made.
    EXPECT_TRUE(std::none_of(projects->begin(), projects->end(), [](const Project &p) { return p.id == u"global"; }));
    // The folder is expected among the projects only if makeRepository succeeded; without a
    // repository the rest of the test still runs.
    if (repository) {
        EXPECT_TRUE(std::any_of(projects->begin(), projects->end(),
                                [&](const Project &p) { return p.worktree == project && p.updated; }));
    }

    // Catalog.
    const auto models = test::await(adapter.models());
    ASSERT_TRUE(models.ok()) << describe(models);
    // This value comes from the configuration written above, so it also shows that OpenCode has
    // read that file.
    EXPECT_EQ(models->defaultModel, u"stub/stub-model"_s);
    const auto agents = test::await(adapter.agents());
    ASSERT_TRUE(agents.ok()) << describe(agents);
    EXPECT_TRUE(std::any_of(agents->begin(), agents->end(), [](const AgentInfo &a) { return a.name == u"build"; }));
    // The list must leave out agents that run only as subagents, while "build" above has to be in
    // it.
    EXPECT_TRUE(std::none_of(agents->begin(), agents->end(), [](const AgentInfo &a) { return a.mode == u"subagent"; }));
    const auto commands = test::await(adapter.commands());
    ASSERT_TRUE(commands.ok()) << describe(commands);
    EXPECT_TRUE(std::any_of(commands->begin(), commands->end(),
                            [](const AgentCommand &c) { return c.name == u"summarize" && c.source == u"session"; }));
    // For the calls checked with ok() alone it is enough that the answer decodes; an empty list
    // passes as well.
    EXPECT_TRUE(test::await(adapter.contextLimits()).ok());
    EXPECT_TRUE(test::await(adapter.mcpServers(project)).ok());
    const auto changes = test::await(adapter.workingChanges(project, u"git"_s));
    ASSERT_TRUE(changes.ok()) << describe(changes);
    EXPECT_EQ(changes->mode, u"git"_s);
    EXPECT_TRUE(test::await(adapter.pendingPermissions(project)).ok());
    EXPECT_TRUE(test::await(adapter.pendingQuestions(project)).ok());

    // Rules round-trip through OpenCode's own list.
    ASSERT_TRUE(test::await(adapter.setSessionRules(sessionId, project, u"bash"_s, {u"git *"_s})).ok());
    // Comes after the bash rule on purpose of the check below: both kinds of rule are read back
    // from one session, so applying the tool switches must not drop the pattern set before.
    ASSERT_TRUE(test::await(adapter.applyMcpTools(sessionId, project, {{u"web.search"_s, false}}, {})).ok());
    const auto rules = test::await(adapter.sessionRules(sessionId, project));
    ASSERT_TRUE(rules.ok()) << describe(rules);
    // Looks for one rule instead of comparing the whole list, which also holds what the tool
    // switch added.
    EXPECT_TRUE(rules->contains(QJsonObject{{u"permission"_s, u"bash"_s}, {u"pattern"_s, u"git *"_s}, {u"action"_s, u"allow"_s}}));
    const auto switches = test::await(adapter.mcpToolSwitches(sessionId, project));
    ASSERT_TRUE(switches.ok()) << describe(switches);
    // The tool was switched off as "web.search" and comes back as "web_search", with the dot
    // turned into an underscore. The whole hash is compared, so the bash rule must not turn up as
    // a tool switch.
    EXPECT_EQ(*switches, (QHash<QString, bool>{{u"web_search"_s, false}}));

    // One exchange with the stub, then the stored transcript.
    const QJsonObject prompt{
        {u"model"_s, QJsonObject{{u"providerID"_s, u"stub"_s}, {u"modelID"_s, u"stub-model"_s}}},
        {u"parts"_s, QJsonArray{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, u"Say hello"_s}}}},
    };
    // Sent as a plain request with a limit of 60 seconds, because the reply is awaited until the
    // model has answered; the transcript read next then holds the full exchange.
    const auto answered = test::await(adapter.request("POST", u"/session/"_s + sessionId + u"/message"_s, project, prompt,
                                                      std::chrono::seconds(60)));
    ASSERT_TRUE(answered.ok()) << describe(answered);
    const auto messages = test::await(adapter.transcript(sessionId, project));
    ASSERT_TRUE(messages.ok()) << describe(messages);
    // Turns the stored messages into one flat list, in which the prompt has the type "user" and
    // the model's reply the type "text".
    const QList<TurnPart> parts = OpenCodeAdapter::turnParts(*messages);
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(),
                            [](const TurnPart &p) { return p.type == u"user" && p.text == u"Say hello"; }));
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [](const TurnPart &p) {
        return p.type == u"text" && p.text == QString::fromLatin1(test::ModelStub::answer);
    }));
    EXPECT_TRUE(test::await(adapter.sessionDiffs(sessionId, project)).ok());
    const auto parent = test::await(adapter.parentID(sessionId, project));
    ASSERT_TRUE(parent.ok()) << describe(parent);
    // A session without a parent is a successful answer of kind none, not an error.
    EXPECT_EQ(parent->kind, OpenCodeAdapter::Parent::Kind::none);
    EXPECT_TRUE(test::await(adapter.children(sessionId, project)).ok());

    // Undo and redo: OpenCode keeps listing what undo reverted and marks the session instead;
    // the transcript shows what the session holds, one exchange fewer for each undo, and redo
    // brings them all back.
    QJsonObject second = prompt;
    // Replaces only the parts in the copy, so the second prompt goes to the same model with
    // another text.
    second.insert(u"parts"_s, QJsonArray{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, u"Say it again"_s}}});
    ASSERT_TRUE(test::await(adapter.request("POST", u"/session/"_s + sessionId + u"/message"_s, project, second,
                                            std::chrono::seconds(60)))
                    .ok());
    // Fixes the starting point for the undo steps: two prompts held, the older first.
    EXPECT_EQ(test::heldPrompts(adapter, sessionId, project), (QStringList{u"Say hello"_s, u"Say it again"_s}));
    using Builtin = OpenCodeAdapter::Builtin;
    // Each step gives the command, its reply and the prompts held afterwards. Two undos go from
    // two prompts to one and then none, the third finds nothing to revert, and a single redo
    // brings both back, not just the last one.
    test::runUndoSteps(adapter, sessionId, project,
                       {{Builtin::undo, u"Reverted the last exchange."_s, {u"Say hello"_s}},
                        {Builtin::undo, u"Reverted the last exchange."_s, {}},
                        {Builtin::undo, u"Nothing to undo."_s, {}},
                        {Builtin::redo, u"Restored."_s, {u"Say hello"_s, u"Say it again"_s}}});

    ASSERT_TRUE(test::await(adapter.deleteSession(sessionId, project)).ok());
    // The sessions are listed afresh, because the earlier list was read before the deletion. An
    // empty list is fine here, since only the deleted id must be absent.
    const auto after = test::await(adapter.sessions(100, std::nullopt));
    ASSERT_TRUE(after.ok()) << describe(after);
    EXPECT_TRUE(std::none_of(after->begin(), after->end(), [&](const Session &s) { return s.id == sessionId; }));

    // Stopped by hand and not left to the destructor, so that the test can still check that no
    // child process remains.
    supervisor->stop();
    EXPECT_TRUE(test::waitForNoChildren(15s).isEmpty()) << "OpenCode did not stop";
}

} // namespace
} // namespace kestrel
