/*
 * Shows scripted conversations in real widgets and checks what a reader sees and can do:
 * scrolling, clicks, links, hover help, screen reader rows, request cards, spinners and tool
 * previews. Replies are scripted before a controller loads or watches; later events are pushed
 * into its open watch stream, and settleEvents lets the view catch up before anything is read. The
 * fixture's clock stands still unless a test assigns it, so a motion lands only after the clock
 * moves and a frame runs. Where rows lie is not known beforehand, so many tests step down the
 * viewport, clicking or hovering until something answers.
 */
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/conversation/usagebadge.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/motion.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"
#include "support/widgetlookup.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class ConversationViewTest : public ::testing::Test {
protected:
    // Replaces the controller of an earlier call, which is destroyed here. A view made on the old
    // one must be gone by then; the tests that loop keep their view inside the round for that
    // reason. The clock lambda reads `now` on every call, so assigning `now` moves the
    // controller's time.
    TurnController &make()
    {
        turn = std::make_unique<TurnController>(TurnController::Options{
            u"p1"_s, u"s1"_s, links.maker(LinkTarget::local(QByteArray(32, 'k'))), nullptr, [this] { return now; },
            nullptr});
        return *turn;
    }

    // The fixture's whole turn, live, in a transcript tall enough to show every row.
    std::unique_ptr<TranscriptView> showLiveFixture()
    {
        // Order matters: the replies must be scripted before load() and watch() ask for them, and
        // the history is loaded before live events are laid on top of it.
        scriptConversation(links, fixtureRows(), false, now);
        TurnController &t = make();
        auto view = std::make_unique<TranscriptView>(t, [this] { return now; });
        view->resize(700, 3000);
        view->show();
        QCoro::waitFor(t.load());
        t.watch();
        settleEvents();
        // repaint() draws at once instead of waiting for a paint event, so callers can hover and
        // click on rows that have been laid out.
        view->repaint();
        return view;
    }

    // `turn` is declared last and so destroyed first, while the links and the clock it uses still
    // exist.
    ScriptedLinks links;
    Date now = Date::now();
    std::unique_ptr<TurnController> turn;
};

TEST_F(ConversationViewTest, ALongTranscriptMeasuresOnlyWhatIsInViewAndOpensAtItsEnd)
{
    QList<TurnPart> rows;
    for (int i = 0; i < 5000; ++i)
        rows.append(fixturePart(i % 5 == 0 ? "user" : "text", QString::number(i), u"Line of the conversation "_s + QString::number(i)));
    scriptConversation(links, rows, false, now);
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 600);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    view.repaint();
    // Of 5000 rows a view 600 pixels high shows only a few, so a count near 5000 would mean that
    // the whole conversation was measured on opening.
    EXPECT_LT(view.measuredCount(), 100) << "rows out of view are never measured";
    EXPECT_GT(view.measuredCount(), 0);
    QScrollBar *bar = view.verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum()) << "a conversation opens at its end";

    // While the reader is at the end, new rows keep it there; once they scroll away, it stays put.
    const TurnPart *storage = t.rows().constData();
    // The address and the number of rows are noted before anything streams in. The same address
    // afterwards proves that the long list was not copied to take the new rows.
    const qsizetype loaded = t.rows().size();
    t.watch();
    settleEvents();
    for (int i = 0; i < 3; ++i) {
        Wire::Event more(Wire::EventKind::part);
        // Each part has an id of its own, so it adds a row; a repeated id would update the row
        // already there, and the count would not grow by three.
        more.part = fixturePart("text", u"streamed-%1"_s.arg(i), u"More"_s);
        links.openStreams(u"watch"_s).constLast()->push(more);
    }
    settleEvents();
    ASSERT_EQ(t.rows().size(), loaded + 3);
    EXPECT_EQ(t.rows().constData(), storage) << "rows streaming in after a load grow the list in place";
    view.repaint();
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(bar->maximum() / 2);
    EXPECT_FALSE(view.stuckToBottom());
    const int held = bar->value();
    // An error adds something at the end without being a prompt, so it must not pull the reader
    // down.
    t.setError(u"Something new below"_s);
    settleEvents();
    EXPECT_EQ(bar->value(), held);
}

// A reader who scrolled up during a turn is reading: the turn's end leaves them there. Only a
// prompt of their own brings the end back.
TEST_F(ConversationViewTest, AReaderWhoScrolledUpKeepsTheirPlaceWhenTheTurnEnds)
{
    QList<TurnPart> rows;
    for (int i = 0; i < 200; ++i)
        rows.append(fixturePart(i % 5 == 0 ? "user" : "text", QString::number(i), u"Line of the conversation "_s + QString::number(i)));
    scriptConversation(links, rows, false, now);
    // Needed for the send at the end of the test, which makes a "prompt" request.
    links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 600);
    view.show();
    QCoro::waitFor(t.load());
    t.watch();
    settleEvents();
    EventStream *watch = links.openStreams(u"watch"_s).constLast();
    Wire::Event streaming(Wire::EventKind::part);
    streaming.part = fixturePart("text", u"live"_s, u"Streaming"_s);
    watch->push(streaming);
    settleEvents();
    // The streamed part is what makes the controller count as running; without that, the idle
    // event below would end nothing and the test would prove nothing.
    ASSERT_TRUE(t.running());

    QScrollBar *bar = view.verticalScrollBar();
    bar->setValue(bar->maximum() / 3);
    const int held = bar->value();
    ASSERT_FALSE(view.stuckToBottom());
    watch->push(Wire::Event(Wire::EventKind::idle));
    settleEvents();
    ASSERT_FALSE(t.running());
    // Two seconds on the clock and a window one pixel taller force a new layout after the end of
    // the turn, so a late jump to the bottom would show here too.
    now = Date{now.sinceReference + 2};
    view.resize(700, 601);
    settleEvents();
    EXPECT_FALSE(view.stuckToBottom()) << "the turn's end took the reader to the end";
    EXPECT_EQ(bar->value(), held);

    t.send(u"Next"_s);
    settleEvents();
    EXPECT_TRUE(view.stuckToBottom()) << "a prompt sent brings the end back";
}

