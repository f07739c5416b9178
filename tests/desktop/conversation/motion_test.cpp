// The conversation's animations read at chosen moments of a clock the test moves: the timing
// curve itself, a number on its way, the cards coming and going, a reasoning block folding, the
// context ring, the transcript gliding to its end, and all of it landing at once when less
// motion is asked for.
#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/composermodel.h"
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/scrollfollow.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/pages/schedulelistmodel.h"
#include "desktop/style/motion.h"

#include "support/conversationfixture.h"
#include "support/scriptedlinks.h"

#include <QGraphicsOpacityEffect>
#include <QPushButton>
#include <QScrollBar>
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

TEST(ScrollFollowTest, HowAGlideToTheEndLands)
{
    const struct {
        const char *name;
        ScrollFollow::Move move;
        bool reduced;
        bool landsAtOnce;
    } cases[] = {
        {"a glide", ScrollFollow::Move::glide, false, false},
        {"a jump (a transcript being loaded)", ScrollFollow::Move::jump, false, true},
        {"a glide with less motion", ScrollFollow::Move::glide, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const MotionOn on;
        Motion::setReduced(c.reduced);
        ScrollFollow follow;
        follow.readerMoved(0, 0);
        follow.toEnd(1000, 5.0, c.move);
        EXPECT_TRUE(follow.following());
        EXPECT_EQ(follow.gliding(5.0), !c.landsAtOnce);
        EXPECT_EQ(follow.position(5.0), c.landsAtOnce ? 1000 : 0);
        const int midway = follow.position(5.1);
        if (c.landsAtOnce) {
            EXPECT_EQ(midway, 1000);
        } else {
            EXPECT_GT(midway, 0);
            EXPECT_LT(midway, 1000);
            EXPECT_NEAR(midway, 1000 * Motion::curve(0.5), 1) << "on the one curve, over the standard duration";
        }
        EXPECT_EQ(follow.position(5.2), 1000);
        EXPECT_FALSE(follow.gliding(5.2));
    }
}

TEST(ScrollFollowTest, AStreamOfUpdatesMovesOneGlidesGoalAndItLandsAtTheLastEnd)
{
    const MotionOn on;
    ScrollFollow follow;
    follow.readerMoved(0, 0);
    double now = 100.0;
    int end = 400;
    follow.toEnd(end, now, ScrollFollow::Move::glide);
    int last = follow.position(now);
    const double started = now;
    // 200 updates a second for a second, each adding a line at the end.
    for (int i = 0; i < 200; ++i) {
        now += 0.005;
        end += 18;
        follow.endMoved(end, now);
        const int at = follow.position(now);
        SCOPED_TRACE(i);
        EXPECT_GE(at, last) << "a moved goal never sends the view back up";
        EXPECT_LE(at, end);
        // The one glide heads for the newest end and lands when it was due; after it, the
        // view is pinned to the end without another glide.
        const double since = now - started;
        if (since < 0.2 - 1e-6) {
            EXPECT_TRUE(follow.gliding(now));
        } else if (since > 0.2 + 1e-6) {
            EXPECT_FALSE(follow.gliding(now));
            EXPECT_EQ(at, end);
        }
        last = at;
    }
    EXPECT_EQ(follow.position(now), end);
}

TEST(ScrollFollowTest, TheReaderScrollingAwayStopsTheFollowUntilBackAtTheEnd)
{
    const MotionOn on;
    ScrollFollow follow;
    follow.readerMoved(0, 0);
    follow.toEnd(1000, 0.0, ScrollFollow::Move::glide);
    ASSERT_TRUE(follow.gliding(0.05));

    follow.readerMoved(300, 1000);
    EXPECT_FALSE(follow.following());
    EXPECT_FALSE(follow.gliding(0.05)) << "the reader's hand ends the glide";
    EXPECT_EQ(follow.position(0.3), 300);
    follow.endMoved(1500, 0.4);
    EXPECT_EQ(follow.position(0.4), 300) << "new content below does not pull the reader down";
    follow.endMoved(200, 0.5);
    EXPECT_EQ(follow.position(0.5), 200) << "shorter content holds the reader inside it";

    // Back to within a few pixels of the end: following again.
    follow.readerMoved(1500 - ScrollFollow::slack, 1500);
    EXPECT_TRUE(follow.following());
    follow.endMoved(1600, 0.6);
    EXPECT_EQ(follow.position(0.6), 1600);
    // A turn starting brings back even a reader who had scrolled away.
    follow.readerMoved(0, 1600);
    follow.toEnd(1600, 0.7, ScrollFollow::Move::glide);
    EXPECT_TRUE(follow.following());
    EXPECT_EQ(follow.position(0.9), 1600);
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
        // Long enough for a frame to be due however the wait falls against the frame timer; the
        // loop runs again after it, since a process held off the CPU may leave the wait unrun.
        settleEvents();
        QTest::qWait(int(4 * Motion::frame.count()));
        settleEvents();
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
    const auto *fade = qobject_cast<QGraphicsOpacityEffect *>(view.permissionCard()->graphicsEffect());
    ASSERT_NE(fade, nullptr) << "it fades in as it rises";
    EXPECT_TRUE(fade->isEnabled());
    EXPECT_DOUBLE_EQ(fade->opacity(), midway);
    advance(0.1);
    EXPECT_DOUBLE_EQ(view.permissionShown(), 1);
    EXPECT_EQ(view.permissionCard()->maximumHeight(), QWIDGETSIZE_MAX);
    EXPECT_FALSE(fade->isEnabled()) << "whole, it draws with no effect";
    EXPECT_DOUBLE_EQ(view.questionShown(), 0);

    // The session goes idle: the request is gone and its card folds away rather than vanish.
    links.openStreams(u"watch"_s).constLast()->push(Wire::Event(Wire::EventKind::idle));
    settleEvents();
    ASSERT_FALSE(t.permission().has_value());
    EXPECT_DOUBLE_EQ(view.permissionShown(), 1) << "it starts from where it was";
    EXPECT_TRUE(view.permissionCard()->isVisible());
    advance(0.1);
    EXPECT_TRUE(fade->isEnabled()) << "and fades as it folds";
    EXPECT_LT(fade->opacity(), 1);
    advance(0.15);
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

TEST_F(AnimatedConversationTest, TheTranscriptGlidesToItsEndAsRowsStreamInAndStaysWhereTheReaderScrolled)
{
    TurnController &t = make(false);
    TranscriptView view(t, [this] { return now; });
    view.resize(700, 400);
    view.show();
    QCoro::waitFor(t.load());
    settleEvents();
    view.repaint();
    QScrollBar *bar = view.verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum()) << "a loaded transcript opens at its end, without a glide";
    EXPECT_FALSE(view.gliding());
    t.watch();
    settleEvents();
    advance(0.25);
    view.repaint();
    ASSERT_EQ(bar->value(), bar->maximum());

    const auto push = [this, &view](int i) {
        Wire::Event more(Wire::EventKind::part);
        more.part = fixturePart("text", u"streamed-%1"_s.arg(i), u"A new paragraph of the answer, long enough to need its own lines."_s);
        links.openStreams(u"watch"_s).constLast()->push(more);
        settleEvents();
        view.repaint();
    };
    // The first answer row also ends the live thinking above it, whose fold moves the end.
    push(0);
    advance(0.3);
    view.repaint();
    ASSERT_FALSE(view.gliding());
    ASSERT_EQ(bar->value(), bar->maximum());

    const int before = bar->value();
    push(1);
    EXPECT_TRUE(view.gliding()) << "a new row is glided to, not jumped to";
    EXPECT_EQ(bar->value(), before);
    EXPECT_TRUE(view.stuckToBottom()) << "the view's own glide is no reader scrolling away";
    advance(0.05);
    EXPECT_GT(bar->value(), before);
    EXPECT_LT(bar->value(), bar->maximum());
    // More rows while it glides: the same glide heads for the new end.
    push(2);
    push(3);
    EXPECT_TRUE(view.stuckToBottom());
    advance(0.25);
    view.repaint();
    EXPECT_FALSE(view.gliding());
    EXPECT_EQ(bar->value(), bar->maximum()) << "it lands at the newest end";

    // The reader scrolls up: rows arriving leave the view where it was put.
    bar->setValue(bar->maximum() / 2);
    EXPECT_FALSE(view.stuckToBottom());
    const int held = bar->value();
    push(4);
    advance(0.25);
    view.repaint();
    EXPECT_EQ(bar->value(), held);
    EXPECT_FALSE(view.gliding());

    // Back at the end, with less motion: a new row is there at once.
    view.scrollToEnd();
    Motion::setReduced(true);
    push(5);
    EXPECT_FALSE(view.gliding());
    EXPECT_EQ(bar->value(), bar->maximum());
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// Each animation lasts its own time: still on its way a little before it, landed right after.
// A sample mid-way and one long after would pass at a neighbouring duration as well.
TEST(AnimationDurationsTest, EachAnimationLastsItsOwnTime)
{
    const MotionOn on;
    double clock = 1000;
    ScriptedLinks links;
    const MakeLink makeLink = links.maker(LinkTarget::local(QByteArray(32, 'k')));
    using Progress = std::function<double()>;
    const struct {
        const char *name;
        double seconds;
        std::function<Progress()> start; // starts the change at the clock's present
    } cases[] = {
        {"a card rising in", 0.2,
         [&] {
             scriptConversation(links, fixtureRows(), false, Date{clock});
             auto turn = std::make_shared<TurnController>(
                 TurnController::Options{u"p1"_s, u"s1"_s, makeLink, nullptr, [&] { return Date{clock}; }, nullptr});
             auto view = std::make_shared<ConversationView>(*turn, [&] { return Date{clock}; });
             view->show();
             turn->watch();
             settleEvents();
             return Progress([turn, view] { return view->permissionShown(); });
         }},
        {"a permission card changing mode", 0.2,
         [&] {
             auto card = std::make_shared<PermissionCardWidget>([](const PermissionAnswer &) {});
             card->setClock([&] { return clock; });
             PermissionRequest request;
             request.id = u"perm-1"_s;
             request.permission = u"bash"_s;
             card->show(request, 0, std::nullopt);
             card->QWidget::show();
             settleEvents();
             for (QPushButton *b : card->findChildren<QPushButton *>()) {
                 if (b->isVisible() && b->text() == u"Reject\u2026"_s) {
                     b->click();
                     break;
                 }
             }
             return Progress([card] { return card->modeShift(); });
         }},
        {"the send button taking its accent", 0.15,
         [&] {
             auto attachments = std::make_shared<PromptAttachments>();
             auto composer = std::make_shared<ComposerModel>(*attachments, nullptr, nullptr, nullptr);
             composer->setClock([&] { return clock; });
             composer->setInput(u"hi"_s);
             return Progress([attachments, composer] { return composer->sendAccent(); });
         }},
        {"the attachment strip opening", 0.2,
         [&] {
             auto attachments = std::make_shared<PromptAttachments>();
             auto composer = std::make_shared<ComposerModel>(*attachments, nullptr, nullptr, nullptr);
             composer->setClock([&] { return clock; });
             attachments->addPastedText(u"notes"_s);
             return Progress([attachments, composer] { return composer->stripOpen(); });
         }},
        {"a schedule filter chip chosen", 0.2,
         [&] {
             auto store = std::make_shared<ScheduleStore>(makeLink);
             ScheduleListModel::Options options;
             options.now = [&] { return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(clock * 1000)), Qt::UTC); };
             auto model = std::make_shared<ScheduleListModel>(*store, std::move(options));
             model->setFilter(ScheduleListModel::Filter::paused);
             return Progress([store, model] {
                 // The chip left eases out as the chosen one eases in.
                 EXPECT_DOUBLE_EQ(model->chipSelected(ScheduleListModel::Filter::all),
                                  1 - model->chipSelected(ScheduleListModel::Filter::paused));
                 return model->chipSelected(ScheduleListModel::Filter::paused);
             });
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clock = 1000;
        const Progress progress = c.start();
        EXPECT_LT(progress(), 0.1) << "it starts from where it was";
        clock = 1000 + c.seconds - 0.02;
        EXPECT_GT(progress(), 0.5);
        EXPECT_LT(progress(), 1) << "still on its way just before its time";
        clock = 1000 + c.seconds + 0.002;
        EXPECT_DOUBLE_EQ(progress(), 1) << "landed just after";
    }
}

} // namespace
} // namespace kestrel::test
