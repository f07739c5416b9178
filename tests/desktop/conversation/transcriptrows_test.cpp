// The transcript's row kinds on their own: what measuring may change (nothing that animates),
// and how long a laid-out row is kept (until its content or the width changes).
#include "desktop/conversation/transcriptrows.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/motion.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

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

    now = Date{now.sinceReference + 0.1};
    const int midway = rows.measure(at(1, id), 400);
    now = Date{now.sinceReference + 0.25};
    const int open = rows.measure(at(1, id), 400);
    EXPECT_GT(midway, folded);
    EXPECT_GT(open, midway);
    EXPECT_EQ(host.animations, 1) << "measuring along the way started nothing";
    EXPECT_FALSE(rows.moving(now.sinceReference).contains(id));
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

} // namespace
} // namespace kestrel::test