TEST_F(ConversationViewTest, ClicksOpenSubagentsAndFiles)
{
    scriptConversation(links, fixtureRows(), false, now);
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 3000);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    view.repaint();
    QSignalSpy routes(&view, &TranscriptView::openRoute);
    QSignalSpy files(&view, &TranscriptView::openFile);
    // Walk down the column and click everything: the subagent card leads to its child, the
    // tool's file opens.
    const int x = view.viewport()->width() / 2 - 290;
    // Steps of 6 pixels can hit the same row several times, so the checks below ask for at least
    // one signal and look at the first.
    for (int y = 0; y < view.viewport()->height(); y += 6)
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(x + 40, y));
    ASSERT_GE(routes.count(), 1);
    EXPECT_EQ(routes.constFirst().constFirst().value<SubagentRoute>(),
              (SubagentRoute{u"child-1"_s, u"p1"_s, u"Find where the fuzz targets are linked"_s, u"explore"_s}));
    ASSERT_GE(files.count(), 1);
    EXPECT_EQ(files.constFirst().constFirst().value<FileLinks::Target>(),
              (FileLinks::Target{u"tests/fuzz/CMakeLists.txt"_s, std::nullopt}));
}

TEST_F(ConversationViewTest, LinksInAgentTextOpenOnlyWebMailAndProjectFiles)
{
    // One link per paragraph, each at the start of its line, so a walk down the left edge
    // clicks every one of them.
    const QString text = u"[docs](https://example.com/docs)\n\n"
                         u"[write](mailto:team@example.com)\n\n"
                         u"src/main.cpp:12\n\n"
                         u"[script](javascript:alert(1))\n\n"
                         u"[secret](file:///etc/passwd)\n\n"
                         u"[up](kestrelapp-file://file/../outside.txt)\n\n"
                         u"[zero](kestrelapp-file://file/src/main.cpp?line=0)\n\n"
                         u"[ftp](ftp://example.com/f)"_s;
    Wire::Event answer(Wire::EventKind::part);
    answer.part = fixturePart("text", u"t1"_s, text);
    links.on(u"transcript"_s, QList<Wire::Event>{answer});
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.setFileLinks(std::make_shared<FileLinks>(u"/p/proj"_s, QStringList{u"src/main.cpp"_s}));
    QList<QUrl> opened;
    // Takes the place of the system's opener, so no browser or mail program starts. Returning true
    // reports that the link was taken.
    view.setExternalOpener([&opened](const QUrl &url) {
        opened.append(url);
        return true;
    });
    view.resize(700, 900);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    view.repaint();
    QSignalSpy files(&view, &TranscriptView::openFile);
    const int left = view.column().left;
    for (int y = 0; y < view.viewport()->height(); y += 3)
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(left + 6, y));

    // Sets, because clicking every 3 pixels opens the same link more than once; what counts is
    // which links opened, not how often.
    QSet<QString> external;
    for (const QUrl &url : opened)
        external.insert(url.toString());
    EXPECT_EQ(external, (QSet<QString>{u"https://example.com/docs"_s, u"mailto:team@example.com"_s}));
    QSet<QString> shown;
    for (const QList<QVariant> &args : files) {
        const auto target = args.constFirst().value<FileLinks::Target>();
        // A target without a line is written with a dash, which keeps "src/main.cpp:12" and
        // "src/main.cpp:-" apart although both name one file.
        shown.insert(target.path + u':' + (target.line ? QString::number(*target.line) : u"-"_s));
    }
    EXPECT_EQ(shown, (QSet<QString>{u"src/main.cpp:12"_s, u"src/main.cpp:-"_s}))
        << "a mention opens at its line, a line 0 opens the file at no line, nothing outside the project";
}

// A web or mail link that no program on this computer takes is said in the window.
TEST_F(ConversationViewTest, ALinkNothingOpensIsToldInTheWindow)
{
    const struct {
        const char *name;
        QString text;
        QString title;
        QString kind;
    } cases[] = {
        {"web", u"[docs](https://example.com/docs)"_s, u"Couldn't open example.com"_s, u"web pages"_s},
        {"mail", u"[write](mailto:team@example.com)"_s, u"Couldn't open team@example.com"_s, u"mail addresses"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Wire::Event answer(Wire::EventKind::part);
        answer.part = fixturePart("text", u"t1"_s, c.text);
        // Scripted anew each round, before the new controller loads, so that it gets this case's
        // link.
        links.on(u"transcript"_s, QList<Wire::Event>{answer});
        TurnController &t = make();
        TranscriptView view(t, [this] { return now; });
        int asked = 0;
        // Returning false reports that no program took the link, which is what must bring up the
        // message box.
        view.setExternalOpener([&asked](const QUrl &) {
            ++asked;
            return false;
        });
        view.resize(700, 300);
        view.show();
        QCoro::waitFor(t.load());
        settleEvents();
        view.repaint();
        const int left = view.column().left;
        // Stops at the first link hit. Going on would click the same link again and ask the opener
        // a second time.
        for (int y = 0; y < view.viewport()->height() && asked == 0; y += 3)
            QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(left + 6, y));
        ASSERT_EQ(asked, 1);
        settleEvents();
        QMessageBox *box = view.findChild<QMessageBox *>();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        // The title names what could not be opened: the host alone for a web link, the whole
        // address for a mail link.
        EXPECT_EQ(box->windowTitle(), c.title);
        EXPECT_TRUE(box->informativeText().contains(c.kind)) << box->informativeText().toStdString();
        box->close();
    }
}

