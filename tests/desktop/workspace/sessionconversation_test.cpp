// A session pane's conversation bound to the pane over scripted links: what goes out with a
// send, what comes back to the workspace, and the commands that reach the turn.
#include "desktop/state/workspacecommands.h"
#include "desktop/workspace/sessionconversation.h"
#include "desktop/workspace/sessionpanemodel.h"
#include "desktop/workspace/workspacewindowmodel.h"

#include "kit/core/settings.h"
#include "support/conversationfixture.h"
#include "support/manualtimers.h"
#include "support/scriptedlinks.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using K = Wire::EventKind;

// Builds the event with which the Mac names the session a prompt runs in. Left out, the title
// stays without a value, which is not the same as an empty title.
Wire::Event status(const QString &session, std::optional<QString> title = {})
{
    Wire::Event e(K::status);
    e.session = session;
    e.title = std::move(title);
    return e;
}

// The workspace of one Mac with a project and a session, and a pane over the selection the
// test makes.
class SessionConversationTest : public ::testing::Test {
protected:
    // The lists are put straight into the state, so a test starts without having sent a request
    // for them. The scripted "sessions" answer matters later, when the end of a turn loads the
    // list again.
    SessionConversationTest()
    {
        Wire::Event listed(K::sessions);
        listed.sessions = QList<Session>{existing};
        links.on(u"sessions"_s, QList<Wire::Event>{listed, Wire::Event::done()});
        links.on(u"mcp"_s, QList<Wire::Event>{Wire::Event(K::mcp), Wire::Event::done()});
        state.setProjects({app});
        state.setSessions({existing});
        state.commands().setCommands({review});
    }

    // Puts a new pane and conversation over the given selection. References from an earlier call,
    // also to its composer or turn, are dangling afterwards. The selection must be one the window
    // model has pane inputs for, as they are dereferenced unchecked.
    SessionConversation &open(WorkspaceSelection selection)
    {
        // The conversation refers to the pane, so it goes first. Both are gone before the
        // selection changes, so the old pair does not react to the new selection.
        conversation.reset();
        pane.reset();
        state.setSelection(std::move(selection));
        pane = std::make_unique<SessionPaneModel>(state, *model.paneInputs(), &bus);
        conversation = std::make_unique<SessionConversation>(
            *pane, SessionConversation::Options{&timers, [] { return Date{5000.0}; }, nullptr});
        conversation->start();
        // Runs the queued events, so that the requests made by start() are recorded before the
        // test counts them.
        settleEvents();
        return *conversation;
    }
    // Counts from the start of the test, over every open(); a test that loops over cases takes the
    // count before and compares with that.
    int sent(const QString &kind) const { return int(links.requests(kind).size()); }

    const Project app{u"app"_s, u"/w/app"_s};
    // Has the same folder as the project above.
    const Session existing{u"s1"_s, u"Earlier"_s, u"/w/app"_s, Date{1000.0}};
    const AgentCommand review{u"review"_s, u"Review"_s, {}, QStringList{u"$1"_s}};
    // The order of the members matters: links and state take the timers, settings needs the
    // directory, the state needs links and settings, and the model needs state and bus. Pane and
    // conversation come last and so are destroyed first.
    ManualTimers timers;
    ScriptedLinks links{timers};
    WorkspaceBus bus;
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    WorkspaceState state{WorkspaceState::Options{&links, QByteArray(32, 'k'), &timers, nullptr,
                                                 [] { return Date{5000.0}; }, &settings}};
    WorkspaceWindowModel model{WorkspaceWindowModel::Options{&state, &bus, nullptr, nullptr, &timers}};
    std::unique_ptr<SessionPaneModel> pane;
    std::unique_ptr<SessionConversation> conversation;
};

