/*
 * Tests how a Markdown page lays out and scrolls wide content, with real widgets and wheel events
 * sent through the application. A generated document supplies prose, a code block and a table, and
 * the tests measure where these pieces land and which scroll bars move. Events are processed after
 * showing or turning the layout, since geometry read earlier would be stale. The last test clicks
 * a link and checks that it comes out as a signal while the page's text stays put.
 */
#include "desktop/files/fileviewer.h"
#include "desktop/files/markdownpage.h"

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QTextBrowser>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// Prose, a code block and a table both far wider than the pane, and enough lines after them
// that the page scrolls down.
QString wideNotes()
{
    // The prose has plain spaces to wrap at. It is there to contrast with the blocks below, which
    // must not widen the column.
    QString text = u"# Notes\n\nSome prose that wraps in the column, however long it grows, and never runs out "
                   "of the column sideways as a code block does.\n\n```\n"_s;
    // Forty repeats of a five-character piece make an argument list of 200 characters, well past a
    // 600 pixel pane, and code lines do not wrap.
    for (int i = 0; i < 3; ++i)
        text += u"let value_%1 = compute(%2);\n"_s.arg(i).arg(QString(40, u'x').replace(u"x"_s, u"arg, "_s));
    text += u"```\n\n| name | what it holds |\n|---|---|\n"_s;
    // Each cell is one word of 300 letters with no place to break, so the table cannot shrink to
    // the pane.
    for (int i = 0; i < 3; ++i)
        text += u"| row %1 | %2 |\n"_s.arg(i).arg(QString(300, u'w'));
    // The leading line break leaves an empty line before each paragraph. Without it the first one
    // would be read as another row of the table.
    for (int i = 0; i < 40; ++i)
        text += u"\nParagraph %1 after the boxes.\n"_s.arg(i);
    return text;
}

MarkdownText::Context lightContext()
{
    MarkdownText::Context context;
    // Takes the application's font, so a QApplication must exist before this is called. The rest
    // of the context keeps its defaults.
    context.bodyPointSize = QApplication::font().pointSizeF();
    return context;
}