TEST_F(ConversationViewTest, TheBackgroundAndScrollBarsFollowALiveSwitchOfLightAndDark)
{
    // The desktop switching its appearance reaches the application's palette.
    struct Restore {
        // Saved before the first change and put back by the destructor, so even a failed ASSERT
        // leaves the application's palette as later tests expect it.
        QPalette saved = QApplication::palette();
        ~Restore() { QApplication::setPalette(saved); }
    } restore;
    // Changes the window colour and nothing else, so the view has to tell light from dark by that
    // colour.
    const auto paletteOf = [](QColor window) {
        QPalette look = QApplication::palette();
        look.setColor(QPalette::Window, window);
        return look;
    };
    QApplication::setPalette(paletteOf(QColor(0xEE, 0xEE, 0xEE)));
    scriptConversation(links, fixtureRows(), false, now);
    TurnController &t = make();
    ConversationView view(t, [this] { return now; });
    view.resize(700, 500);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    // The view was built under the light palette, so each round is a real change, and going dark
    // is tried a second time after a return to light.
    for (const bool dark : {true, false, true}) {
        SCOPED_TRACE(dark ? "to dark" : "to light");
        QApplication::setPalette(paletteOf(dark ? QColor(0x22, 0x22, 0x22) : QColor(0xEE, 0xEE, 0xEE)));
        const QColor background = DesignColors::background.resolve(dark);
        // A loaded machine may take a moment to hand the change down to every widget.
        (void)QTest::qWaitFor([&] { return view.grab().toImage().pixelColor(2, 2) == background; }, 2000);
        // One picture serves both samples. If the wait above ran out, the comparisons fail and
        // show the colours that were found.
        const QImage picture = view.grab().toImage();
        EXPECT_EQ(picture.pixelColor(2, view.height() - 3), background) << "under the column, the view's own";
        EXPECT_EQ(picture.pixelColor(2, 2), background) << "the transcript's";
        EXPECT_EQ(view.styleSheet(), DesignColors::scrollBarSheet(dark)) << "its scroll bars, also standing alone";
    }
}

TEST_F(ConversationViewTest, CardsAnswerThroughTheControllerAndStartAfreshForANewRequest)
{
    scriptConversation(links, fixtureRows(), false, now);
    // Without a scripted reply the answer given on the card could not complete, and the permission
    // would not clear.
    links.on(u"permission"_s, QList<Wire::Event>{Wire::Event::done()});
    TurnController &t = make();
    ConversationView view(t, [this] { return now; });
    view.resize(800, 900);
    view.show();
    // Nothing is loaded here: the permission and the question arrive through the watch stream
    // alone.
    t.watch();
    settleEvents();
    ASSERT_TRUE(t.permission().has_value());
    PermissionCardWidget *card = view.permissionCard();
    ASSERT_TRUE(card->isVisible());
    EXPECT_FALSE(view.questionCard()->isVisible()) << "a question waits behind a permission";

    QPushButton *allowSome = visibleButton(*card, u"Allow\u2026"_s);
    ASSERT_NE(allowSome, nullptr);
    allowSome->click();
    EXPECT_EQ(card->model().mode(), PermissionCard::Mode::choosingScope);

    // A newer request comes while the chooser is open: it starts from the plain buttons.
    EventStream *watch = links.openStreams(u"watch"_s).constFirst();
    Wire::Event next(Wire::EventKind::permission);
    // A copy that differs only in its id, so the id alone must tell the card that this is a new
    // request and that the half-made choice is to be dropped.
    PermissionRequest other = *t.permission();
    other.id = u"perm-2"_s;
    next.permission = other;
    watch->push(next);
    settleEvents();
    EXPECT_EQ(card->model().mode(), PermissionCard::Mode::standard);
    ASSERT_NE(visibleButton(*card, u"Allow Once"_s), nullptr);
    visibleButton(*card, u"Allow Once"_s)->click();
    settleEvents();
    // The last request is the one the click made. It must carry the new id, since an answer under
    // the old one would go to a request no longer on screen.
    const Wire::Request sent = links.requests(u"permission"_s).constLast();
    EXPECT_EQ(sent.permissionID, u"perm-2"_s);
    EXPECT_EQ(sent.reply, u"once"_s);
    EXPECT_FALSE(t.permission().has_value());
    EXPECT_FALSE(card->isVisible());
}

// A permission and a question waiting at once: the session's own pane shows both, the permission
// first; a subagent's page keeps the question back until the permission is answered.
TEST_F(ConversationViewTest, APermissionAndAQuestionShowTogetherOnlyWhereTheViewAsksForBoth)
{
    using Cards = ConversationView::Cards;
    for (const Cards cards : {Cards::permissionFirst, Cards::together}) {
        SCOPED_TRACE(cards == Cards::together ? "together" : "permission first");
        scriptConversation(links, fixtureRows(), false, now);
        TurnController &t = make();
        ConversationView view(t, [this] { return now; }, nullptr, cards);
        view.resize(800, 1400);
        view.show();
        t.watch();
        settleEvents();
        // The links serve both rounds, so the newest stream is the one this round's controller
        // listens to.
        links.openStreams(u"watch"_s).constLast()->push(fixtureQuestion());
        settleEvents();
        // A second on the clock takes the cards' motion past its end, which is why questionShown()
        // can be compared with exactly 1 or 0 below.
        now = Date{now.sinceReference + 1};
        QTest::qWait(100); // a motion frame places the cards as the moved clock has them
        settleEvents();    // and runs even if the process was held off the CPU through the wait
        ASSERT_TRUE(t.permission() && t.question());
        EXPECT_EQ(view.questionShown(), cards == Cards::together ? 1.0 : 0.0);
        ASSERT_TRUE(view.permissionCard()->isVisible());
        EXPECT_EQ(view.questionCard()->isVisible(), cards == Cards::together);
        if (cards == Cards::together) {
            EXPECT_LT(view.permissionCard()->y(), view.questionCard()->y());
        }
    }
}

