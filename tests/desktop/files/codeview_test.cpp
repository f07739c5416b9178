/*
 * Checks the code view and its line gutter: the gutter's width, the scroll position across
 * refreshes, revealing a line, the navigation keys and syntax colouring. The view tests give a
 * small view generated or literal text through showText() and read back its scroll bar, cursor and
 * document. Passing a draft makes the view editable, passing null makes it read-only. Colouring
 * arrives through the event loop, so those tests wait for a count of finished passes, and they are
 * skipped where the highlighter library is not installed.
 */
#include "desktop/files/codeview.h"
#include "desktop/files/linegutter.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// Runs the event loop in slices of about 20 ms until done() holds or the limit passes. The result
// comes from one more call of done(), so a condition met in the last slice still counts, and
// done() must bear being called repeatedly. The 30 seconds are spent only on failure.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    QDeadlineTimer deadline(limit);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// A draft as the file browser makes one.
std::shared_ptr<QTextDocument> draftOf(const QString &text)
{
    auto draft = std::make_shared<QTextDocument>();
    // QPlainTextEdit accepts only a document with this kind of layout, so it is set before the
    // draft reaches a view. The document owns it.
    draft->setDocumentLayout(new QPlainTextDocumentLayout(draft.get()));
    draft->setPlainText(text);
    // The draft starts with nothing to undo, so later undo steps come from what a test types.
    draft->clearUndoRedoStacks();
    return draft;
}

// Every line ends in a line feed, so the document has one block more than count:
// numberedLines(200) gives blocks 0 to 200, the last one empty. A different tag gives other text
// with the same number of lines.
QString numberedLines(int count, const QString &tag = u"x"_s)
{
    QString text;
    for (int i = 1; i <= count; ++i)
        text += u"int %1_%2 = %2; // line %2\n"_s.arg(tag).arg(i);
    return text;
}

