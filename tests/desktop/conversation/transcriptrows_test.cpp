// The transcript's row kinds on their own: what measuring may change (nothing that animates),
// and how long a laid-out row is kept (until its content or the width changes).
#include "desktop/conversation/transcriptrows.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/motion.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"

#include <QImage>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

Wire::Event partEventOf(TurnPart part)
{
    Wire::Event e(Wire::EventKind::part);
    e.part = std::move(part);
    return e;
}

class TranscriptRowsTest : public ::testing::Test {
protected:
    // What the rows asked of their view.
    struct Host final : RowHost {
        int animations = 0;
        QStringList moving;
        void animate() override { ++animations; }
        void heightMoving(const QString &id) override { moving.append(id); }
        void refresh() override {}
        void spinning(const QRectF &) override {}
    };

    ~TranscriptRowsTest() override { Motion::setReduced(true); }

    // A conversation of these rows, loaded.
    TurnController &load(const QList<TurnPart> &rows)
    {
        QList<Wire::Event> events;
        for (const TurnPart &part : rows) {
            Wire::Event e(Wire::EventKind::part);
            e.part = part;
            events.append(e);
        }
        links = std::make_unique<ScriptedLinks>();
        links->on(u"transcript"_s, events);
        turn = std::make_unique<TurnController>(TurnController::Options{
            u"p1"_s, u"s1"_s, links->maker(LinkTarget::local(QByteArray(32, 'k'))), nullptr,
            [this] { return now; }, nullptr});
        QCoro::waitFor(turn->load());
        return *turn;
    }
    RowContext at(int row, const QString &id) const
    {
        return RowContext{style, *turn, id, row, TranscriptLayout::Section::todos, now.sinceReference};
    }
    void paint(TranscriptRow &kind, int row, const QString &id, int width)
    {
        QImage image(width, 2000, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        kind.paint(at(row, id), painter, QRect(0, 0, width, kind.measure(at(row, id), width)));
    }

    Date now{1000.0};
    std::unique_ptr<ScriptedLinks> links;
    std::unique_ptr<TurnController> turn;
    RowStyle style = RowStyle::of(QFont(), false);
    Host host;
};

TEST_F(TranscriptRowsTest, AReasoningBlockFoldsWhenDrawnAfterAClickNeverWhileMeasured)
{
    Motion::setReduced(false);
    QString thought;
    for (int i = 0; i < 40; ++i)
        thought += u"Checking whether the image also needs libFuzzer's runtime. "_s;
    load({fixturePart("user", u"u1"_s, u"Why?"_s), fixturePart("reasoning", u"r1"_s, thought)});
    ReasoningRow rows(host);
    const QString id = u"r1"_s;

    const int folded = rows.measure(at(1, id), 400);
    EXPECT_FALSE(rows.window(id, now.sinceReference).has_value()) << "measuring keeps no fold";
    paint(rows, 1, id, 400);
    ASSERT_TRUE(rows.window(id, now.sinceReference).has_value());
    EXPECT_DOUBLE_EQ(*rows.window(id, now.sinceReference), 0) << "a finished block starts folded";

    rows.toggle(id, false, now);
    EXPECT_EQ(rows.measure(at(1, id), 400), folded) << "the click moves nothing before the block is drawn";
    EXPECT_EQ(host.animations, 0);
    paint(rows, 1, id, 400);
    EXPECT_EQ(host.animations, 1);
    EXPECT_EQ(host.moving, QStringList{id});

    EXPECT_TRUE(rows.gliding(now.sinceReference + 0.1)) << "the chevron turns with the fold";
    now = Date{now.sinceReference + 0.1};
    const int midway = rows.measure(at(1, id), 400);
    now = Date{now.sinceReference + 0.25};
    const int open = rows.measure(at(1, id), 400);
    EXPECT_GT(midway, folded);
    EXPECT_GT(open, midway);
    EXPECT_EQ(host.animations, 1) << "measuring along the way started nothing";
    EXPECT_FALSE(rows.moving(now.sinceReference).contains(id));
    EXPECT_FALSE(rows.gliding(now.sinceReference));
}

// While it thinks, new lines glide the live text up to its newest line over a short while
// instead of jumping there.
TEST_F(TranscriptRowsTest, LiveReasoningGlidesToItsNewestLine)
{
    Motion::setReduced(false);
    load({fixturePart("user", u"u1"_s, u"Why?"_s)});
    links->on(u"watch"_s, ScriptedLinks::Script{{{partEventOf(fixturePart("reasoning", u"r1"_s, u"Looking."_s))}}, true});
    turn->watch();
    settleEvents();
    ASSERT_TRUE(turn->running());
    ReasoningRow rows(host);
    const QString id = u"r1"_s;
    const auto draw = [&] {
        QImage image(400, 600, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        rows.paint(at(1, id), painter, QRect(0, 0, 400, rows.measure(at(1, id), 400)));
    };
    draw();
    EXPECT_FALSE(rows.gliding(now.sinceReference)) << "a first drawing shows the text where it is";
    links->openStreams(u"watch"_s).constFirst()->push(
        partEventOf(fixturePart("reasoning", u"r1"_s, QString(u"Another line of thought.\n"_s).repeated(30))));
    settleEvents();
    draw();
    EXPECT_TRUE(rows.gliding(now.sinceReference + 0.05));
    EXPECT_FALSE(rows.gliding(now.sinceReference + 0.2)) << "done within 0.15 s";
}

// An unfolded block's window fades at its top only where text is scrolled away above it: opened
// at the top of its text, its first line shows as clearly as the lines below.
TEST_F(TranscriptRowsTest, AnUnfoldedReasoningFadesOnlyWhereTextIsScrolledAway)
{
    Motion::setReduced(true);
    // Lines of solid blocks: every line draws the same ink, whatever is scrolled into the band.
    const QString thought = QString(u"\u2588\u2588\u2588\u2588\u2588\u2588\n"_s).repeated(40);
    load({fixturePart("user", u"u1"_s, u"Why?"_s), fixturePart("reasoning", u"r1"_s, thought)});
    ReasoningRow rows(host);
    const QString id = u"r1"_s;
    const int width = 400;
    const auto draw = [&] {
        QImage image(width, 600, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        rows.paint(at(1, id), painter, QRect(0, 0, width, rows.measure(at(1, id), width)));
        return image;
    };
    draw();
    rows.toggle(id, false, now);
    draw();
    ASSERT_GT(*rows.window(id, now.sinceReference), 100) << "unfolded";

    const QFontMetrics fm(style.footnote);
    const int windowTop = 12 + fm.height() + 4 + 8;
    const QPoint firstLine(12 + fm.horizontalAdvance(QChar(0x2588)) / 2, windowTop + fm.lineSpacing() / 2);
    const QPoint laterLine(firstLine.x(), windowTop + fm.lineSpacing() * 5 + fm.lineSpacing() / 2);
    const QImage top = draw();
    EXPECT_EQ(top.pixelColor(firstLine), top.pixelColor(laterLine)) << "nothing above: no fade";

    const QRect box(0, 0, width, rows.measure(at(1, id), width));
    ASSERT_TRUE(rows.scroll(at(1, id), box, QPoint(40, windowTop + 40), fm.lineSpacing() * 3));
    const QImage scrolled = draw();
    EXPECT_EQ(scrolled.pixelColor(laterLine), top.pixelColor(laterLine));
    EXPECT_NE(scrolled.pixelColor(firstLine), scrolled.pixelColor(laterLine)) << "scrolled: the top line trails off";
}

// A kind keeps a row's layout by the row's id: the same id with other text, or another width,
// must be laid out again rather than answered from what was kept.
TEST_F(TranscriptRowsTest, ALaidOutRowIsKeptOnlyWhileItsTextAndWidthStay)
{
    PromptRow prompts;
    AgentTextRow answers;
    const struct {
        const char *type;
        TranscriptRow &kind;
    } kinds[] = {{"user", prompts}, {"text", answers}};
    const QString id = u"x1"_s;
    const QString shortText = u"Why does the build fail?"_s;
    const QString longText = QString(u"Why does the build fail on CI but not here, and what changed since Tuesday? "_s).repeated(6);
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.type);
        load({fixturePart(k.type, id, shortText)});
        const int wide = k.kind.measure(at(0, id), 600);
        EXPECT_EQ(k.kind.measure(at(0, id), 600), wide);
        load({fixturePart(k.type, id, longText)});
        const int longer = k.kind.measure(at(0, id), 600);
        EXPECT_GT(longer, wide) << "new text under the same id";
        EXPECT_GT(k.kind.measure(at(0, id), 200), longer) << "a narrower column wraps more";
        k.kind.restyle();
        style = RowStyle::of([] {
            QFont larger;
            larger.setPointSizeF(larger.pointSizeF() * 2);
            return larger;
        }(), false);
        EXPECT_GT(k.kind.measure(at(0, id), 600), longer) << "a larger font after a change of style";
        style = RowStyle::of(QFont(), false);
        k.kind.restyle();
    }
}

// An answer streams in chunks that end anywhere: inside a fence, a table row, a list item, a
// word under emphasis, a pair of UTF-16 halves. After every chunk the row kept across the stream
// must measure, read and draw as a row laid out from the whole text at once, and what it says
// it left as it was must be drawn as before.
TEST_F(TranscriptRowsTest, AStreamedAnswerDrawsAsItsWholeTextWould)
{
    QString longParagraph;
    for (int i = 0; i < 60; ++i)
        longParagraph += u"word%1 "_s.arg(i);
    const struct {
        const char *name;
        QString text;
        int chunk;
        bool keepsLines; // lines above the stream's end stay drawn as they were
    } cases[] = {
        {"a long paragraph", longParagraph, 5, true},
        {"a fence opened mid-stream",
         u"Run this first:\n\n```cpp\nint main() {\n    return 0;\n}\n```\nand then this paragraph after the fence."_s, 7, true},
        {"a table row by row", u"| Where | Compiler |\n|---|---|\n| CI | clang 16 with a long note |\n| here | gcc |\n\nDone."_s, 5,
         false},
        {"a list that goes on", u"Steps:\n- first item\n- second item that runs on a while\n  1. nested\n2) back out\nDone."_s, 4,
         false},
        {"a heading underline", u"Title\n---\nText under it\n===\nmore"_s, 3, false},
        {"inline marks split", u"Use `git status` and **bold words** then *it* and ~~gone~~ and [a link](https://example.com/x) end."_s, 3,
         false},
        {"characters rich text reads its own way",
         u"a&b <tag> \"q\" tab\there no\u00a0break \U0001F600 emoji\r\nnext line and more words after it"_s, 1, false},
        {"a second paragraph", u"First paragraph with some words in it.\n\nSecond paragraph grows and grows with more words."_s, 6,
         true},
    };
    const int width = 260;
    auto draw = [](AgentTextRow &kind, const RowContext &c, int height) {
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        kind.paint(c, painter, QRect(0, 0, width, height));
        return image;
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        QList<qsizetype> ends;
        for (qsizetype end = k.chunk; end < k.text.size(); end += k.chunk)
            ends.append(end);
        ends.append(k.text.size());
        AgentTextRow streamed;
        QImage shown;
        int kept = 0;
        for (const qsizetype end : ends) {
            SCOPED_TRACE(k.text.left(end).toStdString());
            load({fixturePart("text", u"t1"_s, k.text.left(end))});
            AgentTextRow fresh;
            const int height = streamed.measure(at(0, u"t1"_s), width);
            ASSERT_EQ(height, fresh.measure(at(0, u"t1"_s), width));
            EXPECT_EQ(streamed.selectable(at(0, u"t1"_s), width), fresh.selectable(at(0, u"t1"_s), width));
            const int unchanged = streamed.unchangedAbove(at(0, u"t1"_s));
            ASSERT_LE(unchanged, height);
            const QImage now = draw(streamed, at(0, u"t1"_s), height + 20);
            ASSERT_EQ(now, draw(fresh, at(0, u"t1"_s), height + 20)) << "drawn otherwise than from the whole text";
            if (!shown.isNull()) {
                for (int y = 0; y < std::min(unchanged, shown.height()); ++y)
                    ASSERT_EQ(0, memcmp(shown.constScanLine(y), now.constScanLine(y), size_t(now.bytesPerLine())))
                        << "line " << y << " was said to be unchanged";
            }
            if (unchanged > 0)
                ++kept;
            shown = now;
        }
        // The stream costs what changed: most updates leave the lines above its end alone.
        if (k.keepsLines) {
            EXPECT_GT(kept, ends.size() / 2);
        }
    }
}

// Part of an answer with a table copies as a person pastes it into a sheet: each table row on a
// line of its own with its cells between tabs, and no blank line where the selection began at
// the end of the paragraph before.
TEST(AgentTextCopyTest, ATablesRowsCopyAsLinesOfTabSeparatedCells)
{
    QTextDocument document;
    document.setMarkdown(u"Intro\n\n| Name | Size |\n|---|---|\n| alpha | 12 |\n| beta | 7 |\n\nAfter\n"_s);
    const auto at = [&document](const QString &text, bool end = false) {
        const QTextCursor found = document.find(text);
        EXPECT_FALSE(found.isNull()) << text.toStdString();
        return end ? found.selectionEnd() : found.selectionStart();
    };
    const struct {
        const char *name;
        int from;
        int to;
        QString copied;
    } cases[] = {
        {"the whole table", at(u"Name"_s), at(u"7"_s, true), u"Name\tSize\nalpha\t12\nbeta\t7"_s},
        {"from the paragraph's end into a row", at(u"Intro"_s, true), at(u"12"_s, true), u"Name\tSize\nalpha\t12"_s},
        {"inside one cell", at(u"alpha"_s) + 1, at(u"alpha"_s, true), u"lpha"_s},
        {"across one row", at(u"alpha"_s), at(u"12"_s, true), u"alpha\t12"_s},
        {"paragraph, table and paragraph", at(u"Intro"_s), at(u"After"_s, true),
         u"Intro\nName\tSize\nalpha\t12\nbeta\t7\nAfter"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AgentTextRow::plainOf(document, c.from, c.to), c.copied);
    }
}

} // namespace
} // namespace kestrel::test
