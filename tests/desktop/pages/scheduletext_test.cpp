/*
 * Pins the wording of the schedule page against a fixed clock and explicit locales, so that no
 * result depends on the machine. One group of tests turns tasks into cadence, status and outcome
 * texts. Another checks the moment at which a relative time must be redrawn: one millisecond
 * before it the text still holds, and at it the text differs. The rest cover names, the latest
 * session and the locale's letter case.
 */
#include "desktop/pages/scheduletext.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace ScheduleText;

const QLocale english(QLocale::English, QLocale::UnitedStates);
// Every relative time below is counted from this instant, which is passed in and never read from
// the clock.
const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

// A task with only an id and a cadence; optional fields stay unset, so each test adds just what it
// is about.
ScheduledTask cronTask(const QString &cron)
{
    ScheduledTask task;
    task.id = u"t"_s;
    task.cron = cron;
    return task;
}

// Seconds from the fixed now; a negative count lies in the past.
Date at(qint64 secondsFromNow) { return Date::fromDateTime(now.addSecs(secondsFromNow)); }

TEST(ScheduleText, CadenceSummaryNamesThePresetsAndShowsAnyOtherTextAsItIs)
{
    const QString nine = clockText(9, 0, english);
    // A preset is known by meaning, not by spelling: 0-7 covers the whole week and 1-31 the whole
    // month, so both count as "any day", and 7 is Sunday. Whatever a preset can't say exactly is
    // shown raw: "30 * * * 1-5" is not simply hourly, since it is limited to weekdays, and an hour
    // range, a step, a day of the month, a list of days or a text of four fields matches none.
    const struct {
        QString cron;
        QString summary;
    } cases[] = {
        {u"5 * * * *"_s, u"Hourly at :05"_s},
        {u"0 9 * * *"_s, u"Daily at "_s + nine},
        {u"0 9 * * 0-7"_s, u"Daily at "_s + nine},
        {u"0 9 * * 1-5"_s, u"Weekdays at "_s + nine},
        {u"0 9 1-31 * 1-5"_s, u"Weekdays at "_s + nine},
        {u"0 9 * * 1"_s, u"Mondays at "_s + nine},
        {u"0 9 * * 7"_s, u"Sundays at "_s + nine},
        {u"30 * * * 1-5"_s, u"30 * * * 1-5"_s},
        {u"*/15 * * * *"_s, u"*/15 * * * *"_s},
        {u"0 9-17 * * *"_s, u"0 9-17 * * *"_s},
        {u"0 9 1 * *"_s, u"0 9 1 * *"_s},
        {u"0 9 * * 6,0"_s, u"0 9 * * 6,0"_s},
        {u"0 9 * *"_s, u"0 9 * *"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cron.toStdString());
        EXPECT_EQ(cadenceSummary(cronTask(c.cron), english), c.summary);
    }
    // A set runAt wins over the cron text, which is still there.
    ScheduledTask once = cronTask(u"0 9 * * *"_s);
    once.runAt = at(3600);
    EXPECT_EQ(cadenceSummary(once, english), u"Once"_s);
    // With neither runAt nor cron there is no cadence to tell, and the summary is empty.
    ScheduledTask neither;
    EXPECT_EQ(cadenceSummary(neither, english), QString());
    EXPECT_EQ(clockText(9, 5, QLocale(QLocale::German, QLocale::Germany)), u"09:05"_s);
    EXPECT_EQ(cadenceSummary(cronTask(u"0 9 * * 1-5"_s), QLocale::c()), u"Weekdays at 09:00"_s)
        << "no seconds, also where the locale's short time has them";
    EXPECT_EQ(clockText(24, 5, english), u"24:05"_s) << "no such time: the plain numbers";
}

TEST(ScheduleText, OutcomeColourIsExactAboutTheWord)
{
    // The match heeds letter case: "Succeeded" is not "succeeded" and gets the accent colour, the
    // same one as "running".
    const struct {
        QString outcome;
        AdaptiveColor colour;
    } cases[] = {
        {u"succeeded"_s, DesignColors::success}, {u"failed"_s, DesignColors::danger}, {u"missed"_s, DesignColors::warning},
        {u"running"_s, DesignColors::accent},    {u"Succeeded"_s, DesignColors::accent},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outcome.toStdString());
        EXPECT_EQ(outcomeColor(c.outcome), c.colour);
    }
}

