/*
 * Tests the inspector column and its changes model against scripted links instead of a real
 * connection. A test scripts the answer to a request kind, builds a controller, model or pane on
 * those links, lets events settle, then reads back both the visible widgets and the requests that
 * were sent. Events pushed into an open stream play the part of the other side while the pane is
 * on screen. Scripts have to be in place before the action that sends the request, and settling
 * has to come before the checks, because answers arrive through the event loop.
 */
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/todolistview.h"
#include "desktop/files/changespane.h"
#include "desktop/files/filespane.h"
#include "desktop/files/inspectorpane.h"
#include "desktop/files/markdownpage.h"
#include "desktop/files/splitdiffview.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"
#include "support/widgetlookup.h"

#include <QLabel>
#include <QScrollArea>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <QTextBrowser>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using K = Wire::EventKind;

// The answer is marked git whatever mode was asked for, so a test that switches to branch mode
// must look at the request, not at this event, to see the mode.
Wire::Event changesEvent(QList<FileDiff> files)
{
    Wire::Event e(K::changes);
    e.changes = WorkingChanges{u"main"_s, u"main"_s, std::move(files), u"git"_s};
    return e;
}

// The counts are set apart from the patches on purpose of the checks: the first file claims 10 and
// 3 though its patch changes one line each way. Totals therefore come from the counts, 10 + 2 = 12
// added and 3 + 1 = 4 removed, with an absent count taken as zero. The last file has no patch,
// which the diff view must cope with.
const QList<FileDiff> threeFiles{
    FileDiff{u"src/app/very/deep/folder/main.cpp"_s, u"@@ -1,2 +1,2 @@\n-old\n+new\n ctx\n"_s, 10, 3, {}},
    FileDiff{u"README.md"_s, u"@@ -0,0 +1,2 @@\n+a\n+b\n"_s, 2, {}, u"added"_s},
    FileDiff{u"old.sh"_s, {}, {}, 1, u"deleted"_s},
};

// Whatever is built on these links sends into the scripted set, so a test can read its requests
// back from the same object.
MakeLink localLinks(ScriptedLinks &links)
{
    return links.maker(LinkTarget::local(QByteArray(32, 'k')));
}

