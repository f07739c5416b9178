#include "desktop/pages/scheduletext.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace ScheduleText;

const QLocale english(QLocale::English, QLocale::UnitedStates);
const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

ScheduledTask cronTask(const QString &cron)
{
    ScheduledTask task;
    task.id = u"t"_s;
    task.cron = cron;
    return task;
}

Date at(qint64 secondsFromNow) { return Date::fromDateTime(now.addSecs(secondsFromNow)); }

TEST(ScheduleText, CadenceSummaryNamesThePresetsAndShowsAnyOtherTextAsItIs)
{
    const QString nine = clockText(9, 0, english);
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
    ScheduledTask once = cronTask(u"0 9 * * *"_s);
    once.runAt = at(3600);
    EXPECT_EQ(cadenceSummary(once, english), u"Once"_s);
    ScheduledTask neither;
    EXPECT_EQ(cadenceSummary(neither, english), QString());
    EXPECT_EQ(clockText(9, 5, QLocale(QLocale::German, QLocale::Germany)), u"09:05"_s);
    EXPECT_EQ(cadenceSummary(cronTask(u"0 9 * * 1-5"_s), QLocale::c()), u"Weekdays at 09:00"_s)
        << "no seconds, also where the locale's short time has them";
    EXPECT_EQ(clockText(24, 5, english), u"24:05"_s) << "no such time: the plain numbers";
}

TEST(ScheduleText, OutcomeColourIsExactAboutTheWord)
{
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
    };
    QList<Case> cases;
    {
        ScheduledTask t = cronTask(u"0 9 * * 1-5"_s);
        t.project = u"/home/sam/kestrel/"_s;
        t.nextFire = at(3 * 3600);
        t.lastOutcome = u"failed"_s;
        t.lastRun = at(-2 * 3600);
        t.lastError = u"Provider overloaded"_s;
        cases.append({"repeating with a failure", t, TaskState::active,
                      u"kestrel"_s + dot + weekdays + dot + u"Next run in 3 hours"_s,
                      u"Last run failed 2 hours ago: Provider overloaded"_s});
    }
    {
        ScheduledTask t = cronTask(u"0 9 * * 1-5"_s);
        t.enabled = false;
        t.lastOutcome = u"running"_s;
        t.lastRun = at(-60);
        cases.append({"paused while running", t, TaskState::paused, weekdays + dot + u"Paused"_s, u"Running now"_s});
    }
    {
        ScheduledTask t;
        t.runAt = at(-86400);
        t.enabled = false;
        t.lastOutcome = u"cancelled by user"_s;
        t.lastRun = at(-86400);
        t.lastError = u"not shown"_s;
        cases.append({"one-time that ran", t, TaskState::completed, u"Once"_s + dot + u"Completed"_s,
                      u"Cancelled By User yesterday"_s});
    }
    {
        ScheduledTask t;
        t.runAt = at(600);
        t.project = u""_s;
        t.nextFire = at(600);
        cases.append({"one-time not yet run", t, TaskState::active, u"Once"_s + dot + u"Next run in 10 minutes"_s, {}});
    }
    {
        ScheduledTask t = cronTask(u"0 9 * * 1"_s);
        t.lastOutcome = u"missed"_s;
        t.lastError = u"The Mac was asleep"_s;
        cases.append({"missed without a time", t, TaskState::active, cadenceSummary(t, english),
                      u"Last run missed: The Mac was asleep"_s});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(taskState(c.task), c.state);
        EXPECT_EQ(statusLine(c.task, now, english), c.status);
        EXPECT_EQ(outcomeText(c.task, now), c.outcome);
    }
}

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

} // namespace
} // namespace kestrel::test