// Each case checks one task four ways: its state, both lines, and when either of them next
// changes. The lines are built from the same task, so a change in how one reads a field can show
// up in the expected time as well.
TEST(ScheduleText, StateStatusAndOutcomeLines)
{
    const QString dot = u" \u00B7 "_s;
    const QString weekdays = cadenceSummary(cronTask(u"0 9 * * 1-5"_s), english);
    struct Case {
        const char *name;
        ScheduledTask task;
        TaskState state;
        QString status;
        QString outcome;
        // Empty when neither line shows a time that moves.
        std::optional<qint64> changesInMs; // when either line next reads differently by the clock
    };
    QList<Case> cases;
    {
        // The project is shown by its last folder, even with a slash at the end. The next run is
        // exactly 3 hours away, so after 1 ms it is under 3 hours and reads "in 2 hours"; the last
        // run, 2 hours ago, would hold for another hour. The earlier of the two changes counts,
        // hence 1.
        ScheduledTask t = cronTask(u"0 9 * * 1-5"_s);
        t.project = u"/home/sam/kestrel/"_s;
        t.nextFire = at(3 * 3600);
        t.lastOutcome = u"failed"_s;
        t.lastRun = at(-2 * 3600);
        t.lastError = u"Provider overloaded"_s;
        cases.append({"repeating with a failure", t, TaskState::active,
                      u"kestrel"_s + dot + weekdays + dot + u"Next run in 3 hours"_s,
                      u"Last run failed 2 hours ago: Provider overloaded"_s, 1});
    }
    {
        // A paused task hides its next run, and a running one shows no time for its last run. Both
        // dates are set here, yet neither may cause a change.
        ScheduledTask t = cronTask(u"0 9 * * 1-5"_s);
        t.enabled = false;
        t.lastOutcome = u"running"_s;
        t.lastRun = at(-60);
        t.nextFire = at(600);
        cases.append({"paused while running", t, TaskState::paused, weekdays + dot + u"Paused"_s, u"Running now"_s,
                      std::nullopt});
    }
    {
        // A one-time task that is disabled after its run is completed, not paused. An outcome word
        // outside the known ones is shown with capitals, and its error is left out. The run was 24
        // hours ago and reads "yesterday" until 48 hours have gone, so the change is one day,
        // 86,400,000 ms, away.
        ScheduledTask t;
        t.runAt = at(-86400);
        t.enabled = false;
        t.lastOutcome = u"cancelled by user"_s;
        t.lastRun = at(-86400);
        t.lastError = u"not shown"_s;
        cases.append({"one-time that ran", t, TaskState::completed, u"Once"_s + dot + u"Completed"_s,
                      u"Cancelled By User yesterday"_s, 86'400'000});
    }
    {
        // An empty project adds no name and no dot to the status line, and without an outcome the
        // second line is empty.
        ScheduledTask t;
        t.runAt = at(600);
        t.project = u""_s;
        t.nextFire = at(600);
        cases.append({"one-time not yet run", t, TaskState::active, u"Once"_s + dot + u"Next run in 10 minutes"_s, {}, 1});
    }
    {
        // With no lastRun the outcome line leaves out the time but keeps the error, and with no
        // nextFire the status is the cadence alone; nothing here moves with the clock.
        ScheduledTask t = cronTask(u"0 9 * * 1"_s);
        t.lastOutcome = u"missed"_s;
        t.lastError = u"The Mac was asleep"_s;
        cases.append({"missed without a time", t, TaskState::active, cadenceSummary(t, english),
                      u"Last run missed: The Mac was asleep"_s, std::nullopt});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(taskState(c.task), c.state);
        EXPECT_EQ(statusLine(c.task, now, english), c.status);
        EXPECT_EQ(outcomeText(c.task, now), c.outcome);
        const std::optional<QDateTime> change = timesChange(c.task, now);
        EXPECT_EQ(change, c.changesInMs ? std::optional(now.addMSecs(*c.changesInMs)) : std::nullopt);
        if (change) {
            // Both lines are joined before comparing, since at the change it is enough that one of
            // them reads differently.
            const QDateTime before = change->addMSecs(-1);
            EXPECT_EQ(statusLine(c.task, before, english) + outcomeText(c.task, before), c.status + c.outcome);
            EXPECT_NE(statusLine(c.task, *change, english) + outcomeText(c.task, *change), c.status + c.outcome);
        }
    }
}

