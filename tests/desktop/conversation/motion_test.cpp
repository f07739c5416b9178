// The conversation's animations read at chosen moments of a clock the test moves: the timing
// curve itself, a number on its way, the cards coming and going, a reasoning block folding, the
// context ring, and all of it landing at once when less motion is asked for.
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/shell/motion.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// Motion on for one test; the suite runs with it off.
class MotionOn {
public:
    MotionOn() { Motion::setReduced(false); }
    ~MotionOn() { Motion::setReduced(true); }
};

TEST(MotionTest, TheCurveRunsThroughItsBezierPointsFromZeroToOne)
{
    EXPECT_DOUBLE_EQ(Motion::curve(0), 0);
    EXPECT_DOUBLE_EQ(Motion::curve(1), 1);
    EXPECT_DOUBLE_EQ(Motion::curve(-1), 0);
    EXPECT_DOUBLE_EQ(Motion::curve(2), 1);
    // Points of the Bézier with control points (0.165, 0.84) and (0.44, 1.0), made here from
    // their parameter: the curve must pass through each.
    for (double t = 0.05; t < 1; t += 0.05) {
        const double u = 1 - t;
        const double x = 3 * u * u * t * 0.165 + 3 * u * t * t * 0.44 + t * t * t;
        const double y = 3 * u * u * t * 0.84 + 3 * u * t * t * 1.0 + t * t * t;
        SCOPED_TRACE(t);
        EXPECT_NEAR(Motion::curve(x), y, 1e-5);
    }
    double last = 0;
    for (int i = 1; i <= 100; ++i) {
        const double v = Motion::curve(i / 100.0);
        EXPECT_GE(v, last) << "it never moves back";
        last = v;
    }
    EXPECT_GT(Motion::curve(0.25), 0.6) << "most of the way early, settling gently";
    EXPECT_NEAR(Motion::easeInOut(0.5), 0.5, 1e-6) << "ease-in-out is symmetric";
}

TEST(MotionTest, ANumberMovesFromWhereItIsAndLandsAtOnceWithLessMotion)
{
    const MotionOn on;
    Transition t(0);
    t.setTarget(100, 10.0, std::chrono::milliseconds(200));
    EXPECT_TRUE(t.running(10.0));
    EXPECT_DOUBLE_EQ(t.value(10.0), 0);
    const double half = t.value(10.1);
    EXPECT_GT(half, 0);
    EXPECT_LT(half, 100);
    EXPECT_NEAR(half, 100 * Motion::curve(0.5), 1e-9);
    EXPECT_DOUBLE_EQ(t.value(10.2), 100);
    EXPECT_FALSE(t.running(10.2));

    // Turned back half-way: it starts from what was on screen, not from either end.
    Transition back(0);
    back.setTarget(100, 0.0);
    const double shown = back.value(0.05);
    back.setTarget(0, 0.05);
    EXPECT_DOUBLE_EQ(back.value(0.05), shown);
    EXPECT_DOUBLE_EQ(back.value(0.25), 0);

    Motion::setReduced(true);
    Transition still(0);
    still.setTarget(100, 10.0);
    EXPECT_DOUBLE_EQ(still.value(10.0), 100);
    EXPECT_FALSE(still.running(10.0));
}

class AnimatedConversationTest : public ::testing::Test {
protected:
    TurnController &make(bool question)
    {
        scriptConversation(links, fixtureRows(), question, now);
        turn = std::make_unique<TurnController>(TurnController::Options{
            u"p1"_s, u"s1"_s, links.maker(LinkTarget::local(QByteArray(32, 'k'))), nullptr, [this] { return now; },
            nullptr});
        return *turn;
    }
    void advance(double seconds)
    {
        now = Date{now.sinceReference + seconds};
        // Long enough for a frame to run however the wait falls against the frame timer.
        QTest::qWait(int(4 * Motion::frame.count()));
    }

    const MotionOn on;
    ScriptedLinks links;
    Date now{1000.0};
    std::unique_ptr<TurnController> turn;
};

