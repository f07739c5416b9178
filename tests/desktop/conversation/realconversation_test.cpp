// The conversation as the desktop holds it, against the real thing: a turn controller on
// companion links to this machine's server, the turn engine, the pinned OpenCode release and the
// model stub. The approval goes through the permission card, as a person gives it.
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/partrows.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/files/changesmodel.h"
#include "desktop/files/changespane.h"
#include "desktop/files/inspectorpane.h"
#include "host/opencode/eventstreamhub.h"
#include "kit/rules/permissionconfig.h"
#include "support/conversationfixture.h"
#include "support/projectfolder.h"
#include "support/realopencodeloopback.h"

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Stands in for the owner's confirmation: it agrees at once and counts how often it was asked, so
// a test can tell that an approval went through the check and did so once.
class CountingOwnerCheck final : public OwnerCheck {
public:
    QCoro::Task<bool> confirm(QString, QString) override
    {
        ++asked;
        co_return true;
    }
    int asked = 0;
};

// Adds widget lookups to the loopback fixture, so that tests press what a person would see on a
// card instead of calling the controller.
class RealOpenCodeConversation : public RealOpenCodeLoopback {
protected:
    // Matches the exact text and skips hidden buttons, since a card can hold buttons for a state
    // it isn't showing. Returns null when nothing matches, so a missing button shows up as a null
    // pointer at the caller.
    static QPushButton *button(QWidget &in, const QString &text)
    {
        for (QPushButton *b : in.findChildren<QPushButton *>()) {
            if (b->text() == text && b->isVisible())
                return b;
        }
        return nullptr;
    }
    // A question's option: a button whose label is the option's.
    static QPushButton *option(QWidget &in, const QString &label)
    {
        for (QPushButton *b : in.findChildren<QPushButton *>()) {
            // The wording sits in a QLabel inside the button, not in the button's own text, so
            // button() would not find it.
            for (QLabel *l : b->findChildren<QLabel *>()) {
                if (l->text() == label && b->isVisible())
                    return b;
            }
        }
        return nullptr;
    }
};