// A relative time holds its text up to the moment relativeTimeChange gives, and reads
// differently from that moment on: in the table's readable cases and over a sweep of every unit.
TEST(ScheduleText, ARelativeTimeChangesExactlyWhenItsChangeIsDue)
{
    // Spans are cut down to whole units, so the two directions change differently. Ahead, the text
    // holds while the full unit is left and drops 1 ms later: 17.5 hours reads "in 17 hours" for
    // 1,800,000 ms more and changes at 1,800,001. Gone by, it changes on the boundary itself: 29
    // hours ago becomes 2 days after exactly 19 more hours. "Now" covers less than a minute either
    // way, so from 45 seconds ahead it lasts 45 + 60 = 105 seconds.
    const struct {
        const char *name;
        qint64 aheadMs;
        QString text;
        qint64 changesInMs;
        QString then;
    } cases[] = {
        {"whole hours ahead", 3 * 3'600'000, u"in 3 hours"_s, 1, u"in 2 hours"_s},
        {"part of an hour ahead", 17 * 3'600'000 + 1'800'000, u"in 17 hours"_s, 1'800'001, u"in 16 hours"_s},
        {"the last hour becomes minutes", 3'600'500, u"in 1 hour"_s, 501, u"in 59 minutes"_s},
        {"just ahead is now until a minute has gone", 45'000, u"now"_s, 105'000, u"1 minute ago"_s},
        {"a part second ahead", 1'500, u"now"_s, 61'500, u"1 minute ago"_s},
        {"just gone", -30'000, u"now"_s, 30'000, u"1 minute ago"_s},
        {"minutes become an hour", -(59 * 60'000 + 59'000), u"59 minutes ago"_s, 1'000, u"1 hour ago"_s},
        {"tomorrow becomes hours", 30 * 3'600'000, u"tomorrow"_s, 6 * 3'600'000 + 1, u"in 23 hours"_s},
        {"yesterday becomes days", -(29 * 3'600'000), u"yesterday"_s, 19 * 3'600'000, u"2 days ago"_s},
        {"weeks become a month", -(29LL * 86'400'000), u"4 weeks ago"_s, 86'400'000, u"1 month ago"_s},
        {"a month becomes weeks", 30LL * 86'400'000, u"in 1 month"_s, 1, u"in 4 weeks"_s},
        {"months become a year", -(364LL * 86'400'000), u"12 months ago"_s, 86'400'000, u"1 year ago"_s},
        {"a year becomes months", 400LL * 86'400'000, u"in 1 year"_s, 35LL * 86'400'000 + 1, u"in 12 months"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QDateTime when = now.addMSecs(c.aheadMs);
        EXPECT_EQ(relativeTime(when, now), c.text);
        const QDateTime change = relativeTimeChange(when, now);
        EXPECT_EQ(now.msecsTo(change), c.changesInMs);
        EXPECT_EQ(relativeTime(when, change.addMSecs(-1)), c.text);
        EXPECT_EQ(relativeTime(when, change), c.then);
    }

    // Spans from a second to three years, both ways, off whole seconds by a few milliseconds.
    for (double span = 1'000; span < 3 * 365 * 86'400'000.0; span *= 1.37) {
        for (const qint64 ahead : {qint64(span), -qint64(span), qint64(span) + 7, -qint64(span) - 7}) {
            SCOPED_TRACE(ahead);
            const QDateTime when = now.addMSecs(ahead);
            const QDateTime change = relativeTimeChange(when, now);
            // The change must lie strictly after now; otherwise the moment just before it would be
            // in the past and the next check would prove nothing about now.
            ASSERT_GT(change, now);
            EXPECT_EQ(relativeTime(when, change.addMSecs(-1)), relativeTime(when, now));
            EXPECT_NE(relativeTime(when, change), relativeTime(when, now));
        }
    }
}

// The prompt stands in only for a name that is absent, and the fixed text only when both are. A
// session exists once lastSessionID is set, and it takes the task's project as its directory.
TEST(ScheduleText, DisplayNameAndLatestSession)
{
    ScheduledTask t;
    EXPECT_EQ(displayName(t), u"Untitled task"_s);
    t.prompt = u"Run the tests"_s;
    EXPECT_EQ(displayName(t), u"Run the tests"_s);
    t.name = u""_s;
    EXPECT_EQ(displayName(t), u""_s) << "a name present but empty is shown empty";
    EXPECT_FALSE(latestSession(t).has_value());
    t.lastSessionID = u"ses_1"_s;
    t.project = u"/w/p"_s;
    const auto session = latestSession(t);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->id, u"ses_1"_s);
    EXPECT_EQ(session->title, u""_s);
    EXPECT_EQ(session->directory, u"/w/p"_s);
}

// The search ignores letter case as the locale reads it: in Turkish the capital of "i" is "İ"
// and that of "ı" is "I", where other locales pair "i" with "I".
TEST(ScheduleTextSearch, LetterCaseIsIgnoredAsTheLocaleReadsIt)
{
    const QLocale turkish(QLocale::Turkish, QLocale::Turkey);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // The same pair of words gives opposite answers by locale: in Turkish the lower case of
    // "IRMAK" is "ırmak", which does not contain "irmak", while in English it does.
    const struct {
        const char *name;
        QString text;
        QString search;
        QLocale locale;
        bool found;
    } cases[] = {
        {"capitals, English", u"Weekly report"_s, u"REPORT"_s, english, true},
        {"dotted capital, Turkish", u"İstanbul yedeği"_s, u"istanbul"_s, turkish, true},
        {"dotted capital searched, Turkish", u"istanbul yedeği"_s, u"İSTANBUL"_s, turkish, true},
        {"dotless capital, Turkish", u"Işık raporu"_s, u"ışık"_s, turkish, true},
        {"dotless capital is not i, Turkish", u"IRMAK"_s, u"irmak"_s, turkish, false},
        {"I is i, English", u"IRMAK"_s, u"irmak"_s, english, true},
        {"nothing to find", u"Nightly build"_s, u"report"_s, english, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScheduleText::containsIgnoringCase(c.text, c.search, c.locale), c.found);
    }
}

} // namespace
} // namespace kestrel::test
