/*
 * Pins down the words, numbers and colours that the conversation's small indicators show: what the
 * agent is doing, how long it has been at it, how full the context window is, and how the plan and
 * background jobs stand. Tables of cases go through helpers that take the values they need, times
 * included, as arguments, so those checks wait on no clock. The usage badge is also built as a
 * widget, drawn into an image and read against a clock the test moves. That test switches the
 * process-wide motion setting and must put it back for whatever runs next.
 */
#include "desktop/conversation/backgroundwork.h"
#include "desktop/conversation/todolist.h"
#include "desktop/conversation/usagebadge.h"
#include "desktop/conversation/usagebadgeview.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/motion.h"
#include "desktop/style/tabulardigits.h"

#include <QImage>
#include <QScopeGuard>

#include <cmath>
#include "desktop/state/activity.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// With no name given the part is still of type tool but its name is nullopt, which is how the
// plain "Working" label is reached.
TurnPart tool(std::optional<QString> name, std::optional<SubagentRef> subagent = {})
{
    TurnPart p;
    p.type = u"tool"_s;
    p.tool = std::move(name);
    p.subagent = std::move(subagent);
    return p;
}

TEST(ActivityLabel, NamesWhatThePartDoes)
{
    // A subagent's label uses its description only when there is one: an empty description gives
    // the same "Running a subagent" as a task with no reference at all.
    const SubagentRef tidy{{}, {}, u"tidy the tests"_s, {}};
    const SubagentRef blank{{}, {}, u""_s, {}};
    // Known tool names match by exact letter case, so "read" gives "Reading files" while "Read"
    // falls through to the general rule. That rule capitalises the first letter of a word and
    // lowers the rest, keeps runs of spaces, and does not take an underscore as a word break:
    // "mcp_list" becomes "Mcp_list". A nullopt label means the part has nothing to announce.
    const struct {
        TurnPart part;
        std::optional<QString> label;
    } cases[] = {
        {TurnPart{u"reasoning"_s}, u"Thinking"_s},
        {TurnPart{u"text"_s}, u"Writing"_s},
        {TurnPart{u"user"_s}, std::nullopt},
        {TurnPart{u"file"_s}, std::nullopt},
        {tool({}), u"Working"_s},
        {tool(u"read"_s), u"Reading files"_s},
        {tool(u"Read"_s), u"Read"_s},
        {tool(u"patch"_s), u"Editing files"_s},
        {tool(u"bash"_s), u"Running a command"_s},
        {tool(u"grep"_s), u"Searching the project"_s},
        {tool(u"websearch"_s), u"Searching the web"_s},
        {tool(u"task"_s, tidy), u"Subagent: tidy the tests"_s},
        {tool(u"subagent"_s, blank), u"Running a subagent"_s},
        {tool(u"task"_s), u"Running a subagent"_s},
        {tool(u"todowrite"_s), u"Todowrite"_s},
        {tool(u"mcp_list"_s), u"Mcp_list"_s},
        {tool(u"LIST  all files"_s), u"List  All Files"_s},
    };
    for (const auto &c : cases) {
        // Parts that are not tools carry no tool name, so the trace falls back to their type.
        SCOPED_TRACE(c.part.tool.value_or(c.part.type).toStdString());
        EXPECT_EQ(activityLabel(c.part), c.label);
    }
}

TEST(WorkingIndicator, TellsAboutALongTurnAndPulsesInItsCycle)
{
    // A threshold belongs to the later text: 9.9 seconds still reads plainly, and exactly 10
    // already says "still going".
    const struct {
        double elapsed;
        QString text;
    } texts[] = {
        {0, u"Reading files"_s},
        {9.9, u"Reading files"_s},
        {10, u"Reading files, still going"_s},
        {19.99, u"Reading files, still going"_s},
        {20, u"Reading files, this one's taking a while"_s},
        {45, u"Reading files, still working. Stop is available"_s},
    };
    for (const auto &c : texts) {
        SCOPED_TRACE(c.elapsed);
        EXPECT_EQ(WorkingIndicator::statusText(u"Reading files"_s, c.elapsed), c.text);
    }
    EXPECT_EQ(WorkingIndicator::accessibleText(u"Thinking"_s), u"Working: Thinking"_s);

    // One cycle lasts 1.8 seconds: up to full by 0.18, held there at 0.449, back at 0.3 by 1.17
    // and resting until the next. The last row checks the wrap, as 3.78 less two cycles is 0.18
    // and so full again.
    const struct {
        double elapsed;
        double opacity;
    } pulses[] = {
        {0, 0.3}, {0.18, 1.0}, {0.3, 1.0}, {0.449, 1.0}, {1.17, 0.3}, {1.79, 0.3}, {1.8, 0.3}, {3.6 + 0.18, 1.0},
    };
    for (const auto &c : pulses) {
        SCOPED_TRACE(c.elapsed);
        EXPECT_NEAR(WorkingIndicator::pulse(c.elapsed), c.opacity, 1e-9);
    }
    // A quick rise, then a fall that slows towards its rest.
    EXPECT_GT(WorkingIndicator::pulse(0.09), 0.9);
    // These two hold the shape of the fall without fixing its exact curve: it is still dropping
    // between 0.5 and 0.8, and almost at rest by 1.1.
    EXPECT_GT(WorkingIndicator::pulse(0.5), WorkingIndicator::pulse(0.8));
    EXPECT_LT(WorkingIndicator::pulse(1.1), 0.35);
}