// Follows one turn from the prompt, through the permission card and the owner check, to the
// finished rows, then loads the same session into a second controller and compares. Which buttons
// are pressed depends on whether the request offers scopes.
TEST_F(RealOpenCodeConversation, APromptStreamsItsAnswerAndAnApprovalFromTheCardFinishesTheCommand)
{
    const QString project = heldProject(u"desktop"_s);
    // Declared before the controller, which is given its address, so it is destroyed after it. The
    // view comes after the controller for the same reason.
    CountingOwnerCheck owner;
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, &owner});
    ConversationView view(turn);
    view.resize(800, 900);
    view.show();

    turn.send(u"Please run bash"_s);
    // send() has to mark the turn as running before it returns. The waits below also end when the
    // turn is not running, and would otherwise end at once.
    EXPECT_TRUE(turn.running());
    // Also stops when the turn ends, so a turn that fails before asking is reported straight away
    // instead of using up the timeout. The next assertion tells the two outcomes apart.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return turn.permission().has_value() || !turn.running(); }, answerTimeout))
        << turn.error().value_or(u"no error"_s).toStdString();
    ASSERT_TRUE(turn.permission().has_value()) << turn.error().value_or(u"no error"_s).toStdString();
    EXPECT_TRUE(turn.session().has_value()) << "the Mac named the new session";
    EXPECT_EQ(turn.permission()->permission, u"bash"_s);
    PermissionCardWidget *card = view.permissionCard();
    ASSERT_TRUE(card->isVisible());

    // "Allow…", remember, "Allow and Remember" where scopes are offered; "Allow Once" otherwise.
    const bool scoped = turn.permission()->scopes && !turn.permission()->scopes->isEmpty();
    if (scoped) {
        button(*card, u"Allow\u2026"_s)->click();
        // The click changes what the card shows, so pending events are run before the checkbox is
        // looked up.
        settleEvents();
        QCheckBox *remember = card->findChild<QCheckBox *>();
        ASSERT_NE(remember, nullptr);
        remember->click();
        settleEvents();
        // Looked up after the tick has been handled, because the button is found by the label it
        // has at that moment.
        QPushButton *allow = button(*card, u"Allow and Remember"_s);
        ASSERT_NE(allow, nullptr);
        allow->click();
    } else {
        button(*card, u"Allow Once"_s)->click();
    }
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !turn.running(); }, answerTimeout));
    // Exactly one question to the owner, on either path through the card; remembering the answer
    // must not ask a second time.
    EXPECT_EQ(owner.asked, 1) << "an approval passes the owner check";
    EXPECT_FALSE(turn.permission().has_value());
    // The streamed message is evaluated only when the expectation fails, which is when an error
    // exists, so the dereference is never reached on an empty optional.
    EXPECT_FALSE(turn.error().has_value()) << turn.error()->toStdString();

    const QList<TurnPart> &rows = turn.rows();
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.constFirst().type, u"user"_s);
    // The shell call's row names its command and shows what it printed.
    const auto shell = [](const QList<TurnPart> &parts) {
        // Gives an empty part when there is no such row, so a missing shell call fails the
        // comparisons below instead of reading past the end of the list.
        const auto it = std::find_if(parts.begin(), parts.end(),
                                     [](const TurnPart &p) { return p.type == u"tool" && p.tool == u"bash"; });
        return it == parts.end() ? TurnPart{} : *it;
    };
    // Taken as a copy, to be compared further down with the same row loaded from the stored
    // transcript.
    const TurnPart ran = shell(rows);
    EXPECT_EQ(ran.status, u"completed"_s);
    EXPECT_EQ(ran.title, QString::fromLatin1(ModelStub::bashCommand));
    EXPECT_TRUE(ran.preview.value_or(QString()).contains(u"kestrel-stub"_s)) << ran.preview.value_or(u"no preview"_s).toStdString();
    EXPECT_EQ(PartRows::toolTitle(ran).text(), u"bash \u00B7 "_s + QString::fromLatin1(ModelStub::bashCommand));
    EXPECT_EQ(rows.constLast().type, u"text"_s);
    EXPECT_EQ(rows.constLast().text, QString::fromLatin1(ModelStub::answer));
    // Permission configuration is checked only on the path that ticked the box; "Allow Once" is
    // not expected to leave anything in the project.
    if (scoped) {
        QFile config(PermissionConfig::path(project));
        ASSERT_TRUE(config.open(QIODevice::ReadOnly)) << "remembered in the project's configuration";
        EXPECT_TRUE(config.readAll().contains("bash"));
    }

    // The transcript the Mac keeps reads the same once loaded again.
    TurnController again({project, turn.session(), thisMac(), nullptr, {}, nullptr});
    // This controller was given the session's id and has seen none of the live events, so its rows
    // come from what load() fetches. The title and preview must then equal those built up while
    // streaming.
    QCoro::waitFor(again.load());
    EXPECT_FALSE(again.error().has_value()) << again.error()->toStdString();
    EXPECT_EQ(again.rows().constLast().text, QString::fromLatin1(ModelStub::answer));
    const TurnPart stored = shell(again.rows());
    EXPECT_EQ(stored.title, ran.title);
    EXPECT_EQ(stored.preview, ran.preview);
    // The subscription may be released a little after close() returns, so the count is polled. The
    // hub is shared across the process, and a subscription left behind would reach into later
    // tests. The second controller isn't closed, so zero also means that loading a finished
    // session keeps none open.
    turn.close();
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([] { return EventStreamHub::shared().subscriptionCount() == 0; }, 5s));
}