TEST(LineGutter, WidthGrowsWithTheDigitsOfTheLastLine)
{
    // Room for two digits is the least, also for 0 lines, and each further digit adds 7.5: 99
    // gives 29, 100 gives 36.5, 1000 gives 44. Multiples of a half are exact in a double, so
    // comparing with EXPECT_EQ works.
    const struct {
        qint64 lines;
        double width;
    } cases[] = {{0, 29}, {1, 29}, {9, 29}, {99, 29}, {100, 36.5}, {999, 36.5}, {1000, 44}, {9999, 44}, {10000, 51.5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(LineGutter::width(c.lines), c.width);
    }
}

TEST(CodeView, ARefreshOfTheSameFileKeepsThePlaceAndAnotherFileStartsAtTheTop)
{
    CodeView view;
    view.resize(400, 200);
    view.show();
    const double narrow = view.gutterWidth();
    view.showText(numberedLines(300), u"a.c"_s, std::nullopt, nullptr, false);
    EXPECT_GT(view.gutterWidth(), narrow) << "300 lines need a third digit";
    view.verticalScrollBar()->setValue(120);
    view.showText(numberedLines(300) + u"int more;\n"_s, u"a.c"_s, std::nullopt, nullptr, false);
    EXPECT_EQ(view.verticalScrollBar()->value(), 120);
    // Just as long as the first text, so 120 would still be a valid position; it is the new name
    // that sends the view to the top.
    view.showText(numberedLines(300, u"y"_s), u"b.c"_s, std::nullopt, nullptr, false);
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
    EXPECT_EQ(view.textCursor().position(), 0);
}

TEST(CodeView, ALineIsRevealedOnceAndSelectedWithoutItsEnd)
{
    CodeView view;
    view.resize(400, 200);
    view.show();
    const QString text = numberedLines(200);
    view.showText(text, u"a.c"_s, 40, nullptr, false);
    QCoreApplication::processEvents();
    // A selection that took in the line's end would carry a paragraph separator after the 40.
    EXPECT_EQ(view.textCursor().selectedText(), u"int x_40 = 40; // line 40"_s);
    EXPECT_GT(view.verticalScrollBar()->value(), 0);
    // Asked again for the same line: the reader's own moves stand.
    view.verticalScrollBar()->setValue(0);
    view.showText(text, u"a.c"_s, 40, nullptr, false);
    // Gives a queued scroll the chance to run, so a second reveal would be caught here.
    QCoreApplication::processEvents();
    EXPECT_EQ(view.verticalScrollBar()->value(), 0);
    // Beyond the text, or below 1: nothing moves.
    for (const int line : {0, -3, 202}) {
        SCOPED_TRACE(line);
        // The 200 lines make 201 blocks, so 202 is the first line past the end, while 201 below is
        // still valid.
        view.revealLine(line);
        EXPECT_EQ(view.textCursor().selectedText(), u"int x_40 = 40; // line 40"_s);
    }
    view.revealLine(201); // the empty line after the last line feed
    EXPECT_EQ(view.textCursor().blockNumber(), 200);
}

// The keys that move through a file move the read-only view, which has no keyboard cursor,
// and the cursor of the editable one.
TEST(CodeView, TheKeysToTheEndsAndByPagesMoveThroughTheFile)
{
    CodeView view;
    view.resize(400, 200);
    view.show();
    view.setFocus();
    view.showText(numberedLines(300), u"a.c"_s, std::nullopt, nullptr, false);
    QScrollBar *bar = view.verticalScrollBar();
    // Without room to scroll, top and end would both be 0 and the checks below would pass without
    // any movement.
    ASSERT_GT(bar->maximum(), 0);
    enum Where { top, end, down };
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        Where where;
    } keys[] = {{"Ctrl+End", Qt::Key_End, Qt::ControlModifier, end},   {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier, top},
                {"End", Qt::Key_End, Qt::NoModifier, end},             {"Home", Qt::Key_Home, Qt::NoModifier, top},
                {"Page Down", Qt::Key_PageDown, Qt::NoModifier, down}, {"Ctrl+Home again", Qt::Key_Home, Qt::ControlModifier, top}};
    // The order matters, as each key starts where the one before left the view: End is pressed at
    // the top, Home at the end, and Page Down from the top, so that one page lands strictly
    // between the two.
    for (const auto &k : keys) {
        SCOPED_TRACE(k.name);
        QTest::keyClick(&view, k.key, k.modifiers);
        switch (k.where) {
        case top: EXPECT_EQ(bar->value(), 0); break;
        case end: EXPECT_EQ(bar->value(), bar->maximum()); break;
        case down: EXPECT_GT(bar->value(), 0); EXPECT_LT(bar->value(), bar->maximum()); break;
        }
    }

    // Editing: Ctrl+End takes the cursor to the end of the text, and the view with it.
    const auto draft = draftOf(numberedLines(300));
    view.showText(draft->toPlainText(), u"a.c"_s, std::nullopt, draft, false);
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    // characterCount() includes the final paragraph separator, so the last cursor position is one
    // less.
    EXPECT_EQ(view.textCursor().position(), draft->characterCount() - 1);
    EXPECT_GT(bar->value(), 0);
    EXPECT_TRUE(view.viewport()->rect().contains(view.cursorRect().center())) << "the end is in sight";
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(view.textCursor().position(), 0);
    EXPECT_EQ(bar->value(), 0);
}