TEST_F(AnimatedConversationTest, ACardRisesInForANewRequestAndFoldsAwayOnceAnswered)
{
    TurnController &t = make(false);
    ConversationView view(t, [this] { return now; });
    view.resize(700, 700);
    view.show();
    EXPECT_DOUBLE_EQ(view.permissionShown(), 0);
    EXPECT_FALSE(view.permissionCard()->isVisible());

    t.watch();
    settleEvents();
    ASSERT_TRUE(t.permission().has_value());
    EXPECT_DOUBLE_EQ(view.permissionShown(), 0) << "it starts out of sight";
    advance(0.1);
    const double midway = view.permissionShown();
    EXPECT_GT(midway, 0);
    EXPECT_LT(midway, 1);
    EXPECT_TRUE(view.permissionCard()->isVisible());
    EXPECT_LT(view.permissionCard()->maximumHeight(), view.permissionCard()->sizeHint().height());
    advance(0.1);
    EXPECT_DOUBLE_EQ(view.permissionShown(), 1);
    EXPECT_EQ(view.permissionCard()->maximumHeight(), QWIDGETSIZE_MAX);
    EXPECT_DOUBLE_EQ(view.questionShown(), 0);

    // The session goes idle: the request is gone and its card folds away rather than vanish.
    links.openStreams(u"watch"_s).constLast()->push(Wire::Event(Wire::EventKind::idle));
    settleEvents();
    ASSERT_FALSE(t.permission().has_value());
    EXPECT_DOUBLE_EQ(view.permissionShown(), 1) << "it starts from where it was";
    EXPECT_TRUE(view.permissionCard()->isVisible());
    advance(0.25);
    EXPECT_DOUBLE_EQ(view.permissionShown(), 0);
    EXPECT_FALSE(view.permissionCard()->isVisible());
}

TEST_F(AnimatedConversationTest, AReasoningBlockFoldsOverAQuarterSecondAndTheRingFillsTowardsItsShare)
{
    TurnController &t = make(false);
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 3000);
    view.show();
    QCoro::waitFor(t.load());
    t.watch();
    settleEvents();
    view.repaint();
    ASSERT_TRUE(t.running()) << "the last part is live thinking";
    const std::optional<double> live = view.reasoningWindow(u"r2"_s);
    ASSERT_TRUE(live.has_value());
    EXPECT_GT(*live, 0) << "thinking shows its text window";
    const double ring = view.ringFraction();
    EXPECT_DOUBLE_EQ(ring, *t.usage()->contextFraction()) << "the first share shows as it is";

    // The turn ends: the live window folds away over 0.25 s instead of vanishing.
    links.openStreams(u"watch"_s).constLast()->push(Wire::Event(Wire::EventKind::idle));
    settleEvents();
    view.repaint();
    ASSERT_FALSE(t.running());
    EXPECT_DOUBLE_EQ(*view.reasoningWindow(u"r2"_s), *live) << "it starts where it was";
    EXPECT_TRUE(view.animating());
    advance(0.125);
    const double folding = *view.reasoningWindow(u"r2"_s);
    EXPECT_GT(folding, 0);
    EXPECT_LT(folding, *live);
    advance(0.15);
    view.repaint();
    EXPECT_DOUBLE_EQ(*view.reasoningWindow(u"r2"_s), 0);
    EXPECT_FALSE(view.animating()) << "nothing redraws once it has landed";

    // A new share of the context window: the ring moves towards it.
    Wire::Event fuller(Wire::EventKind::usage);
    fuller.usage = TurnUsage{160000, 8000, 2000, 30000, 4000, 0.42, 200000};
    links.openStreams(u"watch"_s).constLast()->push(fuller);
    settleEvents();
    view.repaint();
    const double target = *t.usage()->contextFraction();
    ASSERT_NE(target, ring);
    advance(0.1);
    view.repaint();
    EXPECT_GT(std::abs(view.ringFraction() - ring), 0);
    EXPECT_LT(std::abs(view.ringFraction() - ring), std::abs(target - ring));
    advance(0.15);
    EXPECT_DOUBLE_EQ(view.ringFraction(), target);

    // Less motion: a new share shows at once.
    Motion::setReduced(true);
    Wire::Event usage(Wire::EventKind::usage);
    usage.usage = TurnUsage{190000, 8000, 2000, 30000, 4000, 0.42, 200000};
    links.openStreams(u"watch"_s).constLast()->push(usage);
    settleEvents();
    view.repaint();
    EXPECT_NE(view.ringFraction(), ring);
    EXPECT_DOUBLE_EQ(view.ringFraction(), *t.usage()->contextFraction());
}

} // namespace
} // namespace kestrel::test