TEST_F(SessionConversationTest, ANewChatSendsWithTheChoicesThenAdoptsFollowsAndTitlesItsSession)
{
    // The true keeps the stream open after the status event. The turn goes on running until the
    // test itself pushes "done" further down.
    links.on(u"prompt"_s, ScriptedLinks::Script{{{status(u"new"_s, u"Fixing CI"_s)}}, true});
    SessionConversation &c = open(WorkspaceSelection::of(app));
    EXPECT_EQ(sent(u"watch"_s) + sent(u"transcript"_s), 0) << "a new conversation has nothing to follow yet";
    EXPECT_EQ(sent(u"mcp"_s), 1);
    const QUuid key = state.paneKey();

    const AgentModel chosen{u"anthropic"_s, u"sonnet"_s, u"Sonnet"_s, u"Anthropic"_s, {}, {}};
    state.models().setSelected(chosen);
    state.agents().setSelected(AgentInfo{u"plan"_s, {}, {}});
    // Twenty pasted lines become an attachment and do not enter the text, so the prompt below
    // carries one attachment.
    c.attachments().addPastedText(u"log line\n"_s.repeated(20));
    // The blanks around the text are there to be trimmed: from "  /review the log \n" the prompt
    // gets the command "review" and the arguments "the log". It is taken for a command because the
    // state lists "review".
    c.composer().setInput(u"  /review the log \n"_s);
    EXPECT_EQ(pane->input(), c.composer().input()) << "the composer writes the pane's text";
    c.composer().submit();
    // Text and attachments are checked before events are settled: submitting clears them at once,
    // without waiting for an answer.
    EXPECT_TRUE(pane->input().isEmpty());
    EXPECT_TRUE(c.composer().input().isEmpty());
    EXPECT_TRUE(c.attachments().items().isEmpty());
    settleEvents();

    const QList<Wire::Request> prompts = links.requests(u"prompt"_s);
    ASSERT_EQ(prompts.size(), 1);
    const Wire::Request &prompt = prompts[0];
    EXPECT_EQ(prompt.project, u"/w/app"_s);
    // The prompt names the project alone; the session id comes back with the status event.
    EXPECT_FALSE(prompt.session.has_value());
    EXPECT_EQ(prompt.command, u"review"_s) << "the Mac's commands went with the prompt";
    EXPECT_EQ(prompt.arguments, u"the log"_s);
    EXPECT_EQ(prompt.providerID, u"anthropic"_s);
    EXPECT_EQ(prompt.modelID, u"sonnet"_s);
    EXPECT_EQ(prompt.agent, u"plan"_s);
    ASSERT_TRUE(prompt.attachments.has_value());
    EXPECT_EQ(prompt.attachments->size(), 1);

    ASSERT_TRUE(state.selection() && state.selection()->session);
    EXPECT_EQ(state.selection()->session->id, u"new"_s) << "the new session is adopted";
    EXPECT_EQ(state.paneKey(), key) << "adoption keeps the pane";
    // The new session stands before the existing one, titled from the status event. No list was
    // requested for that, as the zero count below shows.
    EXPECT_EQ(state.sessions().first().title, u"Fixing CI"_s);
    const QList<Wire::Request> watches = links.requests(u"watch"_s);
    ASSERT_EQ(watches.size(), 1) << "the adopted session is followed";
    EXPECT_EQ(watches[0].session, u"new"_s);
    EXPECT_EQ(sent(u"sessions"_s), 0);
    EXPECT_TRUE(c.composer().running());

    const QList<EventStream *> answer = links.openStreams(u"prompt"_s);
    ASSERT_EQ(answer.size(), 1);
    answer[0]->push(Wire::Event::done());
    // Pushing "done" ends the turn and finish() closes the stream; events must settle before the
    // list's reload can be counted.
    answer[0]->finish();
    settleEvents();
    EXPECT_EQ(sent(u"sessions"_s), 1) << "the turn's end reloads the list";
    EXPECT_FALSE(c.composer().running());
}