TEST(CodeView, ColoursFollowTypingAfterThePauseAndAreNoEdit)
{
    if (!QFile::exists(u"/usr/share/javascript/highlight.js/highlight.min.js"_s))
        GTEST_SKIP() << "libjs-highlight.js is not installed";
    CodeView view;
    view.resize(400, 200);
    view.show();
    const QString text = u"int main() {\n    return 0;\n}\n"_s;
    view.showText(text, u"main.c"_s, std::nullopt, nullptr, false);
    ASSERT_TRUE(waitUntil([&] { return view.colourings() == 1; }));
    // Looks up the document on each call, so it follows the switch to the draft. The colours sit
    // in the block's layout, not in the text's own formats, which is how they can stay out of the
    // undo history.
    const auto formatsOf = [&](int block) { return view.document()->findBlockByNumber(block).layout()->formats(); };
    EXPECT_FALSE(formatsOf(1).isEmpty()) << "return is a keyword";

    // Both spies listen before the draft is shown, so the counts of 3 below also mean that
    // switching to it reported no edit or change.
    QSignalSpy edits(&view, &CodeView::edited);
    QSignalSpy changes(&view, &QPlainTextEdit::textChanged);
    const std::shared_ptr<QTextDocument> draft = draftOf(text);
    view.showText(text, u"main.c"_s, std::nullopt, draft, false);
    EXPECT_FALSE(view.isReadOnly());
    view.restyleTimer().setInterval(1);
    // The text has three line feeds, so its end is the empty block 3, where the typed keyword is
    // looked for later.
    QTextCursor end(view.document());
    end.movePosition(QTextCursor::End);
    view.setTextCursor(end);
    QTest::keyClicks(view.viewport(), u"int"_s);
    EXPECT_EQ(edits.size(), 3);
    ASSERT_TRUE(waitUntil([&] { return view.colourings() >= 2; }));
    // Leaves time for a surplus pass to show up. The expected 2 are the one from reading and one
    // for all the typing.
    QTest::qWait(100);
    EXPECT_EQ(view.colourings(), 2) << "three keystrokes in a row colour once, after the last";
    EXPECT_EQ(changes.size(), 3) << "colouring is no change of the text";
    EXPECT_EQ(edits.size(), 3);
    EXPECT_FALSE(formatsOf(3).isEmpty()) << "the typed keyword is coloured";
    EXPECT_EQ(view.toPlainText(), text + u"int"_s);
    // Undo steps back through the typing only, never through the colours.
    int steps = 0;
    // The limit of 10 ends the loop if undo never runs out. The number of steps is not checked,
    // since typed characters may be merged into one.
    while (view.document()->isUndoAvailable() && steps < 10) {
        view.undo();
        ++steps;
    }
    EXPECT_EQ(view.toPlainText(), text);

    // Editing ends: the history goes and the given text is shown again.
    view.showText(text, u"main.c"_s, std::nullopt, nullptr, false);
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_FALSE(view.document()->isUndoAvailable());
}

// A long file gets the lines in sight coloured first, around the line it was opened at, then
// the whole of it; a short one in one go.
TEST(CodeView, ALongFileColoursTheScreenFirstThenTheWhole)
{
    if (!QFile::exists(u"/usr/share/javascript/highlight.js/highlight.min.js"_s))
        GTEST_SKIP() << "libjs-highlight.js is not installed";
    const struct {
        const char *name;
        int lines;
        std::optional<int> line;
        bool screenFirst;
    } cases[] = {
        {"short", 30, std::nullopt, false},
        {"long, from the top", 3000, std::nullopt, true},
        {"long, at a line far down", 3000, 2500, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CodeView view;
        view.resize(400, 300);
        view.show();
        view.showText(numberedLines(c.lines), u"a.c"_s, c.line, nullptr, false);
        ASSERT_TRUE(waitUntil([&] { return view.colourings() >= 1; }));
        // Read before events run again, because the pass over the whole file replaces this range.
        const auto [first, last] = view.colouredLines();
        if (!c.screenFirst) {
            EXPECT_EQ(first, 0);
            // The range is inclusive and counts blocks from 0: 30 lines end at block 30, the empty
            // one after the last line feed.
            EXPECT_EQ(last, c.lines);
            continue;
        }
        const int asked = c.line.value_or(1) - 1;
        EXPECT_LE(first, asked);
        EXPECT_GE(last, asked + 10) << "the screen below the line is in";
        EXPECT_LT(last - first, 400) << "only about a screen, not the file";
        const QTextBlock shown = view.document()->findBlockByNumber(asked + 1);
        EXPECT_FALSE(shown.layout()->formats().isEmpty()) << "the lines in sight have colours";
        ASSERT_TRUE(waitUntil([&] { return view.colourings() >= 2; }));
        EXPECT_EQ(view.colouredLines(), (std::pair<int, int>{0, c.lines}));
        EXPECT_FALSE(view.document()->findBlockByNumber(c.lines - 2).layout()->formats().isEmpty());
    }
}

} // namespace
} // namespace kestrel
