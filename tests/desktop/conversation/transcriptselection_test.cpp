#include "desktop/conversation/transcriptview.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

const QString prompt = u"Please print the greeting"_s;
const QString answer = u"Here is the command:\n\n```sh\necho hello\n```\n\nIt prints **hello**."_s;
const QString thought = u"The user wants a shell command that greets."_s;

// A prompt, the model's reasoning (folded once done) and its answer with a code block.
struct SelectionTranscript {
    ScriptedLinks links;
    Date now = Date::now();
    TurnController turn{TurnController::Options{u"p1"_s, u"s1"_s, links.maker(LinkTarget::local(QByteArray(32, 'k'))),
                                                nullptr, [this] { return now; }, nullptr}};
    TranscriptView view{turn, [this] { return now; }};

    explicit SelectionTranscript(const QList<TurnPart> &parts = {fixturePart("user", u"u1"_s, prompt),
                                                                  fixturePart("reasoning", u"r1"_s, thought),
                                                                  fixturePart("text", u"t1"_s, answer)},
                                 QSize size = {700, 600})
    {
        QList<Wire::Event> load;
        for (const TurnPart &part : parts) {
            Wire::Event e(Wire::EventKind::part);
            e.part = part;
            load.append(e);
        }
        links.on(u"transcript"_s, load);
        view.resize(size);
        view.show();
        QCoro::waitFor(turn.load());
        settleEvents();
        view.repaint();
    }

    QWidget *surface() { return view.viewport(); }
    int left() const { return view.column().left; }
    int right() const { return view.column().left + view.column().width - 1; }