// Hover help tells what a cut or terse row leaves out: a tool's file, a changed file's path (the
// whole row, not only its left half, opens it), a background job's title, the usage badge.
TEST_F(ConversationViewTest, HoverHelpNamesWhatARowLeavesOut)
{
    const std::unique_ptr<TranscriptView> shown = showLiveFixture();
    TranscriptView &view = *shown;
    const TurnController &t = *turn;
    ASSERT_TRUE(t.usage().has_value());

    QSet<QString> tips;
    const TranscriptLayout::Span column = view.column();
    // Sweeps the column in a grid of 8 by 3 pixels, so even a small target such as the usage badge
    // is met at some point.
    for (int y = 0; y < view.viewport()->height(); y += 3) {
        for (int x = column.left; x < column.left + column.width; x += 8) {
            if (const QString tip = view.toolTipAt({x, y}); !tip.isEmpty())
                tips.insert(tip);
        }
    }
    const QSet<QString> expected{u"tests/fuzz/CMakeLists.txt"_s, u".ci/run"_s, u"scripts/old-fuzz.sh"_s,
                                 u"bash scripts/fuzz.sh 60"_s, u"explore: linker flags"_s,
                                 UsageBadge::spokenSummary(*t.usage())};
    // Compared as whole sets, so a tip that should not exist fails the test just as a missing one
    // does.
    EXPECT_EQ(tips, expected);

    // The right half of a changed file's row opens it too; a deleted file opens nowhere.
    QSignalSpy files(&view, &TranscriptView::openFile);
    for (int y = 0; y < view.viewport()->height(); y += 3)
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(column.left + column.width * 3 / 4, y));
    QSet<QString> opened;
    for (const QList<QVariant> &signal : files)
        opened.insert(signal.constFirst().value<FileLinks::Target>().path);
    EXPECT_EQ(opened, (QSet<QString>{u"tests/fuzz/CMakeLists.txt"_s, u".ci/run"_s}));
}

// A screen reader finds every row that shows something, each with its role, its name and what
// activating it does; pressing a row does what a click does.
TEST_F(ConversationViewTest, ScreenReadersReadEachRowAndPressTheOnesThatAct)
{
    const std::unique_ptr<TranscriptView> shown = showLiveFixture();
    TranscriptView &view = *shown;
    const TurnController &t = *turn;
    ASSERT_TRUE(t.running());

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    // What a screen reader would be told about one row, noted once. `at` keeps the interface
    // itself, so that the row can be pressed later and asked again.
    struct Row {
        QAccessible::Role role;
        QString name;
        QString hint;
        bool acts;
        QAccessibleInterface *at = nullptr;
    };
    QList<Row> rows;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *row = list->child(i);
        ASSERT_NE(row, nullptr);
        // Parent and child must agree in both directions: a reader that starts from a row has to
        // find its way back to the list and to the row's place in it.
        EXPECT_EQ(list->indexOfChild(row), i);
        EXPECT_EQ(row->parent(), list);
        EXPECT_FALSE(row->text(QAccessible::Name).isEmpty()) << "row " << i << " reads as nothing";
        // A row counts as acting only when it names at least one action. The role does not settle
        // that: "Thinking" is a button that offers none.
        QAccessibleActionInterface *actions = row->actionInterface();
        rows.append({row->role(), row->text(QAccessible::Name), row->text(QAccessible::Description),
                     actions && !actions->actionNames().isEmpty(), row});
    }
    // Returns the first row of that name, or null. The pointer leads into `rows`, which must
    // therefore not change after this.
    const auto find = [&rows](const QString &name) -> const Row * {
        for (const Row &r : rows) {
            if (r.name == name)
                return &r;
        }
        return nullptr;
    };
    const Row expected[] = {
        {QAccessible::StaticText, fixtureRows().constFirst().text.value(), {}, false},
        {QAccessible::Button, u"Thought about it. Tap to expand."_s, {}, true},
        {QAccessible::Button, u"read \u00B7 CMakeLists.txt"_s, u"Opens the file"_s, true},
        {QAccessible::Link, u"Explore subagent"_s, u"Opens the subagent's conversation"_s, true},
        {QAccessible::Button, u"Thinking"_s, {}, false},
        {QAccessible::StaticText, u"Plan, 2 of 4 done"_s, {}, false},
        {QAccessible::StaticText, u"Changes"_s, {}, false},
        {QAccessible::StaticText,
         u"Running in background: bash scripts/fuzz.sh 60, explore: linker flags. The agent picks up again when it finishes."_s,
         {}, false},
        {QAccessible::StaticText, u"Working: "_s + t.activity(), {}, false},
        // While the turn runs, the usage badge beside the working line is an element of its own.
        {QAccessible::StaticText, UsageBadge::spokenSummary(*t.usage()), {}, false},
    };
    for (const Row &want : expected) {
        SCOPED_TRACE(want.name.toStdString());
        const Row *got = find(want.name);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->role, want.role);
        EXPECT_EQ(got->hint, want.hint);
        EXPECT_EQ(got->acts, want.acts);
    }

    QSignalSpy routes(&view, &TranscriptView::openRoute);
    QSignalSpy files(&view, &TranscriptView::openFile);
    // Pressed through the accessibility interface, with no mouse event, yet it must send the same
    // signal as a click on the card.
    find(u"Explore subagent"_s)->at->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    find(u"read \u00B7 CMakeLists.txt"_s)->at->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(routes.count(), 1);
    EXPECT_EQ(routes.constFirst().constFirst().value<SubagentRoute>().session, u"child-1"_s);
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(files.constFirst().constFirst().value<FileLinks::Target>().path, u"tests/fuzz/CMakeLists.txt"_s);
    QAccessibleInterface *thought = find(u"Thought about it. Tap to expand."_s)->at;
    thought->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Asked of the same interface as before the press, so the interface has to report the row's
    // present state; the name stored in `rows` is still the old one.
    EXPECT_EQ(thought->text(QAccessible::Name), u"Thought about it. Tap to collapse."_s);
    EXPECT_EQ(thought->text(QAccessible::Value), fixtureRows()[1].text.value()) << "unfolded, its text reads";
}