// A turn from the keyboard against the real thing: the card's "Allow Once" pressed with Space,
// then the transcript of the real parts selected whole and copied with the keys, and read by a
// screen reader row by row.
TEST_F(RealOpenCodeConversation, ARealTurnIsAnsweredFromTheKeyboardAndItsTranscriptCopiesAndReads)
{
    const QString project = heldProject(u"keys"_s);
    // Passed so that the approval can go through; its count isn't checked in this test.
    CountingOwnerCheck owner;
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, &owner});
    ConversationView view(turn);
    view.resize(800, 900);
    view.show();
    view.activateWindow();
    // Keyboard focus takes effect only in an active window, so the test waits for that before any
    // setFocus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));

    turn.send(u"Please run bash"_s);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return turn.permission().has_value() || !turn.running(); }, answerTimeout))
        << turn.error().value_or(u"no error"_s).toStdString();
    ASSERT_TRUE(turn.permission().has_value()) << turn.error().value_or(u"no error"_s).toStdString();
    PermissionCardWidget *card = view.permissionCard();
    // The controller can hold the permission before the card is on screen, and button() ignores
    // hidden buttons, so the lookup has to wait for the card.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return card->isVisible(); }, 5s));
    QPushButton *once = button(*card, u"Allow Once"_s);
    ASSERT_NE(once, nullptr);
    once->setFocus(Qt::TabFocusReason);
    // Space presses a focused button on key down and clicks it on key up; keyClick sends both.
    QTest::keyClick(once, Qt::Key_Space);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !turn.running(); }, answerTimeout))
        << turn.error().value_or(u"no error"_s).toStdString();
    ASSERT_EQ(turn.rows().constLast().text, QString::fromLatin1(ModelStub::answer));
    // Lets the transcript take in the last rows before they are selected.
    settleEvents();

    TranscriptView &transcript = view.transcript();
    transcript.setFocus(Qt::TabFocusReason);
    // Emptied first, so text left from earlier cannot pass for a successful copy.
    QGuiApplication::clipboard()->clear();
    // Qt maps ControlModifier to the Command key on macOS, so this is the platform's usual Select
    // All.
    QTest::keyClick(&transcript, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&transcript, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    // A blank line parts the prompt from the row after it, and the copy ends with the answer
    // itself, without a trailing break.
    EXPECT_TRUE(copied.startsWith(u"Please run bash\n\n"_s)) << copied.toStdString();
    EXPECT_TRUE(copied.endsWith(QString::fromLatin1(ModelStub::answer))) << copied.toStdString();

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&transcript);
    ASSERT_NE(list, nullptr);
    QStringList names;
    // Reads the name of each child in order, as a screen reader moving through the list would meet
    // them.
    for (int i = 0; i < list->childCount(); ++i)
        names.append(list->child(i)->text(QAccessible::Name));
    // value(0) gives an empty string for an empty list, so a transcript without children fails
    // here instead of crashing.
    EXPECT_EQ(names.value(0), u"Please run bash"_s);
    EXPECT_TRUE(std::any_of(names.cbegin(), names.cend(), [](const QString &n) { return n.startsWith(u"bash"_s); }))
        << names.join(u" | "_s).toStdString();
    EXPECT_TRUE(names.contains(QString::fromLatin1(ModelStub::answer))) << names.join(u" | "_s).toStdString();
    turn.close();
}

// Two controllers share one session: the first asks and gets the answer, the second is opened
// while the question still waits and has to find it. The answer is then given through the first
// one's card.
TEST_F(RealOpenCodeConversation, AQuestionComesBackToAPaneShownAgainAndTheCardsAnswerReachesTheAgent)
{
    const QString project = heldProject(u"question"_s);
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, nullptr});
    ConversationView view(turn);
    view.resize(800, 900);
    view.show();

    // Input for the question tool: one question with two options. callTool turns it into a prompt
    // that makes the model stub call that tool.
    const QJsonObject ask{
        {u"questions"_s,
         QJsonArray{QJsonObject{{u"question"_s, u"Which colour?"_s},
                                {u"header"_s, u"Colour"_s},
                                {u"options"_s, QJsonArray{QJsonObject{{u"label"_s, u"Red"_s}, {u"description"_s, u"warm"_s}},
                                                          QJsonObject{{u"label"_s, u"Blue"_s}, {u"description"_s, u"cold"_s}}}}}}}};
    turn.send(ModelStub::callTool(u"question"_s, ask));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return turn.question().has_value() || !turn.running(); }, answerTimeout))
        << turn.error().value_or(u"no error"_s).toStdString();
    ASSERT_TRUE(turn.question().has_value()) << turn.error().value_or(u"no error"_s).toStdString();
    // Checked before the ids are compared below, since two empty ids would match without meaning
    // anything.
    ASSERT_FALSE(turn.question()->id.isEmpty());

    // The same session opened again (another pane, or this one after a switch) shows what still waits.
    TurnController again({project, turn.session(), thisMac(), nullptr, {}, nullptr});
    QCoro::waitFor(again.load());
    // The waiting question may arrive after load() has finished, so it is polled for. An equal id
    // shows that it is the same question, not a new one.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return again.question().has_value(); }, answerTimeout))
        << again.error().value_or(u"no error"_s).toStdString();
    EXPECT_EQ(again.question()->id, turn.question()->id);

    QuestionCardWidget *card = view.questionCard();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return card->isVisible(); }, 5s));
    QPushButton *red = option(*card, u"Red"_s);
    ASSERT_NE(red, nullptr);
    red->click();
    settleEvents();
    QPushButton *answer = button(*card, u"Answer"_s);
    ASSERT_NE(answer, nullptr);
    // click() does nothing on a disabled button, and the wait below would then run until its
    // timeout. Choosing an option is what should enable it.
    ASSERT_TRUE(answer->isEnabled());
    answer->click();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !turn.running(); }, answerTimeout))
        << turn.error().value_or(u"no error"_s).toStdString();
    EXPECT_FALSE(turn.error().has_value()) << turn.error()->toStdString();
    EXPECT_FALSE(turn.question().has_value());
    EXPECT_TRUE(std::any_of(turn.rows().begin(), turn.rows().end(), [](const TurnPart &p) {
        return p.type == u"tool" && p.tool == u"question" && p.status == u"completed";
    }));
    // The agent was told the answer.
    const QList<QJsonObject> requests = opencode->stub.requests();
    // The last request is searched as plain text, so the check doesn't depend on where in the JSON
    // the label stands.
    const QString told = QString::fromUtf8(QJsonDocument(requests.constLast()).toJson(QJsonDocument::Compact));
    EXPECT_TRUE(told.contains(u"Red"_s)) << told.toStdString();
    turn.close();
    again.close();
}