    void drag(QPoint from, QPoint to)
    {
        QTest::mousePress(surface(), Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), surface()->mapToGlobal(QPointF(to)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(surface(), &move);
        QTest::mouseRelease(surface(), Qt::LeftButton, {}, to);
    }
    void doubleClick(QPoint at) { QTest::mouseDClick(surface(), Qt::LeftButton, {}, at); }
    // A wheel turned sideways (or, with Shift, up and down) by `notch` over a point.
    void wheel(QPoint at, QPoint notch, Qt::KeyboardModifiers modifiers = {})
    {
        QWheelEvent e(at, surface()->mapToGlobal(at), QPoint(), notch, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(surface(), &e);
        view.repaint();
    }
    void key(QKeySequence::StandardKey which)
    {
        const QKeyCombination combination = QKeySequence(which)[0];
        QTest::keyClick(&view, combination.key(), combination.keyboardModifiers());
    }

    // Where a double click selects `word` (and leaves it selected), the first from the top, on
    // its line: a walk over the column, since where rows fall is the layout's business. "On its
    // line" means a drag across the column there takes the word in too; the gap above a block
    // and the room below a prompt's text double-click to a word as well.
    std::optional<QPoint> wordAt(const QString &word)
    {
        for (int y = 0; y < surface()->height(); y += 2) {
            for (int x = left() + 2; x < right(); x += 6) {
                doubleClick({x, y});
                if (view.selectedText() != word)
                    continue;
                drag({left() + 1, y}, {right(), y});
                const bool onLine = view.selectedText().contains(word);
                doubleClick({x, y});
                if (onLine)
                    return QPoint(x, y);
                break;
            }
        }
        return std::nullopt;
    }
};

// A drag, or Select All, across rows copies each row taken whole as it was written (the answer's
// Markdown with its fence), joined by blank lines; a folded reasoning block is not shown, so it
// is not copied, until it is unfolded.
TEST(TranscriptSelectionTest, RowsTakenWholeCopyAsTheyWereWritten)
{
    SelectionTranscript shown;
    TranscriptView &view = shown.view;
    ASSERT_TRUE(view.selectedText().isEmpty());

    shown.drag({shown.left() + 1, 1}, {shown.right(), shown.surface()->height() - 1});
    EXPECT_EQ(view.selectedText(), prompt + u"\n\n"_s + answer);
    shown.key(QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), prompt + u"\n\n"_s + answer);

    // Unfold the reasoning: a click on its head line, then wait out the fold.
    const std::optional<QPoint> head = [&]() -> std::optional<QPoint> {
        for (int y = 0; y < shown.surface()->height(); y += 2) {
            QTest::mouseClick(shown.surface(), Qt::LeftButton, {}, {shown.left() + 20, y});
            view.repaint();
            if (view.animating())
                return QPoint(shown.left() + 20, y);
        }
        return std::nullopt;
    }();
    ASSERT_TRUE(head.has_value()) << "the reasoning block's head unfolds it";
    shown.now = Date{shown.now.sinceReference + 5};
    QTest::qWait(100);
    settleEvents(); // the frame that lands the unfolding, however late the wait came back
    view.repaint();
    shown.key(QKeySequence::SelectAll);
    EXPECT_EQ(view.selectedText(), prompt + u"\n\n"_s + thought + u"\n\n"_s + answer);
}

// Select All takes what is there: a prompt sent afterwards, and the rows of its answer, come in
// unselected.
TEST(TranscriptSelectionTest, SelectAllLeavesWhatComesLaterUnselected)
{
    SelectionTranscript shown;
    TranscriptView &view = shown.view;
    // The last turn's usage shows below the rows, where the next rows will come in.
    Wire::Event usage(Wire::EventKind::usage);
    usage.usage = TurnUsage{1200, 300, 0, 0, 0, 0.01, 200000};
    shown.links.on(u"watch"_s, ScriptedLinks::Script{{{usage}}, true});
    shown.turn.watch();
    settleEvents();
    ASSERT_TRUE(shown.turn.usage().has_value());
    shown.key(QKeySequence::SelectAll);
    const QString all = view.selectedText();
    ASSERT_EQ(all, prompt + u"\n\n"_s + answer);

    shown.links.on(u"prompt"_s, ScriptedLinks::Script{{}, true});
    shown.turn.send(u"And in fish?"_s);
    settleEvents();
    view.repaint();
    EXPECT_EQ(view.selectedText(), all);
    EventStream *answering = shown.links.openStreams(u"prompt"_s).constFirst();
    Wire::Event part(Wire::EventKind::part);
    part.part = fixturePart("text", u"t2"_s, u"Use echo as well."_s);
    answering->push(part);
    settleEvents();
    view.repaint();
    EXPECT_EQ(view.selectedText(), all);
}

// Part of a row copies the text shown: a code block's line as its source, no fence; a drag that
// starts inside the prompt and ends below the answer takes the prompt's rest and the whole
// answer, in either direction.
TEST(TranscriptSelectionTest, PartOfARowCopiesTheTextShown)
{
    SelectionTranscript shown;
    TranscriptView &view = shown.view;

    const std::optional<QPoint> echo = shown.wordAt(u"echo"_s);
    ASSERT_TRUE(echo.has_value()) << "a double click selects a word of the code block";
    shown.drag({shown.left() + 1, echo->y()}, {shown.right(), echo->y()});
    EXPECT_EQ(view.selectedText(), u"echo hello"_s);

    const std::optional<QPoint> greeting = shown.wordAt(u"greeting"_s);
    ASSERT_TRUE(greeting.has_value()) << "a double click selects a word of the prompt";
    const QPoint below(shown.left() + 1, shown.surface()->height() - 1);
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "dragged upwards" : "dragged downwards");
        if (backwards)
            shown.drag(below, *greeting);
        else
            shown.drag(*greeting, below);
        const QString text = view.selectedText();
        ASSERT_TRUE(text.endsWith(u"\n\n"_s + answer)) << text.toStdString();
        const QString rest = text.chopped(answer.size() + 2);
        EXPECT_FALSE(rest.isEmpty());
        EXPECT_TRUE(u"greeting"_s.endsWith(rest)) << "the prompt from inside its last word: " << rest.toStdString();
    }

    QTest::mouseClick(shown.surface(), Qt::LeftButton, {}, *greeting);
    EXPECT_TRUE(view.selectedText().isEmpty()) << "a click lets the selection go";
}

// The context menu's Copy copies what is selected; the right click that opens it keeps the
// selection.
TEST(TranscriptSelectionTest, TheContextMenuCopiesTheSelection)
{
    SelectionTranscript shown;
    const std::optional<QPoint> hello = shown.wordAt(u"hello"_s);
    ASSERT_TRUE(hello.has_value());
    QGuiApplication::clipboard()->clear();
    QTest::mousePress(shown.surface(), Qt::RightButton, {}, *hello);
    QTest::mouseRelease(shown.surface(), Qt::RightButton, {}, *hello);
    ASSERT_EQ(shown.view.selectedText(), u"hello"_s);

    QStringList offered;
    QTimer::singleShot(0, [&offered] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            offered.append(action->text());
            if (action->text() == u"Copy"_s && action->isEnabled())
                action->trigger();
        }
        menu->close();
    });
    QContextMenuEvent open(QContextMenuEvent::Mouse, *hello, shown.surface()->mapToGlobal(*hello));
    QApplication::sendEvent(shown.surface(), &open);
    EXPECT_EQ(offered, (QStringList{u"Copy"_s, u"Select All"_s}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"hello"_s);
}