// An unfolded reasoning block longer than its window scrolls inside it; at the window's end the
// wheel scrolls the transcript again.
TEST_F(ConversationViewTest, AnUnfoldedLongReasoningScrollsInItsWindowThenHandsTheWheelBack)
{
    QStringList steps;
    for (int i = 1; i <= 60; ++i)
        steps.append(u"Step %1 of the plan"_s.arg(i));
    QList<Wire::Event> load;
    // The forty paragraphs after the block make the transcript itself longer than the view.
    // Without them it could not scroll, and handing the wheel back could not be seen.
    for (const TurnPart &part : {fixturePart("user", u"u1"_s, u"Plan it"_s), fixturePart("reasoning", u"r1"_s, steps.join(u'\n')),
                                 fixturePart("text", u"t1"_s, u"Done.\n\n"_s.repeated(40))}) {
        Wire::Event e(Wire::EventKind::part);
        e.part = part;
        load.append(e);
    }
    links.on(u"transcript"_s, load);
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 600);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    QScrollBar *bar = view.verticalScrollBar();
    // A conversation opens at its end, so the view is taken to the top, where the block's head
    // line lies.
    bar->setValue(0);
    view.repaint();

    // Finds the head line by its effect: the first click that starts an animation has unfolded the
    // block, and its height is kept as the anchor for the wheel.
    int head = -1;
    for (int y = 0; y < view.viewport()->height() && head < 0; y += 2) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, {view.column().left + 20, y});
        view.repaint();
        if (view.animating())
            head = y;
    }
    ASSERT_GE(head, 0) << "a click on the head line unfolds the block";
    now = Date{now.sinceReference + 5};
    QTest::qWait(100);
    settleEvents(); // the frame that lands the unfolding, however late the wait came back
    view.repaint();
    // The point used below is worked out from `head`, so it is right only if the unfolding left
    // the transcript where it was.
    ASSERT_EQ(bar->value(), 0);

    const QPointF inside(view.column().left + 40, head + 80);
    // Sends a wheel turn straight to the viewport. 120 is one ordinary notch, and a negative value
    // scrolls down.
    auto wheel = [&](int notch) {
        QWheelEvent e(inside, view.viewport()->mapToGlobal(inside), QPoint(), QPoint(0, notch), Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &e);
        view.repaint();
    };
    wheel(-120);
    // One notch moves the text by 60 pixels, and the opposite notch brings it back to exactly 0.
    EXPECT_EQ(view.reasoningScroll(u"r1"_s), 60);
    EXPECT_EQ(bar->value(), 0) << "the transcript holds while the block scrolls";
    wheel(120);
    EXPECT_EQ(view.reasoningScroll(u"r1"_s), 0);

    int last = -1;
    // Notes the block's offset before each notch, so when the transcript first moves, `last` holds
    // where the block had stopped. Forty notches of 60 pixels allow 2400 in all, and the cap keeps
    // the loop from running forever if the wheel is never handed back.
    for (int i = 0; i < 40 && bar->value() == 0; ++i) {
        last = view.reasoningScroll(u"r1"_s);
        wheel(-120);
    }
    EXPECT_GT(last, 60) << "the text scrolled down to its end";
    EXPECT_GT(bar->value(), 0) << "then the transcript took the wheel";
}

// A running tool's and a running subagent's spinner turn as time passes, and hold still when less
// motion is asked for; nothing else in a loaded, finished-looking transcript moves.
TEST_F(ConversationViewTest, SpinnersTurnUnlessLessMotionIsAskedFor)
{
    scriptConversation(links, fixtureRows(), false, now);
    TurnController &t = make();
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 3000);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    const Date start = now;
    const bool was = Motion::reduced();
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "less motion" : "motion");
        Motion::setReduced(reduced);
        // Both pictures of a round start from the same moment, so the two rounds differ only in
        // the motion setting.
        now = start;
        const QImage before = view.viewport()->grab().toImage();
        now = Date{start.sinceReference + 0.25};
        const QImage after = view.viewport()->grab().toImage();
        // grab() draws the viewport afresh each time and only the clock has moved in between. The
        // pictures must therefore match with less motion and differ without it.
        EXPECT_EQ(before == after, reduced);
    }
    Motion::setReduced(was);
}