TEST(UsageBadge, NumbersRoundHalvesAwayFromZero)
{
    // The unit is chosen before rounding, so 999999 becomes 999.999k and then "1000k", not "1M". A
    // decimal of zero is dropped, as in "1k".
    const struct {
        qint64 count;
        QString text;
    } cases[] = {
        {0, u"0"_s},        {850, u"850"_s},          {999, u"999"_s},     {1000, u"1k"_s},
        {1050, u"1.1k"_s},  {12340, u"12.3k"_s},      {999999, u"1000k"_s}, {1000000, u"1M"_s},
        {1250000, u"1.3M"_s}, {187660, u"187.7k"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(UsageBadge::tokenText(c.count), c.text);
    }
    EXPECT_EQ(UsageBadge::percentText(0.005), u"1%"_s);
    EXPECT_EQ(UsageBadge::percentText(0.0617), u"6%"_s);
    // 12.25 is exact in binary, so this is a true half: rounding to the even digit would give
    // 12.2.
    EXPECT_EQ(UsageBadge::decimalText(12.25), u"12.3"_s);
}

TEST(UsageBadge, TellsTheWindowsFillWhenItsLimitIsKnown)
{
    using Tint = UsageBadge::Tint;
    // A limit of 0 counts as no limit, and a total of 0 shows no share even when the limit is
    // known. Past the limit the share stops at 100% and the tokens left at 0, as with 210000 of
    // 200000. The spoken form gives the full count when there is no window, but shortens what is
    // left: 200000 less 12340 is 187660, spoken as 187.7k.
    const struct {
        const char *name;
        qint64 total;
        std::optional<qint64> limit;
        QString summary, spoken;
        Tint tint;
        std::optional<double> ring;
    } cases[] = {
        {"no limit", 850, {}, u"850 tokens"_s, u"850 tokens used"_s, Tint::secondary, {}},
        {"limit 0", 850, 0, u"850 tokens"_s, u"850 tokens used"_s, Tint::secondary, {}},
        {"total 0", 0, 1000, u"0 tokens"_s, u"0 tokens used"_s, Tint::secondary, {}},
        {"unabbreviated when spoken", 1250000, {}, u"1.3M tokens"_s, u"1250000 tokens used"_s, Tint::secondary, {}},
        {"a little", 12340, 200000, u"12.3k \u00B7 6%"_s,
         u"6% of the context window used, 187.7k of 200k tokens left"_s, Tint::secondary, 0.0617},
        {"filling", 160000, 200000, u"160k \u00B7 80%"_s, u"80% of the context window used, 40k of 200k tokens left"_s,
         Tint::warning, 0.8},
        {"nearly full", 190000, 200000, u"190k \u00B7 95%"_s,
         u"95% of the context window used, 10k of 200k tokens left"_s, Tint::danger, 0.95},
        {"over", 210000, 200000, u"210k \u00B7 100%"_s, u"100% of the context window used, 0 of 200k tokens left"_s,
         Tint::danger, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Spread over every count the total sums up.
        const TurnUsage usage{c.total / 2, c.total - c.total / 2 - c.total / 4, c.total / 8, c.total / 16,
                              c.total / 4 - c.total / 8 - c.total / 16, 0.5, c.limit};
        // The halves, quarters and smaller pieces are integer divisions whose remainders cancel
        // out: 850 splits into 425, 213, 106, 53 and 53. If the sum were off, the texts below
        // would be judged against the wrong total.
        ASSERT_EQ(usage.total(), c.total);
        EXPECT_EQ(UsageBadge::summary(usage), c.summary);
        EXPECT_EQ(UsageBadge::spokenSummary(usage), c.spoken);
        EXPECT_EQ(UsageBadge::tint(usage), c.tint);
        // Stops the case here on a mismatch, since the lines below dereference the fraction.
        ASSERT_EQ(usage.contextFraction().has_value(), c.ring.has_value());
        if (c.ring) {
            EXPECT_NEAR(*usage.contextFraction(), *c.ring, 1e-9);
        }
    }
}

// The badge as it stands in the title bar: its tint where the figure is drawn, a ring only with
// a known window, the spoken form for screen readers and hover, a ring that moves to a new share.
TEST(UsageBadgeView, DrawsTheFigureInItsTintWithTheRingAndSpeaksItsLongForm)
{
    // The counts add up to the totals of the table above, so 150000 and 10000 make 160000 of
    // 200000, or 80%, and call for the warning colour.
    const struct {
        const char *name;
        TurnUsage usage;
        const AdaptiveColor &tint;
        bool ring;
    } cases[] = {
        {"no window", TurnUsage{800, 50, 0, 0, 0, {}, {}}, DesignColors::textMuted, false},
        {"a few percent", TurnUsage{12000, 340, 0, 0, 0, {}, 200000}, DesignColors::textMuted, true},
        {"filling", TurnUsage{150000, 10000, 0, 0, 0, {}, 200000}, DesignColors::warning, true},
        {"nearly full", TurnUsage{185000, 5000, 0, 0, 0, {}, 200000}, DesignColors::danger, true},
    };
    double clock = 100;
    const bool reduced = Motion::reduced();
    Motion::setReduced(false);
    // The setting is shared by the whole process, so the guard restores it however the test is
    // left. Motion has to be on for the ring at the end to be caught half-way.
    const auto restore = qScopeGuard([reduced] { Motion::setReduced(reduced); });
    // Large enough that a figure's strokes are drawn in their full colour somewhere.
    QFont large;
    large.setPointSize(40);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UsageBadgeView badge(nullptr, [&clock] { return clock; });
        badge.setFont(large);
        EXPECT_TRUE(badge.isHidden()) << "nothing to show yet";
        badge.setUsage(c.usage);
        EXPECT_FALSE(badge.isHidden());
        EXPECT_EQ(badge.accessibleName(), UsageBadge::spokenSummary(c.usage));
        EXPECT_EQ(badge.toolTip(), UsageBadge::spokenSummary(c.usage));
        // Without a layout the badge has to be given its own preferred size, or the grab could cut
        // the figure off.
        badge.resize(badge.sizeHint());
        const QImage picture = badge.grab().toImage();
        // The colour has a light and a dark form, so it is resolved against the palette the badge
        // itself draws with.
        const QColor tint = c.tint.resolve(isDarkPalette(badge.palette()));
        bool tinted = false;
        for (int y = 0; y < picture.height() && !tinted; ++y) {
            for (int x = 0; x < picture.width() && !tinted; ++x) {
                const QColor px = picture.pixelColor(x, y);
                // Smoothed edges blend with the background, so one nearly opaque pixel within 7
                // levels of the tint in red, green and blue is enough, and the search ends there.
                tinted = std::abs(px.red() - tint.red()) < 8 && std::abs(px.green() - tint.green()) < 8
                         && std::abs(px.blue() - tint.blue()) < 8 && px.alpha() > 200;
            }
        }
        EXPECT_TRUE(tinted);
        // The ring comes before the figure, and only with a known window.
        const QFont caption = [&badge] {
            // The figure is drawn smaller than the badge's own font, at 10/13 of it: 40 points
            // become about 30.8. Measuring with the full font would make the width below too
            // large.
            QFont f = badge.font();
            f.setPointSizeF(f.pointSizeF() * 10.0 / 13);
            return f;
        }();
        const qreal figure = TabularDigits::width(QFontMetricsF(caption), UsageBadge::summary(c.usage));
        // Without a ring the preferred width may exceed the figure by 8 pixels at most; with one
        // it must exceed it by more.
        EXPECT_EQ(badge.sizeHint().width() > std::ceil(figure) + 8, c.ring);
    }

    UsageBadgeView badge(nullptr, [&clock] { return clock; });
    badge.setUsage(TurnUsage{20000, 0, 0, 0, 0, {}, 200000});
    EXPECT_DOUBLE_EQ(badge.ringShown(), 0.1) << "the first share shows at once";
    // The goal is now 0.5, but the clock has not moved since, so the ring still stands at 0.1.
    // After 0.1 seconds it is between the two, and after 0.3 it has landed exactly.
    badge.setUsage(TurnUsage{100000, 0, 0, 0, 0, {}, 200000});
    EXPECT_DOUBLE_EQ(badge.ringShown(), 0.1);
    clock += 0.1;
    EXPECT_GT(badge.ringShown(), 0.1);
    EXPECT_LT(badge.ringShown(), 0.5);
    clock += 0.2;
    EXPECT_DOUBLE_EQ(badge.ringShown(), 0.5);
}

// Every digit takes the width of the widest: a figure keeps its length while its digits change.
TEST(TabularDigits, EveryDigitTakesOneWidth)
{
    const QFontMetricsF metrics(QFont{});
    // The figures have the same number of digits and the same other characters, so only the
    // digits' own widths could set them apart.
    const QString figures[] = {u"111.1k \u00B7 11%"_s, u"888.8k \u00B7 88%"_s, u"404.0k \u00B7 40%"_s};
    for (const QString &figure : figures) {
        SCOPED_TRACE(figure.toStdString());
        EXPECT_DOUBLE_EQ(TabularDigits::width(metrics, figure), TabularDigits::width(metrics, figures[0]));
    }
    // Guards against a width that ignores the text: one more digit must still make it longer.
    EXPECT_LT(TabularDigits::width(metrics, u"1k"_s), TabularDigits::width(metrics, u"11k"_s));
}

TEST(TodoList, CountsCancelledItemsAsDone)
{
    auto item = [](const char *status) { return TodoItem{QString::fromLatin1(status), u"x"_s, QString::fromLatin1(status)}; };
    // Progress counts the items that are not open, so one completed and one cancelled of three
    // give "2/3". With nothing open it reads "all done", which covers the empty list too, while
    // the spoken label still gives the numbers.
    const struct {
        const char *name;
        QList<TodoItem> todos;
        int open;
        QString progress, spoken;
    } cases[] = {
        {"mixed", {item("completed"), item("cancelled"), item("pending")}, 1, u"2/3"_s, u"Plan, 2 of 3 done"_s},
        {"all finished", {item("completed"), item("cancelled")}, 0, u"all done"_s, u"Plan, 2 of 2 done"_s},
        {"empty", {}, 0, u"all done"_s, u"Plan, 0 of 0 done"_s},
        {"other letter case is open", {item("Completed")}, 1, u"0/1"_s, u"Plan, 0 of 1 done"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TodoList::openCount(c.todos), c.open);
        EXPECT_EQ(TodoList::progressText(c.todos), c.progress);
        EXPECT_EQ(TodoList::accessibleLabel(c.todos), c.spoken);
    }
    using M = TodoList::Mark;
    EXPECT_EQ(TodoList::mark(item("completed")), M::completed);
    EXPECT_EQ(TodoList::mark(item("cancelled")), M::cancelled);
    EXPECT_EQ(TodoList::mark(item("in_progress")), M::inProgress);
    // A status that is not recognised, here because of its capital letter, is marked open, in step
    // with the open count above.
    EXPECT_EQ(TodoList::mark(item("Completed")), M::open);
}

TEST(BackgroundWork, TellsHowLongEachJobRuns)
{
    const Date start{5000.0};
    // Parts of a second are cut off, not rounded, so 59.9 stays "59s", and a start in the future
    // reads as "0s". From an hour on the seconds are dropped, and hours run on past a day: 90061
    // seconds are "25h 01m".
    const struct {
        double after;
        QString text;
    } cases[] = {
        {-30, u"0s"_s},   {0, u"0s"_s},          {59.9, u"59s"_s},         {60, u"1m 00s"_s},
        {3599, u"59m 59s"_s}, {3600, u"1h 00m"_s}, {25 * 3600 + 61, u"25h 01m"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(BackgroundWork::elapsed(start, Date{5000.0 + c.after}), c.text);
    }
}

TEST(BackgroundWork, HeaderFooterAndSummaryFollowTheJobs)
{
    const BackgroundJob test{u"1"_s, u"shell"_s, u"npm test"_s, {}};
    const BackgroundJob blank{u"2"_s, u"subagent"_s, u""_s, {}};
    // A single job shows no count; the number appears from two on.
    EXPECT_EQ(BackgroundWork::countText({test}), std::nullopt);
    EXPECT_EQ(BackgroundWork::countText({test, blank}), u"2"_s);
    EXPECT_EQ(BackgroundWork::footer({test}), u"The agent picks up again when it finishes."_s);
    EXPECT_EQ(BackgroundWork::footer({test, blank}), u"The agent picks up again as each one finishes."_s);
    // An empty list takes the plural wording, as only exactly one job gets the singular.
    EXPECT_EQ(BackgroundWork::footer({}), u"The agent picks up again as each one finishes."_s);
    // The subagent is left out of the summary, so the closing sentence is the one for a single job
    // although two were passed in.
    EXPECT_EQ(BackgroundWork::summary({test, blank}),
              u"Running in background: npm test, a command. The agent picks up again when it finishes."_s);
    // An empty title falls back to "Command", even for a job that is a subagent.
    EXPECT_EQ(BackgroundWork::title(blank), u"Command"_s);
    EXPECT_TRUE(BackgroundWork::isSubagent(blank));
    EXPECT_FALSE(BackgroundWork::isSubagent(test));
}

} // namespace
} // namespace kestrel::test