TEST_F(SessionConversationTest, AnExistingSessionIsFollowedLoadedAndNothingIsSentWhileATurnRuns)
{
    // Held open like a long answer, so the turn is still running when the second prompt is tried.
    links.on(u"prompt"_s, ScriptedLinks::Script{{{status(u"s1"_s)}}, true});
    SessionConversation &c = open(WorkspaceSelection::of(existing));
    ASSERT_EQ(sent(u"watch"_s), 1);
    ASSERT_EQ(sent(u"transcript"_s), 1);
    EXPECT_EQ(links.requests(u"transcript"_s)[0].session, u"s1"_s);

    pane->setInput(u"first"_s);
    c.composer().submit();
    settleEvents();
    ASSERT_TRUE(c.turn().running());
    EXPECT_TRUE(c.composer().running()) << "the composer shows stop while the turn runs";
    EXPECT_EQ(c.composer().sendButton().symbol, u"stop.fill"_s);

    // Both ways to send are tried, through the composer and straight on the conversation, as each
    // of them has to refuse.
    pane->setInput(u"second"_s);
    c.composer().submit();
    c.send();
    settleEvents();
    EXPECT_EQ(sent(u"prompt"_s), 1);
    EXPECT_EQ(pane->input(), u"second"_s) << "the text waits for the turn to end";
    EXPECT_EQ(state.selection()->session->id, u"s1"_s);

    // While a turn runs the same button means stop, so pressing it sends "abort" and not the
    // waiting text.
    c.composer().pressSend();
    settleEvents();
    EXPECT_EQ(sent(u"abort"_s), 1) << "the stop button stops the turn";
}