// A streamed answer redraws only what changed, and a scroll moves what is drawn: after every
// update the screen (the offscreen platform's backing store) shows what a drawing of the whole
// view from scratch shows, jumping to the end or gliding there, and with the reader scrolled up.
TEST_F(ConversationViewTest, WhatAStreamLeavesOnScreenIsWhatAFreshDrawingShows)
{
    if (QGuiApplication::platformName() != u"offscreen"_s)
        GTEST_SKIP() << "reads the offscreen platform's backing store";
    const bool was = Motion::reduced();
    // A code block followed by eighty words that wrap makes the answer grow in different ways:
    // inside the block, along a line and by new lines.
    QString answer = u"Here is the plan:\n\n```sh\ncmake -S . -B build\n```\n\n"_s;
    for (int i = 0; i < 80; ++i)
        answer += u"step%1 "_s.arg(i);
    const struct {
        const char *name;
        bool reduced;
        bool readerAway;
    } cases[] = {{"jumping to the end", true, false}, {"gliding to the end", false, false}, {"the reader scrolled up", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Motion::setReduced(c.reduced);
        // The fixture's rows without its background jobs, whose clocks tick on the wall's seconds.
        ScriptedLinks caseLinks;
        QList<Wire::Event> load;
        for (const TurnPart &part : fixtureRows()) {
            Wire::Event e(Wire::EventKind::part);
            e.part = part;
            load.append(e);
        }
        caseLinks.on(u"transcript"_s, load);
        // No events are scripted for the watch; the test pushes them itself through the stream
        // that stays open.
        caseLinks.on(u"watch"_s, ScriptedLinks::Script{{}, true});
        TurnController t(TurnController::Options{u"p1"_s, u"s1"_s, caseLinks.maker(LinkTarget::local(QByteArray(32, 'k'))),
                                                 nullptr, [this] { return now; }, nullptr});
        TranscriptView view(t, [this] { return now; });
        view.resize(600, 500);
        view.show();
        QCoro::waitFor(t.load());
        t.watch();
        settleEvents();
        EventStream *watch = caseLinks.openStreams(u"watch"_s).constFirst();
        // Reads back the pixels already on the screen in the viewport's place within its window.
        // grab() would draw the view anew and so hide a region that an update had forgotten.
        auto onScreen = [&view] {
            QWidget *top = view.window();
            const QPoint at = view.viewport()->mapTo(top, QPoint(0, 0));
            return top->screen()->grabWindow(top->winId(), at.x(), at.y(), view.viewport()->width(), view.viewport()->height())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        // Feeds the answer in steps of 23 characters. The bound lies one step past the length so
        // that the tail is sent too: the text has 600 characters, the last step asks for 621, and
        // left() then gives all of it.
        for (qsizetype end = 23; end < answer.size() + 23; end += 23) {
            // The view's clock moves before the update, not between the last paint and the check:
            // a motion frame late under load would leave the screen drawn at an earlier moment
            // than the fresh drawing (the ring and the glide follow the clock).
            now = Date{now.sinceReference + 0.05};
            Wire::Event e(Wire::EventKind::part);
            // The id stays the same from step to step, so each event rewrites one row with a
            // longer text, as a streamed answer does.
            e.part = fixturePart("text", u"live"_s, answer.left(end));
            watch->push(e);
            settleEvents();
            // Scrolls up once, after the third update, by enough to leave the end. The remaining
            // updates then arrive with the reader away.
            if (c.readerAway && end == 23 * 3)
                view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() - 130);
            // Gives motion frames time to run, so that the comparison covers the glide and not
            // just the first paint.
            QTest::qWait(40);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest); // what is still to paint
            ASSERT_EQ(onScreen(), view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32))
                << "after " << end << " characters";
        }
    }
    Motion::setReduced(was);
}