TEST(ChangesModelTest, ALoadShowsReadingThenFilesOrWhyThereAreNone)
{
    // A clean tree and a failure both end in the empty body, and the totals tell them apart: zeros
    // when the tree was read, none when it was not. In the failure row the closing done event must
    // not wipe out the message.
    const struct {
        const char *name;
        QList<Wire::Event> answer;
        ChangesModel::Body body;
        std::optional<QString> totals;
        QString emptyText;
    } cases[] = {
        {"three files", {changesEvent(threeFiles), Wire::Event::done()}, ChangesModel::Body::files,
         u"3  +12 \u22124"_s, ChangesModel::cleanText},
        {"a clean tree", {changesEvent({}), Wire::Event::done()}, ChangesModel::Body::empty, u"0  +0 \u22120"_s,
         ChangesModel::cleanText},
        {"a failure first", {Wire::Event::failed(u"Not a git repository"_s, false), Wire::Event::done()},
         ChangesModel::Body::empty, std::nullopt, u"Not a git repository"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLinks links;
        // The script has no events and leaves the stream open, which holds the load in its reading
        // state until the test pushes the answer by hand.
        links.on(u"changes"_s, ScriptedLinks::Script{{}, true});
        ChangesModel model(u"/p/proj"_s, localLinks(links));
        EXPECT_EQ(model.body(), ChangesModel::Body::reading) << "a new tab reads before it knows";
        auto load = model.load();
        settleEvents();
        EXPECT_EQ(model.body(), ChangesModel::Body::reading);
        // The stream exists only once the load has sent its request, so this has to follow the
        // settling above.
        EventStream *stream = links.openStreams(u"changes"_s).constFirst();
        for (const Wire::Event &e : c.answer)
            stream->push(e);
        stream->finish();
        // The whole answer is queued before this wait, since the wait blocks the test and nothing
        // else would feed the stream.
        QCoro::waitFor(std::move(load));
        EXPECT_EQ(model.body(), c.body);
        EXPECT_EQ(model.totalsText(), c.totals);
        EXPECT_EQ(model.emptyText(), c.emptyText);
        const Wire::Request sent = links.requests(u"changes"_s).constFirst();
        EXPECT_EQ(sent.project, u"/p/proj"_s);
        EXPECT_EQ(sent.mode, u"git"_s);
    }
}

TEST(ChangesModelTest, AFailedReloadKeepsTheListAndTheChoicesSurviveReloads)
{
    ScriptedLinks links;
    links.on(u"changes"_s, QList<Wire::Event>{changesEvent(threeFiles), Wire::Event::done()});
    ChangesModel model(u"/p/proj"_s, localLinks(links));
    QCoro::waitFor(model.load());
    EXPECT_EQ(model.shownDiff()->file, threeFiles[0].file) << "nothing chosen: the first file shows";
    // The choice and the layout are both kept by file name, not by row, which is what lets them
    // outlive a list that is replaced on reload.
    model.select(u"README.md"_s);
    model.toggleUnified(u"README.md"_s);
    EXPECT_TRUE(model.forceUnified());
    // The menu offers the opposite of the file's present layout: side by side for the file just
    // made unified, unified for one that was left alone.
    EXPECT_EQ(model.layoutMenuText(u"README.md"_s), ChangesModel::showSideBySideText);
    EXPECT_EQ(model.layoutMenuText(u"old.sh"_s), ChangesModel::showUnifiedText);

    // Scripting the same request again replaces the answer for the next load. The error is then
    // reported next to the old list instead of in its place, and the chosen file stays chosen.
    links.on(u"changes"_s, QList<Wire::Event>{Wire::Event::failed(u"Gone"_s, false), Wire::Event::done()});
    QCoro::waitFor(model.load());
    EXPECT_EQ(model.body(), ChangesModel::Body::files);
    EXPECT_EQ(model.error(), u"Gone"_s);
    EXPECT_EQ(model.shownDiff()->file, u"README.md"_s);

    // The chosen file leaves the list: the first one shows, and the unified choice stays its own.
    links.on(u"changes"_s, QList<Wire::Event>{changesEvent({threeFiles[0]}), Wire::Event::done()});
    // Changing the mode starts a load by itself, so there is no task to wait on here and the
    // events are settled instead.
    model.setMode(ChangesModel::branchMode);
    settleEvents();
    EXPECT_EQ(links.requests(u"changes"_s).constLast().mode, u"branch"_s);
    EXPECT_EQ(model.shownDiff()->file, threeFiles[0].file);
    // This answers for the file now shown, the first one, while the layout stored for the absent
    // file is still there when asked for by name.
    EXPECT_FALSE(model.forceUnified());
    EXPECT_TRUE(model.isUnified(u"README.md"_s));

    // The comparison is case sensitive: a capital letter makes it an unknown mode, and the earlier
    // one stays.
    model.setMode(u"Branch"_s);
    EXPECT_EQ(model.mode(), ChangesModel::branchMode) << "only the two modes are taken";
    // A deleted file has nothing left to open, whereas an added one does. A file without a status
    // counts as modified.
    EXPECT_FALSE(ChangesModel::canOpen(threeFiles[2]));
    EXPECT_TRUE(ChangesModel::canOpen(threeFiles[1]));
    EXPECT_EQ(ChangesModel::status(threeFiles[0]), ChangesModel::Status::modified);
}

// Holds the links, the clock and the controller that a test's pane is built on. Members are
// destroyed in reverse order, so the controller goes before the links and the time it reads; keep
// it declared last.
class InspectorPaneTest : public ::testing::Test {
protected:
    TurnController &make(bool question)
    {
        // The conversation must be scripted before the controller starts to watch, or its first
        // request would find no answer. Time is a stored value, so it stands still during a test.
        scriptConversation(links, fixtureRows(), question, now);
        turn = std::make_unique<TurnController>(
            TurnController::Options{u"p1"_s, u"s1"_s, localLinks(links), nullptr, [this] { return now; }, nullptr});
        turn->watch();
        settleEvents();
        return *turn;
    }
    static QLabel *label(QWidget &in, const QString &text)
    {
        // Visibility is judged relative to the given widget, so a label counts even if that widget
        // is itself not shown, while one on a hidden page inside it does not. The text must match
        // exactly, and null means no such label.
        for (QLabel *l : in.findChildren<QLabel *>()) {
            if (l->text() == text && l->isVisibleTo(&in))
                return l;
        }
        return nullptr;
    }

    ScriptedLinks links;
    Date now = Date::now();
    std::unique_ptr<TurnController> turn;
};

TEST_F(InspectorPaneTest, ApprovalsShowWhatWaitsAndAnswerThroughTheController)
{
    // The reply to the click further down is scripted first, because the click sends its request
    // at once.
    links.on(u"permission"_s, QList<Wire::Event>{Wire::Event::done()});
    TurnController &t = make(false);
    InspectorPane pane(t, localLinks(links), InspectorTab::approvals);
    pane.resize(360, 700);
    pane.show();
    settleEvents();
    // The fixture's conversation, made without a question, already has a permission waiting; the
    // rest of the test builds on that.
    ASSERT_TRUE(t.permission().has_value());
    EXPECT_TRUE(pane.permissionCard()->isVisible());
    EXPECT_FALSE(pane.questionCard()->isVisible());
    EXPECT_EQ(label(pane, InspectorModel::nothingWaitingTitle), nullptr);

    // A question arrives beside the permission: both cards, the permission first.
    Wire::Event ask(K::question);
    ask.question = QuestionRequest{u"q9"_s, std::nullopt,
                                   {QuestionItem{u"Which?"_s, u"Pick"_s, {QuestionOption{u"a"_s, {}}}, false, false}}};
    // The question comes in over the stream the controller is already watching, so the open pane
    // has to add the card without being rebuilt.
    links.openStreams(u"watch"_s).constFirst()->push(ask);
    settleEvents();
    EXPECT_TRUE(pane.permissionCard()->isVisible());
    EXPECT_TRUE(pane.questionCard()->isVisible());
    EXPECT_LT(pane.permissionCard()->y(), pane.questionCard()->y());

    ASSERT_NE(visibleButton(*pane.permissionCard(), u"Allow Once"_s), nullptr);
    visibleButton(*pane.permissionCard(), u"Allow Once"_s)->click();
    settleEvents();
    // One click must send one request, naming the permission that was waiting. Only that card
    // goes; the question is still unanswered.
    ASSERT_EQ(links.requests(u"permission"_s).size(), 1);
    EXPECT_EQ(links.requests(u"permission"_s).constFirst().permissionID, u"perm-1"_s);
    EXPECT_FALSE(pane.permissionCard()->isVisible());
    EXPECT_TRUE(pane.questionCard()->isVisible());
}

// The permission card's command box in the Approvals tab is as tall as its text, beside a
// question card or alone, however much room the tab has.
TEST_F(InspectorPaneTest, ACommandBoxIsAsTallAsItsText)
{
    TurnController &t = make(true);
    Wire::Event ask(K::permission);
    PermissionRequest request;
    request.id = u"perm-9"_s;
    request.permission = u"bash"_s;
    request.patterns = QStringList{u"bash scripts/fuzz.sh 60"_s};
    ask.permission = request;
    // The permission is pushed before the pane exists, so its card is filled from what the
    // controller already holds.
    links.openStreams(u"watch"_s).constFirst()->push(ask);
    settleEvents();
    InspectorPane pane(t, localLinks(links), InspectorTab::approvals);
    // The second size is narrower and much taller. Its spare height would stretch the box if the
    // layout were free to share it out.
    for (const QSize size : {QSize(400, 760), QSize(320, 1200)}) {
        SCOPED_TRACE(QStringLiteral("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
        pane.resize(size);
        pane.show();
        settleEvents();
        auto *patterns = pane.permissionCard()->findChild<QScrollArea *>(u"patterns"_s);
        ASSERT_NE(patterns, nullptr);
        const QWidget *text = patterns->widget();
        const int line = text->fontMetrics().lineSpacing();
        // The command fits on one line, so the box may be one line of its own font plus 4 pixels
        // for the frame. Measuring the font keeps the check valid whatever font the platform
        // picks.
        EXPECT_LE(patterns->height(), line + 4);
        EXPECT_LE(patterns->parentWidget()->height(), patterns->height() + 20) << "10 above and below";
    }
}

TEST_F(InspectorPaneTest, EmptyTabsSaySoAndThePlanFollowsTheController)
{
    // These links bring no conversation: the watch stream opens and stays silent, so the tabs
    // start out empty. The fixture's own links and controller are left unused here.
    ScriptedLinks quiet;
    quiet.on(u"watch"_s, ScriptedLinks::Script{{}, true});
    TurnController t(TurnController::Options{u"p1"_s, u"s1"_s, localLinks(quiet), nullptr, {}, nullptr});
    t.watch();
    settleEvents();
    InspectorPane pane(t, localLinks(quiet), InspectorTab::plan);
    pane.resize(360, 600);
    pane.show();
    settleEvents();
    EXPECT_NE(label(pane, InspectorModel::noPlanTitle), nullptr);
    Wire::Event todos(K::todos);
    todos.todos = QList<TodoItem>{TodoItem{u"1"_s, u"Read the log"_s, u"in_progress"_s}};
    // The plan reaches the pane through the controller's stream, and the empty notice must give
    // way to the list.
    quiet.openStreams(u"watch"_s).constFirst()->push(todos);
    settleEvents();
    EXPECT_EQ(label(pane, InspectorModel::noPlanTitle), nullptr);
    ASSERT_NE(pane.todoList(), nullptr);
    EXPECT_TRUE(pane.todoList()->isVisible());
    EXPECT_EQ(pane.todoList()->todos().size(), 1);

    // Goes through the tab bar, not the model, to check that a click there moves the model too.
    // Index 2 has to stay the approvals tab.
    pane.tabBar()->setCurrentIndex(2);
    EXPECT_EQ(pane.model().tab(), InspectorTab::approvals);
    EXPECT_EQ(pane.todoList(), nullptr) << "the plan's content goes with its tab";
    EXPECT_NE(label(pane, InspectorModel::nothingWaitingTitle), nullptr);
    EXPECT_NE(label(pane, InspectorModel::nothingWaitingMessage), nullptr);
}

// What a turn wrote shows without the refresh button: the tab asks again when a turn ends and
// when the column comes back after it was hidden, and not while the turn still runs.
TEST_F(InspectorPaneTest, TheChangesTabAsksAgainWhenATurnEndsAndWhenShownAgain)
{
    links.on(u"changes"_s, QList<Wire::Event>{changesEvent(threeFiles), Wire::Event::done()});
    links.on(u"watch"_s, ScriptedLinks::Script{{}, true});
    TurnController t(TurnController::Options{u"p1"_s, u"s1"_s, localLinks(links), nullptr, {}, nullptr});
    t.watch();
    settleEvents();
    InspectorPane pane(t, localLinks(links), InspectorTab::changes);
    pane.resize(420, 700);
    pane.show();
    settleEvents();
    // Counts requests, not loads that finished, so an extra reload shows up here even if its
    // answer changes nothing.
    const auto asked = [this] { return links.requests(u"changes"_s).size(); };
    ASSERT_EQ(asked(), 1);

    EventStream *watch = links.openStreams(u"watch"_s).constFirst();
    Wire::Event part(K::part);
    // A tool part in the running state is enough to make the controller count the turn as running,
    // and the idle event below ends it.
    part.part = TurnPart{u"tool"_s, u"t1"_s, {}, u"write"_s, u"running"_s, u"notes.txt"_s, {}, {}};
    watch->push(part);
    settleEvents();
    ASSERT_TRUE(t.running());
    EXPECT_EQ(asked(), 1) << "nothing new while the turn runs";
    watch->push(Wire::Event(K::idle));
    settleEvents();
    ASSERT_FALSE(t.running());
    EXPECT_EQ(asked(), 2) << "the turn's end reads the tree again";

    // Hiding by itself must not ask; the count moves only when the pane is shown again.
    pane.hide();
    settleEvents();
    EXPECT_EQ(asked(), 2);
    pane.show();
    settleEvents();
    EXPECT_EQ(asked(), 3) << "shown again, the tab asks again";

    // Another tab has nothing to reload.
    pane.model().setTab(InspectorTab::plan);
    // A whole turn starts and ends while the plan tab is in front, so the count has to stay at 3.
    watch->push(part);
    watch->push(Wire::Event(K::idle));
    settleEvents();
    EXPECT_EQ(asked(), 3);
}

TEST_F(InspectorPaneTest, ChangesShowTheChosenDiffAndOpenFilesInTheFilesTab)
{
    links.on(u"changes"_s, QList<Wire::Event>{changesEvent(threeFiles), Wire::Event::done()});
    Wire::Event file(K::file);
    file.file = FileContent{u"README.md"_s, 4, u"a\nb\nc\n"_s, {}, {}, {}};
    links.on(u"file"_s, QList<Wire::Event>{file, Wire::Event::done()});
    TurnController &t = make(false);
    InspectorPane pane(t, localLinks(links), InspectorTab::changes);
    pane.resize(420, 700);
    pane.show();
    settleEvents();
    ASSERT_NE(pane.changesPane(), nullptr);
    EXPECT_EQ(links.requests(u"changes"_s).constFirst().project, u"p1"_s);
    EXPECT_EQ(pane.changesPane()->fileList()->count(), 3);
    // This reference and the list pointer below are used only up to the first tab switch. After it
    // the test asks the pane for its changes view again.
    SplitDiffModel &shown = pane.changesPane()->diffView()->model();
    // The expected rows are built with the view's own layout flag, so the check holds whether the
    // pane's width led to one column or two.
    EXPECT_EQ(shown.currentRows(), SplitDiffModel::rows(threeFiles[0], shown.sideBySide())) << "the first file's diff";

    QListWidget *list = pane.changesPane()->fileList();
    // Reads the selection itself and not the current row, since a list can have a current row that
    // is not marked.
    const auto marked = [list] {
        QList<int> rows;
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->isSelected())
                rows.append(i);
        }
        return rows;
    };
    EXPECT_EQ(marked(), QList<int>{}) << "nothing chosen marks no row";

    // A click chooses the file, and its row is the one marked, through the reload too.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
    settleEvents();
    EXPECT_EQ(pane.changesPane()->model().selectedFile(), u"README.md"_s);
    EXPECT_EQ(shown.currentRows(), SplitDiffModel::rows(threeFiles[1], shown.sideBySide()));
    EXPECT_EQ(marked(), QList<int>{1});
    // The reload is awaited directly, then settled so that the list widget has caught up with the
    // model before its marks are read.
    QCoro::waitFor(pane.changesPane()->model().load());
    settleEvents();
    EXPECT_EQ(marked(), QList<int>{1});
    EXPECT_TRUE(pane.changesPane()->diffView()->isVisible());
    // A file without a patch leaves no empty box under the list.
    list->setCurrentRow(2);
    // Moving the current row from code or keyboard counts as choosing the file, just as the click
    // did.
    EXPECT_EQ(pane.changesPane()->model().selectedFile(), u"old.sh"_s);
    EXPECT_EQ(marked(), QList<int>{2});
    EXPECT_FALSE(pane.changesPane()->diffView()->isVisible());
    list->setCurrentRow(0);
    EXPECT_TRUE(pane.changesPane()->diffView()->isVisible());

    // Coming back to the tab asks again.
    const qsizetype asked = links.requests(u"changes"_s).size();
    pane.model().setTab(InspectorTab::plan);
    pane.model().setTab(InspectorTab::changes);
    settleEvents();
    // Exactly one more request: leaving the tab asks for nothing, and coming back must not ask
    // twice.
    EXPECT_EQ(links.requests(u"changes"_s).size(), asked + 1);

    // The request to open starts in the changes model, and the inspector answers it by changing
    // tabs and loading the file. The tab bar has to follow, with files at index 3.
    pane.changesPane()->model().openFile(u"README.md"_s);
    settleEvents();
    EXPECT_EQ(pane.model().tab(), InspectorTab::files);
    EXPECT_EQ(pane.tabBar()->currentIndex(), 3);
    ASSERT_NE(pane.filesPane(), nullptr);
    EXPECT_TRUE(pane.filesPane()->model().fileMode());
    EXPECT_TRUE(pane.filesPane()->preview()->isVisibleTo(&pane)) << "a Markdown file opens on its preview";
    EXPECT_FALSE(pane.filesPane()->model().showSource());

    // The same file is opened again, now with a line, and that line alone turns the preview into
    // source.
    pane.openFile({u"README.md"_s, 2});
    settleEvents();
    ASSERT_NE(pane.fileText(), nullptr);
    EXPECT_TRUE(pane.fileText()->isVisibleTo(&pane)) << "opened at a line: its source";
    EXPECT_EQ(pane.fileText()->toPlainText(), u"a\nb\nc\n"_s);
    EXPECT_EQ(pane.fileText()->textCursor().selectedText(), u"b"_s) << "the link's line is chosen";
}

// What was typed lives in the browser, not in the view: leaving the tab and coming back, or a
// view made anew, shows the same draft at once, still unsaved.
TEST_F(InspectorPaneTest, ADraftSurvivesATabSwitchAndANewView)
{
    Wire::Event file(K::file);
    file.file = FileContent{u"src/main.c"_s, 6, u"int a;\nint b;\n"_s, {}, {}, u"v1"_s};
    links.on(u"file"_s, QList<Wire::Event>{file, Wire::Event::done()});
    TurnController &t = make(false);
    // The browser is shared by pointer between the test and both panes, so the draft does not
    // depend on how long one view lives.
    auto browser = std::make_shared<FileBrowser>(u"p1"_s, localLinks(links));
    InspectorPane pane(t, localLinks(links), InspectorTab::files, nullptr, browser);
    pane.resize(420, 700);
    pane.show();
    pane.openFile({u"src/main.c"_s, std::nullopt});
    settleEvents();
    ASSERT_NE(pane.filesPane(), nullptr);
    ASSERT_TRUE(pane.filesPane()->editButton()->isVisible());
    pane.filesPane()->editButton()->click();
    settleEvents();
    // Fetched after the edit button was clicked, and good only until the tab changes below; from
    // there on the text is asked for anew.
    QPlainTextEdit *code = pane.fileText();
    ASSERT_NE(code, nullptr);
    // Typing goes in at the cursor, so it is moved to the end first. The file ends in a line
    // break, which puts the new text on a third line.
    QTextCursor end = code->textCursor();
    end.movePosition(QTextCursor::End);
    code->setTextCursor(end);
    QTest::keyClicks(code, u"int c;"_s);
    EXPECT_TRUE(pane.filesPane()->saveButton()->isEnabled());

    pane.model().setTab(InspectorTab::plan);
    settleEvents();
    // The view is really gone at this point, so what comes back below cannot have been kept in its
    // widgets.
    EXPECT_EQ(pane.filesPane(), nullptr);
    pane.model().setTab(InspectorTab::files);
    settleEvents();
    ASSERT_NE(pane.filesPane(), nullptr);
    EXPECT_EQ(pane.fileText()->toPlainText(), u"int a;\nint b;\nint c;"_s);
    // Editing itself is restored along with the text: the new view is writable and still offers to
    // save.
    EXPECT_FALSE(pane.fileText()->isReadOnly());
    EXPECT_TRUE(pane.filesPane()->saveButton()->isEnabled());

    // A second view of the same browser (another window's inspector) edits the same draft.
    InspectorPane other(t, localLinks(links), InspectorTab::files, nullptr, browser);
    other.resize(420, 700);
    other.show();
    settleEvents();
    ASSERT_NE(other.fileText(), nullptr);
    EXPECT_EQ(other.fileText()->toPlainText(), u"int a;\nint b;\nint c;"_s);
    // This view was built anew after the tab switch, so its cursor has to be put at the end once
    // more before typing.
    QTextCursor after = pane.fileText()->textCursor();
    after.movePosition(QTextCursor::End);
    pane.fileText()->setTextCursor(after);
    QTest::keyClicks(pane.fileText(), u"!"_s);
    // No settling in between: the key typed in one view is expected in the other, and in the
    // browser's draft, straight away.
    EXPECT_EQ(other.fileText()->toPlainText(), u"int a;\nint b;\nint c;!"_s);
    EXPECT_EQ(browser->draft(), u"int a;\nint b;\nint c;!"_s);
}

} // namespace
} // namespace kestrel::test