// Turns the wheel as the system does, over the middle of `under`: the event goes to the widget
// there and on to its parents while none takes it.
void wheel(QWidget *under, QPoint angle, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    const QPointF at = QPointF(under->rect().center());
    // Only the angle is filled in; the empty point is the pixel distance, so scrolling is worked
    // out from wheel steps.
    QWheelEvent event(at, under->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    // An event built by hand is not marked as coming from the window system. This Qt test helper
    // sets that mark, despite the key in its name.
    QSpontaneKeyEvent::setSpontaneous(&event);
    // Going through the application, and not straight to the widget, is what passes an ignored
    // event on to the parents.
    qApp->notify(under, &event);
}

QRect inColumn(const MarkdownPage &page, const QWidget *piece)
{
    // Measured against the column and not the viewport, so the result does not shift when the page
    // is scrolled.
    return QRect(piece->mapTo(page.column(), QPoint(0, 0)), piece->size());
}

TEST(MarkdownPage, CodeBlocksAndTablesScrollSidewaysEachOnItsOwn)
{
    FileViewer viewer;
    viewer.resize(600, 400);
    viewer.show();
    viewer.display({u"NOTES.md"_s, 0, wideNotes(), {}, {}, {}}, false, std::nullopt, nullptr, lightContext(), false);
    MarkdownPage *page = viewer.markdown();
    ASSERT_EQ(viewer.current(), page);
    QCoreApplication::processEvents();
    const QList<QScrollArea *> boxes = page->boxes();
    // The order matters below: index 0 is the code block and index 1 the table, as in the text.
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_EQ(page->column()->width(), page->viewport()->width()) << "the page itself never scrolls sideways";
    QScrollBar *down = page->verticalScrollBar();
    ASSERT_GT(down->maximum(), 0);
    for (QScrollArea *box : boxes) {
        EXPECT_GT(box->horizontalScrollBar()->maximum(), 0) << "a box wider than the column scrolls";
        EXPECT_LE(box->width(), page->viewport()->width());
    }
    // The prose wraps inside the column.
    for (QTextBrowser *text : page->texts()) {
        // Only prose sits directly in the column. The browsers inside the boxes are left out, as
        // their text may well be wider than the pane.
        if (text->parentWidget() == page->column()) {
            // The document's width is fractional and the widget's is whole, hence the one pixel of
            // slack.
            EXPECT_LE(text->document()->size().width(), text->width() + 1);
        }
    }

    const auto boxText = [&](int index) { return boxes[index]->widget()->findChild<QTextBrowser *>(); };
    // The rows run in order on the same page and build on each other. The first moves the code one
    // step of 120 on, the fourth takes that step back, and the fifth finds it at its start, where
    // a further 240 must move neither the code nor the page. Reordering them breaks the expected
    // values.
    const struct {
        const char *what;
        int box;
        QPoint angle;
        Qt::KeyboardModifiers modifiers;
        int codeMoves, tableMoves, pageMoves; // -1 back, 0 stays, 1 on
    } moves[] = {
        {"Shift and the wheel over the code", 0, {0, -120}, Qt::ShiftModifier, 1, 0, 0},
        {"the wheel sideways over the table", 1, {-240, 0}, Qt::NoModifier, 0, 1, 0},
        {"the wheel down over the code", 0, {0, -120}, Qt::NoModifier, 0, 0, 1},
        {"back sideways over the code", 0, {120, 0}, Qt::NoModifier, -1, 0, 0},
        {"back sideways where the code starts: nothing moves", 0, {240, 0}, Qt::NoModifier, 0, 0, 0},
    };
    for (const auto &m : moves) {
        SCOPED_TRACE(m.what);
        const int code = boxes[0]->horizontalScrollBar()->value();
        const int table = boxes[1]->horizontalScrollBar()->value();
        const int pageAt = down->value();
        // Sent to the innermost widget under the pointer, so the text browser, its box and the
        // page each get the chance to take or pass on the event.
        wheel(boxText(m.box)->viewport(), m.angle, m.modifiers);
        // Reduces a change to its direction, because the distance of a wheel step depends on the
        // platform's settings.
        const auto moved = [](int before, int after) { return after > before ? 1 : after < before ? -1 : 0; };
        EXPECT_EQ(moved(code, boxes[0]->horizontalScrollBar()->value()), m.codeMoves);
        EXPECT_EQ(moved(table, boxes[1]->horizontalScrollBar()->value()), m.tableMoves);
        EXPECT_EQ(moved(pageAt, down->value()), m.pageMoves);
    }
    EXPECT_EQ(boxes[0]->horizontalScrollBar()->value(), 0);
}

TEST(MarkdownPage, ThePageKeepsItsWidthAtTheLeadingEdgeOfAWidePane)
{
    MarkdownPage page;
    page.resize(1400, 500);
    page.show();
    page.display(wideNotes(), lightContext());
    QCoreApplication::processEvents();
    // Read from the viewport after layout, as a vertical scroll bar may take some of the 1400
    // pixels.
    const int pane = page.viewport()->width();
    for (const bool rightToLeft : {false, true}) {
        SCOPED_TRACE(rightToLeft ? "right to left" : "left to right");
        page.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        QCoreApplication::processEvents();
        // Right to left, the 20 of padding lies at the right edge: a viewport of 1400 would put
        // the left edge at 620.
        const int left = rightToLeft ? pane - 20 - 760 : 20;
        QList<QWidget *> pieces;
        for (QScrollArea *box : page.boxes())
            pieces.append(box);
        for (QTextBrowser *text : page.texts()) {
            if (text->parentWidget() == page.column())
                pieces.append(text);
        }
        // Code and table follow each other with no prose between, so the prose forms one run
        // before them and one after. The count also guards against a loop that checks nothing.
        ASSERT_EQ(pieces.size(), 4) << "two boxes, two runs of prose";
        for (QWidget *piece : pieces) {
            EXPECT_EQ(inColumn(page, piece).left(), left);
            EXPECT_EQ(piece->width(), 760);
        }
        EXPECT_EQ(inColumn(page, pieces.front()).top() >= 20, true);
    }

    // The same text keeps the reader's place; another starts at the top.
    QScrollBar *down = page.verticalScrollBar();
    down->setValue(down->maximum() / 2);
    const int place = down->value();
    // Without this, a page too short to scroll would pass the next check with both values at 0.
    ASSERT_GT(place, 0);
    page.display(wideNotes(), lightContext());
    EXPECT_EQ(down->value(), place);
    // One added line is enough to make it another text, so the place is given up.
    page.display(wideNotes() + u"\nOne more line.\n"_s, lightContext());
    EXPECT_EQ(down->value(), 0);
}

// Links in the prose and in a table's cells are reported, not followed.
TEST(MarkdownPage, ALinkClickedIsReported)
{
    MarkdownPage page;
    page.resize(500, 300);
    page.show();
    page.display(u"See [the docs](https://example.com/docs).\n"_s, lightContext());
    QCoreApplication::processEvents();
    QSignalSpy links(&page, &MarkdownPage::linkActivated);
    QTextBrowser *text = page.texts().constFirst();
    // Click along the line until the link answers.
    for (int x = 0; x < text->width() && links.isEmpty(); x += 4)
        QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, QPoint(x, text->height() / 2));
    // The loop stops at the first answer, so a single click must give a single signal.
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links.constFirst().constFirst().toUrl(), QUrl(u"https://example.com/docs"_s));
    // Had the browser followed the link itself, its document would have been replaced.
    EXPECT_EQ(text->document()->toPlainText(), u"See the docs."_s) << "the page stays";
}

} // namespace
} // namespace kestrel