// Live events keep coming while the reader types an answer: the card they type in stays, with
// its text, focus and cursor, until the request on screen changes.
TEST_F(ConversationViewTest, TypingInACardSurvivesTheTurnsLiveEvents)
{
    const struct {
        const char *name;
        bool question;
        QString opens; // the button that shows the field; none when it shows at once
    } cases[] = {
        {"the redirect field of \"Reject\u2026\"", false, u"Reject\u2026"_s},
        {"the question's own answer", true, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLinks caseLinks;
        scriptConversation(caseLinks, fixtureRows(), c.question, now);
        TurnController t(TurnController::Options{u"p1"_s, u"s1"_s, caseLinks.maker(LinkTarget::local(QByteArray(32, 'k'))),
                                                 nullptr, [this] { return now; }, nullptr});
        ConversationView view(t, [this] { return now; });
        view.resize(800, 900);
        view.show();
        view.activateWindow();
        // Keyboard focus needs an active window; without one the focusWidget check below could not
        // hold.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
        t.watch();
        settleEvents();
        QWidget *card = c.question ? static_cast<QWidget *>(view.questionCard()) : view.permissionCard();
        ASSERT_TRUE(card->isVisible());
        if (!c.opens.isEmpty()) {
            ASSERT_NE(visibleButton(*card, c.opens), nullptr);
            visibleButton(*card, c.opens)->click();
            settleEvents();
        }
        // Looks the field up anew on each call. Comparing the second result with the first shows
        // whether the card was rebuilt under the reader's hands.
        auto visibleField = [card]() -> QPlainTextEdit * {
            for (QPlainTextEdit *edit : card->findChildren<QPlainTextEdit *>()) {
                if (edit->isVisible())
                    return edit;
            }
            return nullptr;
        };
        QPlainTextEdit *field = visibleField();
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, u"Use the tests"_s);
        // "Use the tests" has 13 characters, so the cursor stands at its end. The same position is
        // asked for again after the events.
        ASSERT_EQ(field->textCursor().position(), 13);

        EventStream *watch = caseLinks.openStreams(u"watch"_s).constFirst();
        // Neither a new task list nor new usage touches the request on screen, so neither may
        // rebuild the card.
        Wire::Event todos(Wire::EventKind::todos);
        todos.todos = QList<TodoItem>{TodoItem{u"1"_s, u"Read the CI log"_s, u"in_progress"_s}};
        Wire::Event usage(Wire::EventKind::usage);
        usage.usage = TurnUsage{1000, 10, 0, 0, 0, 0.01, 200000};
        watch->push(todos);
        watch->push(usage);
        settleEvents();

        EXPECT_EQ(visibleField(), field) << "the field is the one typed in, not a new one";
        EXPECT_EQ(QApplication::focusWidget(), field);
        EXPECT_EQ(field->toPlainText(), u"Use the tests"_s);
        EXPECT_EQ(field->textCursor().position(), 13);
    }
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// A transcript of one finished `read` of notes.txt whose preview is `preview`, shown at `size`.
struct ReadToolTranscript {
    // The order of the members carries the set-up: the controller is built from the links and the
    // view from the controller, and they are destroyed in reverse.
    ScriptedLinks links;
    TurnController turn{TurnController::Options{u"p1"_s, u"s1"_s, links.maker(LinkTarget::local(QByteArray(32, 'k'))),
                                                nullptr, {}, nullptr}};
    TranscriptView view{turn, {}};

    ReadToolTranscript(const QString &preview, QSize size)
    {
        TurnPart tool = fixturePart("tool", u"t1"_s);
        tool.tool = u"read"_s;
        tool.file = u"notes.txt"_s;
        tool.status = u"completed"_s;
        tool.preview = preview;
        Wire::Event e(Wire::EventKind::part);
        e.part = tool;
        // The body runs after the controller and the view exist, but the reply only has to be in
        // place before load() asks for it.
        links.on(u"transcript"_s, QList<Wire::Event>{e});
        view.resize(size);
        view.show();
        QCoro::waitFor(turn.load());
        settleEvents();
        view.repaint();
    }
};

// "Remember on this Mac": the platform style edged the box in a shade of the window, which
// vanished on a dark card. The box and its words stand out on the card in both looks.
TEST(CardCheckBoxTest, TheBoxAndItsWordsStandOutOnTheCardInBothLooks)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QColor card = DesignColors::surface.resolve(dark);
        const CardCheckBox::Colours c = CardCheckBox::colours(dark);
        // The parts of the box need a contrast of 3 to 1 against the card and its words 4.5 to 1,
        // the usual accessibility minimums.
        EXPECT_GE(contrastRatio(c.edge, card), 3.0);
        EXPECT_GE(contrastRatio(c.fill, card), 3.0);
        EXPECT_GE(contrastRatio(c.text, card), 4.5);
    }
    CardCheckBox box(PermissionCard::rememberToggle);
    box.resize(box.sizeHint());
    // Three pixels from the right edge lies on the words, far from the box itself, so the whole
    // width has to react.
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(box.width() - 3, box.height() / 2));
    EXPECT_TRUE(box.isChecked()) << "its words toggle it too";
}

// The redirect field grows with what is written, from two lines to five, then scrolls.
TEST(PermissionCardWidgetTest, TheRedirectFieldGrowsFromTwoLinesToFive)
{
    PermissionCardWidget card([](const PermissionAnswer &) {});
    PermissionRequest request;
    request.id = u"perm-1"_s;
    request.permission = u"bash"_s;
    card.show(request, 0, std::nullopt);
    card.resize(560, 400);
    // The card's own show(), which takes a request, hides the one inherited from QWidget, so
    // making the card visible needs the qualified name.
    card.QWidget::show();
    settleEvents();
    QPushButton *reject = visibleButton(card, u"Reject\u2026"_s);
    ASSERT_NE(reject, nullptr);
    reject->click();
    settleEvents();
    auto *field = card.findChild<QPlainTextEdit *>(u"redirection"_s);
    ASSERT_NE(field, nullptr);
    const int line = field->fontMetrics().lineSpacing();
    // Lines written against lines shown: fewer than two still give two, and more than five give
    // five.
    const struct {
        int written, shown;
    } cases[] = {{0, 2}, {1, 2}, {3, 3}, {5, 5}, {9, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        field->setPlainText(QStringList(c.written, u"Run only the parser fuzzer"_s).join(u'\n'));
        settleEvents();
        // The height is the shown lines plus a fixed 16 pixels. With a line spacing of 18, nine
        // written lines give 5 * 18 + 16 = 106.
        EXPECT_EQ(field->height(), line * c.shown + 16);
    }
}

TEST(TranscriptPreviewTest, ALongPreviewShowsTwelveLinesUntilTheReaderAsksForAll)
{
    QString code;
    for (int i = 1; i <= 13; ++i)
        code += u"line %1\n"_s.arg(i);
    // Drops the last line break, which would otherwise leave an empty fourteenth line.
    code.chop(1);
    ReadToolTranscript shown(code, QSize(700, 160));
    TranscriptView &view = shown.view;
    QScrollBar *bar = view.verticalScrollBar();
    // A scroll bar's maximum plus its page step is the height of the whole content: a page of 160
    // with a maximum of 200 means 360. The view is kept low so that the content overflows it and
    // the sum holds.
    const int collapsed = bar->maximum() + bar->pageStep();
    const int left = view.column().left;
    bar->setValue(bar->maximum());
    // Clicks from the bottom upwards, because the line that unfolds the rest lies below the
    // preview, and stops as soon as the content's height changes.
    for (int y = view.viewport()->height() - 1; y > 0 && bar->maximum() + bar->pageStep() == collapsed; y -= 2) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(left + 20, y));
        view.repaint();
    }
    const int expanded = bar->maximum() + bar->pageStep();
    EXPECT_GT(expanded, collapsed) << "\"Show all 13 lines\" opens the thirteenth line";
    // Less than three line heights leaves room for the one hidden line and small changes around
    // it, but not for a preview that grew by more.
    EXPECT_LT(expanded - collapsed, 3 * QFontMetrics(view.font()).lineSpacing()) << "one more line, not more";
}

