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

    SelectionTranscript()
    {
        QList<Wire::Event> load;
        for (const TurnPart &part : {fixturePart("user", u"u1"_s, prompt), fixturePart("reasoning", u"r1"_s, thought),
                                     fixturePart("text", u"t1"_s, answer)}) {
            Wire::Event e(Wire::EventKind::part);
            e.part = part;
            load.append(e);
        }
        links.on(u"transcript"_s, load);
        view.resize(700, 600);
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
    view.repaint();
    shown.key(QKeySequence::SelectAll);
    EXPECT_EQ(view.selectedText(), prompt + u"\n\n"_s + thought + u"\n\n"_s + answer);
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

} // namespace
} // namespace kestrel::test