const QString wideCode = u"echo start && ./configure --prefix=/opt/kestrel --with-every-feature-there-is --enable-a-very-long-option-name && make tailword"_s;
const QString wideAnswer = u"Run this:\n\n```sh\n"_s + wideCode
    + u"\n```\n\n| Name | What it does |\n|---|---|\n| alpha | a cell with so many words that a narrow column would surely wrap it onto two or three lines endcell |"_s;

// An answer whose code block and table are wider than a narrow column.
struct WideTranscript : SelectionTranscript {
    WideTranscript() : SelectionTranscript({fixturePart("text", u"t1"_s, wideAnswer)}, {420, 500}) {}
};

// A code block or table wider than the column scrolls sideways, each on its own: by the wheel
// (Shift with an upright wheel, or a sideways one) and by its slim bar; what was past the edge
// is then drawn and under the pointer, and the table's cells keep to one line.
TEST(TranscriptSelectionTest, WideCodeAndTablesScrollSidewaysEachOnItsOwn)
{
    WideTranscript shown;
    TranscriptView &view = shown.view;
    EXPECT_FALSE(shown.wordAt(u"tailword"_s).has_value()) << "the code line runs past the column's edge";
    EXPECT_FALSE(shown.wordAt(u"endcell"_s).has_value()) << "so does the table's row";
    const std::optional<QPoint> echo = shown.wordAt(u"echo"_s);
    ASSERT_TRUE(echo.has_value());

    const QImage before = shown.surface()->grab().toImage();
    for (int i = 0; i < 40; ++i)
        shown.wheel(*echo, {0, -120}, Qt::ShiftModifier);
    const int codeEnd = view.boxScroll(u"t1"_s, 0);
    EXPECT_GT(codeEnd, 0);
    EXPECT_EQ(view.boxScroll(u"t1"_s, 1), 0) << "the table stays where it was";
    const QImage after = shown.surface()->grab().toImage();
    const QRect line(shown.left(), echo->y() - 4, view.column().width, 30);
    EXPECT_NE(before.copy(line), after.copy(line)) << "the line is drawn further along";
    const std::optional<QPoint> tail = shown.wordAt(u"tailword"_s);
    ASSERT_TRUE(tail.has_value()) << "the end of the code line came into view";
    EXPECT_NEAR(tail->y(), echo->y(), 6) << "on the same line";
    EXPECT_FALSE(shown.wordAt(u"echo"_s).has_value()) << "and its start went out of view";

    // Further than the end goes nowhere; back to the start.
    shown.wheel(*echo, {0, -1200}, Qt::ShiftModifier);
    EXPECT_EQ(view.boxScroll(u"t1"_s, 0), codeEnd);
    for (int i = 0; i < 40; ++i)
        shown.wheel(*echo, {0, 120}, Qt::ShiftModifier);
    EXPECT_EQ(view.boxScroll(u"t1"_s, 0), 0);

    // An upright wheel without Shift scrolls the transcript, never the box.
    shown.wheel(*echo, {0, -120});
    EXPECT_EQ(view.boxScroll(u"t1"_s, 0), 0);
    view.verticalScrollBar()->setValue(0);
    view.repaint();

    // A sideways wheel over the table; its long cell stays on its row's line.
    const std::optional<QPoint> alpha = shown.wordAt(u"alpha"_s);
    ASSERT_TRUE(alpha.has_value());
    for (int i = 0; i < 40; ++i)
        shown.wheel(*alpha, {-120, 0});
    EXPECT_GT(view.boxScroll(u"t1"_s, 1), 0);
    EXPECT_EQ(view.boxScroll(u"t1"_s, 0), 0);
    const std::optional<QPoint> endcell = shown.wordAt(u"endcell"_s);
    ASSERT_TRUE(endcell.has_value()) << "the end of the long cell came into view";
    EXPECT_NEAR(endcell->y(), alpha->y(), 6) << "the cell did not wrap";

    // The code block's slim bar lies in its bottom padding, under the line: dragged to the
    // right end and back.
    const auto dragBar = [&](int y, int fromX, int toX) {
        QTest::mousePress(shown.surface(), Qt::LeftButton, {}, {fromX, y});
        QMouseEvent move(QEvent::MouseMove, QPointF(toX, y), shown.surface()->mapToGlobal(QPointF(toX, y)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(shown.surface(), &move);
        QTest::mouseRelease(shown.surface(), Qt::LeftButton, {}, {toX, y});
        view.repaint();
    };
    std::optional<int> barY;
    for (int y = echo->y(); y < echo->y() + 60 && !barY; ++y) {
        dragBar(y, shown.left() + 20, shown.right());
        if (view.boxScroll(u"t1"_s, 0) == codeEnd)
            barY = y;
    }
    ASSERT_TRUE(barY.has_value()) << "a drag on the bar takes the block to its end";
    EXPECT_TRUE(view.selectedText().isEmpty()) << "the bar selects nothing";
    dragBar(*barY, view.column().left + view.column().width - 20, shown.left() - 50);
    EXPECT_EQ(view.boxScroll(u"t1"_s, 0), 0);
}

// The row's text runs through its boxes: a drag from the paragraph above to the right edge of
// a code line scrolled to its end copies the paragraph and the whole line as written; a word
// that was past the edge is found by a double click once scrolled in.
TEST(TranscriptSelectionTest, ASelectionRunsThroughAScrolledCodeBlock)
{
    WideTranscript shown;
    TranscriptView &view = shown.view;
    const std::optional<QPoint> run = shown.wordAt(u"Run"_s);
    const std::optional<QPoint> echo = shown.wordAt(u"echo"_s);
    ASSERT_TRUE(run && echo);
    shown.drag({shown.left() + 1, run->y()}, {shown.right(), echo->y()});
    const QString unscrolled = view.selectedText();
    EXPECT_TRUE(unscrolled.startsWith(u"Run this:\necho start"_s)) << unscrolled.toStdString();
    EXPECT_LT(unscrolled.size(), u"Run this:\n"_s.size() + wideCode.size()) << "only what the column shows";

    for (int i = 0; i < 40; ++i)
        shown.wheel(*echo, {0, -120}, Qt::ShiftModifier);
    shown.drag({shown.left() + 1, run->y()}, {shown.right(), echo->y()});
    EXPECT_EQ(view.selectedText(), u"Run this:\n"_s + wideCode);
    shown.key(QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"Run this:\n"_s + wideCode);

    shown.key(QKeySequence::SelectAll);
    EXPECT_EQ(view.selectedText(), wideAnswer) << "taken whole, the answer copies as written";
}

// A selection dragged past a code block's side scrolls the block on, so what it takes comes
// into view; held there, it reaches the line's end.
TEST(TranscriptSelectionTest, ADragPastACodeBlocksEdgeScrollsItAlong)
{
    WideTranscript shown;
    TranscriptView &view = shown.view;
    const std::optional<QPoint> echo = shown.wordAt(u"echo"_s);
    ASSERT_TRUE(echo.has_value());
    QTest::mousePress(shown.surface(), Qt::LeftButton, {}, {shown.left() + 1, echo->y()});
    const QPoint past(shown.right() + 100, echo->y());
    const auto moveTo = [&](QPoint to) {
        QMouseEvent move(QEvent::MouseMove, QPointF(to), shown.surface()->mapToGlobal(QPointF(to)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(shown.surface(), &move);
    };
    moveTo(past);
    const int first = view.boxScroll(u"t1"_s, 0);
    EXPECT_GT(first, 0) << "the block followed the drag";
    const QString some = view.selectedText();
    EXPECT_TRUE(wideCode.startsWith(some)) << some.toStdString();
    for (int i = 0; i < 40; ++i)
        moveTo(past);
    QTest::mouseRelease(shown.surface(), Qt::LeftButton, {}, past);
    EXPECT_GT(view.boxScroll(u"t1"_s, 0), first);
    EXPECT_EQ(view.selectedText(), wideCode);
}

} // namespace
} // namespace kestrel::test