// Covers two separate lists: the working tree's changes in the inspector, and the turn's own
// diffs(). The first must refresh by itself when a turn ends; the second must not outlive the turn
// it describes.
TEST_F(RealOpenCodeConversation, ATurnThatWritesRefreshesTheChangesTabAndALaterTurnShowsNoStaleSummary)
{
    const QString project = heldProject(u"changes"_s);
    ASSERT_TRUE(makeRepository(project));
    TurnController turn({project, std::nullopt, thisMac(), nullptr, {}, nullptr});
    InspectorPane inspector(turn, thisMac(), InspectorTab::changes);
    inspector.resize(400, 700);
    inspector.show();
    ChangesModel &changes = inspector.changesPane()->model();
    // Tests that a list has been loaded before looking into it, so "not loaded yet" reads as "not
    // listed". Matching the end of the path accepts both relative and absolute paths.
    const auto lists = [&](const QString &file) {
        return changes.changes() && std::any_of(changes.changes()->files.begin(), changes.changes()->files.end(),
                                                [&](const FileDiff &d) { return d.file.endsWith(file); });
    };
    // Waits out the first load, so that the missing file below is a finding about a finished list.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !changes.loading(); }, answerTimeout));
    ASSERT_FALSE(lists(u"notes.txt"_s));

    turn.send(ModelStub::callTool(u"write"_s, QJsonObject{{u"filePath"_s, QString(project + u"/notes.txt"_s)},
                                                          {u"content"_s, u"kestrel wrote this\n"_s}}));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return turn.permission().has_value() || !turn.running(); }, answerTimeout));
    // Whether writing needs approval depends on the permission rules, so both outcomes are
    // accepted. The reply goes to the controller directly because this test shows no conversation
    // view.
    if (turn.permission())
        QCoro::waitFor(turn.replyPermission(PermissionAnswer{u"once"_s, std::nullopt, std::nullopt}, turn.permission()->id));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !turn.running(); }, answerTimeout));
    EXPECT_FALSE(turn.error().has_value()) << turn.error()->toStdString();
    // Settles that the file is on disk first, so a failure below points at the refresh and not at
    // the agent.
    ASSERT_TRUE(QFile::exists(project + u"/notes.txt"_s)) << "the agent wrote the file";
    // No refresh pressed: the end of the turn brought the new file in.
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return lists(u"notes.txt"_s); }, answerTimeout));
    const auto summarised = [](const QList<FileDiff> &diffs) {
        return std::any_of(diffs.begin(), diffs.end(), [](const FileDiff &d) { return d.file.endsWith(u"notes.txt"_s); });
    };
    EXPECT_TRUE(summarised(turn.diffs())) << "the turn's summary lists the file it wrote";

    // A later turn that changes nothing shows no summary, live or loaded again.
    turn.send(u"Thanks"_s);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !turn.running(); }, answerTimeout));
    EXPECT_FALSE(turn.error().has_value()) << turn.error()->toStdString();
    EXPECT_EQ(turn.rows().constLast().text, QString::fromLatin1(ModelStub::answer));
    // notes.txt is still in the folder, so an empty list shows that the summary belongs to the
    // latest turn and not to the session or the working tree.
    EXPECT_TRUE(turn.diffs().isEmpty()) << turn.diffs().size() << " files, first " << turn.diffs().value(0).file.toStdString();
    // A fresh controller must reach the same result from the stored session, where the earlier
    // turn's summary could still turn up.
    TurnController again({project, turn.session(), thisMac(), nullptr, {}, nullptr});
    QCoro::waitFor(again.load());
    EXPECT_TRUE(again.diffs().isEmpty());
    turn.close();
}

} // namespace
} // namespace kestrel::test