// Switching back to a session: until its transcript and the Mac's pending list are in, the pane
// cannot know whether the agent waits on a question, so a prompt is refused with its reason and
// keeps its text; once known, it goes only if nothing waits.
TEST_F(SessionConversationTest, APromptWaitsUntilTheSessionsStateIsKnown)
{
    using namespace std::chrono_literals;
    // This pending list holds one open question for the session "s1", the one the pane shows. The
    // other case answers with an empty list.
    Wire::Event asked(K::pending);
    QuestionRequest question{u"q1"_s, u"s1"_s, {QuestionItem{u"Which?"_s, std::nullopt, {QuestionOption{u"A"_s, {}}}, {}, {}}}};
    asked.questions = QList<QuestionRequest>{question};
    const struct {
        const char *name;
        QList<Wire::Event> pending;
        int prompts; // sent once the state is known
    } cases[] = {
        {"an open question", {asked, Wire::Event::done()}, 0},
        {"nothing waits", {Wire::Event(K::pending), Wire::Event::done()}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The transcript arrives after 800 ms of the manual clock while the pending list has no
        // delay, so the state stays unknown until the test moves the clock.
        links.on(u"transcript"_s, ScriptedLinks::Script{{{Wire::Event::done(), 800ms}}});
        links.on(u"pending"_s, c.pending);
        // An open stream without events: a prompt that does go out is counted and its turn does
        // not end. The next case replaces the conversation.
        links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
        // The links keep their record over both cases, so the prompts of this one are counted from
        // here.
        const int before = sent(u"prompt"_s);
        SessionConversation &conversation = open(WorkspaceSelection::of(existing));
        ComposerModel &composer = conversation.composer();
        ASSERT_FALSE(conversation.turn().known());
        EXPECT_TRUE(composer.notice().isEmpty()) << "no reason before a send was tried";

        // Enter at once, and the send button and Ctrl+Return as well.
        pane->setInput(u"go on"_s);
        composer.submit();
        // The button is disabled, yet it is pressed all the same, along with the key equivalent
        // and a direct send: no way in may get past the check.
        EXPECT_FALSE(composer.sendButton().enabled);
        composer.pressSend();
        composer.pressKeyEquivalent(Qt::Key_Return);
        conversation.send();
        settleEvents();
        EXPECT_EQ(sent(u"prompt"_s), before) << "nothing goes while the state is unknown";
        EXPECT_EQ(pane->input(), u"go on"_s) << "the text stays to be sent again";
        EXPECT_EQ(composer.notice(), ComposerModel::loadingNotice);

        // Moves the clock by exactly the transcript's delay, after which both answers are in.
        timers.advanceSettling(800ms, 100ms);
        settleEvents();
        ASSERT_TRUE(conversation.turn().known());
        EXPECT_TRUE(composer.notice().isEmpty()) << "its reason has gone";
        // The table's count doubles as the case: 0 prompts means a question is open, 1 means
        // nothing waits.
        EXPECT_EQ(conversation.turn().question().has_value(), c.prompts == 0);
        composer.submit();
        settleEvents();
        EXPECT_EQ(sent(u"prompt"_s), before + c.prompts);
        // With the open question the text still stays in the pane; without one it left with the
        // prompt.
        EXPECT_EQ(pane->input().isEmpty(), c.prompts == 1);
    }
}

TEST_F(SessionConversationTest, AllowOnceAndRejectAnswerOnlyAPendingPermission)
{
    PermissionRequest asked;
    asked.id = u"perm-1"_s;
    asked.permission = u"bash"_s;
    Wire::Event permission(K::permission);
    permission.permission = asked;
    // The same request twice, as a shown one and one queued behind it. With the question that
    // makes 2 pending approvals and not 3.
    permission.permissions = QList<PermissionRequest>{asked, asked};
    Wire::Event question(K::question);
    question.question = QuestionRequest{u"q1"_s, std::nullopt, {}};
    links.on(u"permission"_s, QList<Wire::Event>{Wire::Event::done()});

    const struct Case {
        const char *name;
        QString notification;
        bool pending;
        std::optional<QString> reply;
    } cases[] = {
        {"allow once with nothing pending", QString(WorkspaceNotification::approveOnce), false, std::nullopt},
        {"reject with nothing pending", QString(WorkspaceNotification::reject), false, std::nullopt},
        {"allow once", QString(WorkspaceNotification::approveOnce), true, u"once"_s},
        {"reject", QString(WorkspaceNotification::reject), true, u"reject"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // In the pending cases the followed session reports a permission and then a question;
        // otherwise the stream is silent. It stays open either way, so the session goes on being
        // followed.
        links.on(u"watch"_s, ScriptedLinks::Script{
                                 c.pending ? QList<ScriptedLinks::Step>{{permission}, {question}} : QList<ScriptedLinks::Step>{},
                                 true});
        const int before = sent(u"permission"_s);
        open(WorkspaceSelection::of(existing));
        EXPECT_EQ(pane->pendingApprovals(), c.pending ? 2 : 0) << "a queued permission is not counted";
        bus.post(c.notification);
        settleEvents();
        // Takes the replies of this case alone: for "reject" one reply from "allow once" is
        // already on record, so before is 1 and the list starts behind it.
        const QList<Wire::Request> replies = links.requests(u"permission"_s).mid(before);
        if (!c.reply) {
            EXPECT_TRUE(replies.isEmpty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(replies[0].reply, c.reply);
        EXPECT_EQ(replies[0].permissionID, u"perm-1"_s);
        // Down from 2: the answered permission is gone as soon as the reply has settled.
        EXPECT_EQ(pane->pendingApprovals(), 1) << "the question still waits";
    }
}

TEST_F(SessionConversationTest, PickedCommandsReachTheComposerAndRefusedAttachmentsShowInTheTurn)
{
    SessionConversation &c = open(WorkspaceSelection::of(existing));
    // Text to be lost: a picked command replaces what the composer holds and is not added to it.
    c.composer().setInput(u"half a thought"_s);
    state.setPendingCommand(review);
    EXPECT_EQ(c.composer().input(), u"/review "_s);
    // The other way in, straight to the pane and not through the state. "init" has no arguments,
    // so no space follows it, unlike "/review ".
    pane->insert(AgentCommand{u"init"_s});
    EXPECT_EQ(c.composer().input(), u"/init"_s);

    // The file was not created, so attaching it fails. The error belongs to the attachments but
    // has to show in the turn too, word for word.
    c.attachments().addFile(dir.filePath(u"missing.pdf"_s));
    ASSERT_TRUE(c.attachments().error().has_value());
    EXPECT_EQ(c.turn().error(), c.attachments().error());
}

} // namespace
} // namespace kestrel::test