TEST(PreviewTextTest, ASelectionReadsTheTextBetweenItsEndsInEitherDirection)
{
    const QStringList lines{u"alpha"_s, u"beta gamma"_s, u"delta"_s};
    using P = PreviewText::Position;
    const struct {
        const char *name;
        // A position is a line and a column, both counted from 0, and the end column is left out:
        // in "beta gamma", 5 to 10 is "gamma". The anchor may come after the focus, and positions
        // past a line's end or past the last line are cut back to the text.
        P anchor, focus;
        QString text;
    } cases[] = {
        {"within a line", {1, 5}, {1, 10}, u"gamma"_s},
        {"dragged backwards", {1, 10}, {1, 5}, u"gamma"_s},
        {"across lines", {0, 3}, {2, 2}, u"ha\nbeta gamma\nde"_s},
        {"past a line's end", {0, 2}, {0, 99}, u"pha"_s},
        {"past the last line", {2, 1}, {7, 0}, u"elta"_s},
        {"nothing", {1, 4}, {1, 4}, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const PreviewText::Selection selection{c.anchor, c.focus};
        EXPECT_EQ(PreviewText::selected(lines, selection), c.text);
        QStringList pieces;
        // The selection may end below the text, as {7, 0} does with three lines, so the walk stops
        // at the last line that exists.
        const int last = std::min(selection.end().line, int(lines.size()) - 1);
        for (int l = selection.start().line; !c.text.isEmpty() && l <= last; ++l) {
            // Puts the selection together again from the columns marked on each line, so that what
            // is highlighted and what is copied cannot drift apart.
            const auto [from, to] = PreviewText::columnsOn(lines, selection, l);
            pieces.append(lines[l].mid(from, to - from));
        }
        EXPECT_EQ(pieces.join(u'\n'), c.text) << "the marked columns are the selected text";
        // A line after the selection has nothing marked, and that holds for a line number beyond
        // the text as well.
        EXPECT_EQ(PreviewText::columnsOn(lines, selection, last + 1), (std::pair<int, int>{0, 0}));
    }
    // The arguments are the offset, the length of the content and the length of the window. The
    // offset stays between 0 and content minus window: 750 becomes 900 - 300 = 600.
    EXPECT_EQ(PreviewText::clampScroll(-5, 900, 300), 0);
    EXPECT_EQ(PreviewText::clampScroll(750, 900, 300), 600);
    EXPECT_EQ(PreviewText::clampScroll(40, 200, 300), 0) << "nothing to scroll when the lines fit";
}

// A tool preview with a line far wider than the column: its text can be selected with the
// mouse and copied, and it scrolls sideways.
TEST(TranscriptPreviewTest, PreviewTextIsSelectableAndScrollsSideways)
{
    const QString wide = QString(300, u'x') + u"END"_s;
    ReadToolTranscript shown(u"short one\n"_s + wide + u"\nthird"_s, QSize(500, 400));
    TranscriptView &view = shown.view;

    const int textLeft = view.column().left + 15;
    const int right = view.viewport()->width() - 2;
    // The move is built by hand so that it carries the held left button, which is what makes it a
    // drag and not a hover.
    auto drag = [&](QPoint from, QPoint to) {
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), view.viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(view.viewport(), &move);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, to);
    };
    int firstLine = -1;
    // Tries every pixel row until a drag to the right edge selects exactly the first line; that
    // height then anchors the rest of the test.
    for (int y = 0; y < view.viewport()->height() && firstLine < 0; ++y) {
        drag({textLeft, y}, {right, y});
        if (view.selectedText() == u"short one"_s)
            firstLine = y;
    }
    ASSERT_GE(firstLine, 0) << "a drag along the first line selects it";
    const int spacing = QFontMetrics(QFontDatabase::systemFont(QFontDatabase::FixedFont)).lineSpacing();
    // Starts one line height below and goes down until the selection holds two line breaks, which
    // means that it has reached the third line.
    int third = firstLine + spacing;
    for (; third < view.viewport()->height(); ++third) {
        drag({textLeft, firstLine}, {textLeft, third});
        if (view.selectedText().count(u'\n') == 2)
            break;
    }
    // The drag ends at the left edge, at column 0 of the third line, so the text ends with the
    // line break and holds nothing of "third".
    EXPECT_EQ(view.selectedText(), u"short one\n"_s + wide + u'\n') << "down to the start of the third line";
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    // Sent to the view and not to its viewport, unlike the mouse events.
    QApplication::sendEvent(&view, &copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), view.selectedText());

    // Turns the wheel sideways over the preview and returns the offset it leaves. A negative delta
    // moves towards the end of the line.
    auto sideways = [&](int delta) {
        const QPointF at(textLeft + 10, firstLine);
        QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(delta, 0), Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(view.viewport(), &wheel);
        view.repaint();
        return view.previewScroll(u"t1"_s);
    };
    EXPECT_EQ(view.previewScroll(u"t1"_s), 0);
    const int scrolled = sideways(-120);
    EXPECT_GT(scrolled, 0);
    // A turn far larger than the line is wide must stop at the end, which gives the farthest
    // offset to compare the next notch with.
    const int farthest = sideways(-100000);
    EXPECT_GT(farthest, scrolled);
    EXPECT_EQ(sideways(-120), farthest) << "it stops where the widest line ends";
    EXPECT_EQ(sideways(100000), 0);

    // The corner at (2, 2) lies left of the column and so outside the preview, where a click must
    // clear the selection.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_TRUE(view.selectedText().isEmpty()) << "a click elsewhere lets the selection go";
}

} // namespace
} // namespace kestrel::test
