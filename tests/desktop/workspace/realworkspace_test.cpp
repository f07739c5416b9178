// The workspace's lists and a new chat against this machine's server over loopback, in front of
// the pinned OpenCode release answered by the model stub: what the window shows and changes.
#include "desktop/state/workspacecommands.h"
#include "desktop/workspace/sessionconversation.h"
#include "desktop/workspace/sessionpanemodel.h"
#include "desktop/workspace/workspacewindowmodel.h"
#include "kit/pairing/localkey.h"
#include "support/realopencodeloopback.h"

#include <QDir>
#include <QTest>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class RealOpenCodeWorkspace : public RealOpenCodeLoopback {
protected:
    void SetUp() override
    {
        RealOpenCodeLoopback::SetUp();
        if (!ready())
            return;
        state = std::make_unique<WorkspaceState>(WorkspaceState::Options{links.get(), localKey()});
        model = std::make_unique<WorkspaceWindowModel>(WorkspaceWindowModel::Options{state.get(), &bus});
    }

    // Waits for what a request folded in to show, giving the Mac time to answer.
    static bool eventually(const std::function<bool()> &done) { return QTest::qWaitFor(done, int(answerTimeout.count())); }
    // Asks again until the Mac's list shows what the test waits for.
    bool listsEventually(const std::function<bool()> &done)
    {
        return eventually([&] {
            QCoro::waitFor(state->loadSessions());
            return done() || (QTest::qWait(200), false);
        });
    }

    std::optional<Session> listed(const QString &id) const
    {
        for (const Session &session : state->sessions()) {
            if (session.id == id)
                return session;
        }
        return std::nullopt;
    }
    bool holdsFolder(const QString &path) const
    {
        return std::any_of(state->projects().begin(), state->projects().end(),
                           [&](const Project &p) { return QDir::cleanPath(p.worktree) == QDir::cleanPath(path); });
    }

    WorkspaceBus bus;
    std::unique_ptr<WorkspaceState> state;
    std::unique_ptr<WorkspaceWindowModel> model;
};

TEST_F(RealOpenCodeWorkspace, ListsChatsCreatesRenamesAndDeletesAChatAndAddsAndRemovesAFolder)
{
    QCoro::waitFor(state->refresh());
    ASSERT_FALSE(state->error().has_value()) << state->error()->toStdString();
    const std::optional<Project> chats = state->scratchProject();
    ASSERT_TRUE(chats.has_value()) << "the Chats project is listed";
    QDir().mkpath(chats->worktree);

    // A chat starts as the window starts one: "New Chat", then the composer's first prompt.
    bus.post(QString(WorkspaceNotification::newChat));
    ASSERT_EQ(model->detail(), WorkspaceWindowModel::Detail::conversation);
    const QUuid key = state->paneKey();
    SessionPaneModel pane(*state, *model->paneInputs(), &bus);
    SessionConversation chat(pane, {});
    chat.start();
    pane.setInput(u"Say hello"_s);
    chat.send();
    ASSERT_TRUE(eventually([&] { return !chat.turn().running(); }));
    ASSERT_FALSE(chat.turn().error().has_value()) << chat.turn().error()->toStdString();
    ASSERT_TRUE(chat.turn().session().has_value()) << "the Mac made a session";
    const QString id = *chat.turn().session();
    ASSERT_TRUE(state->selection() && state->selection()->session);
    EXPECT_EQ(state->selection()->session->id, id) << "the new chat's session is adopted";
    EXPECT_EQ(state->paneKey(), key);
    EXPECT_TRUE(chat.turn().watching());
    ASSERT_TRUE(listsEventually([&] { return listed(id).has_value(); })) << "OpenCode's new session is listed";

    state->rename(*listed(id), u"  Weekend plans  "_s);
    EXPECT_EQ(listed(id)->title, u"Weekend plans"_s);
    ASSERT_TRUE(listsEventually([&] { return listed(id) && listed(id)->title == u"Weekend plans"_s; }))
        << "the Mac keeps the new title";

    state->remove(*listed(id));
    EXPECT_FALSE(listed(id).has_value());
    ASSERT_TRUE(listsEventually([&] { return !listed(id).has_value(); })) << "the Mac deleted it";
    EXPECT_FALSE(state->error().has_value());

    const QString folder = dir.filePath(u"home/garden"_s);
    QDir().mkpath(folder);
    state->changeProject(Wire::RequestKind::projectAdd, folder);
    ASSERT_TRUE(eventually([&] { return holdsFolder(folder); }));
    state->changeProject(Wire::RequestKind::projectRemove, folder);
    ASSERT_TRUE(eventually([&] { return !holdsFolder(folder); }));
    EXPECT_FALSE(state->error().has_value());
}

// The window opened while OpenCode still starts: the Mac refuses every list as "starting"; once
// OpenCode is up, the window fills its lists by itself, without the refresh button.
TEST_F(RealOpenCodeWorkspace, AWindowOpenedWhileOpenCodeStartsFillsItsListsOnceItIsReady)
{
    auto starting = std::make_shared<bool>(true);
    env->adapter = [starting]() -> std::optional<OpenCodeAdapter> {
        if (*starting)
            return std::nullopt;
        return opencode->adapter();
    };
    model->start();
    ASSERT_TRUE(eventually([&] { return state->error().has_value(); }));
    EXPECT_TRUE(state->error()->contains(u"starting"_s)) << state->error()->toStdString();
    EXPECT_TRUE(state->projects().isEmpty());
    EXPECT_TRUE(state->models().models().isEmpty());

    *starting = false;
    ASSERT_TRUE(eventually([&] {
        return !state->error() && state->scratchProject() && !state->models().models().isEmpty() &&
               !state->agents().agents().isEmpty() && !state->commands().commands().isEmpty();
    })) << state->error().value_or(u"no error"_s).toStdString();
    EXPECT_TRUE(std::any_of(state->models().models().begin(), state->models().models().end(),
                            [](const AgentModel &m) { return m.id() == u"stub/stub-model"; }));
}

} // namespace
} // namespace kestrel::test
