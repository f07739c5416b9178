/*
 * Turns a scheduled task into the short texts, colour and state a list row shows. taskState
 * decides first, and statusLine and timesChange branch on its answer; cadenceSummary reads the
 * cron text and hands it back unchanged when no short phrase fits. relativeTime and
 * relativeTimeChange both measure spans through unitOf, so the wording and the moment it expires
 * agree. timesChange repeats the conditions under which statusLine and outcomeText show a time, so
 * a change to those has to be made in both places.
 */
#include "desktop/pages/scheduletext.h"

#include "desktop/text/clocktext.h"

#include "kit/schedule/cronschedule.h"

#include <algorithm>
#include <limits>

namespace kestrel::ScheduleText {

using namespace Qt::StringLiterals;

namespace {

const QString dot = u" \u00B7 "_s;

// Cron counts Sunday as 0; Qt counts Monday as 1 and Sunday as 7.
QString weekdayName(int cronDay, const QLocale &locale)
{
    return locale.dayName(cronDay == 0 ? 7 : cronDay, QLocale::LongFormat);
}

// Only whitespace starts a new word, so "timed out" becomes "Timed Out" but "timed_out" becomes
// "Timed_out".
QString titleCase(const QString &text)
{
    QString out = text.toLower();
    bool start = true;
    for (QChar &c : out) {
        if (start && c.isLetter())
            c = c.toUpper();
        start = c.isSpace();
    }
    return out;
}

// Plurals are formed by adding "s" for every count but 1, so the unit has to be a regular English
// noun.
QString count(qint64 n, const char *unit)
{
    return QString::number(n) + u' ' + QLatin1StringView(unit) + (n == 1 ? u""_s : u"s"_s);
}

} // namespace

TaskState taskState(const ScheduledTask &task)
{
    // Tested before isEnabled(), so a one-time task with an outcome reads completed even when it
    // is switched off.
    if (task.runAt && task.lastOutcome)
        return TaskState::completed;
    return task.isEnabled() ? TaskState::active : TaskState::paused;
}

QString displayName(const ScheduledTask &task)
{
    if (task.name)
        return *task.name;
    if (task.prompt)
        return *task.prompt;
    return u"Untitled task"_s;
}

QString clockText(int hour, int minute, const QLocale &locale)
{
    const QTime time(hour, minute);
    // QTime rejects values such as 24:00; those are printed as plain digits instead of an empty
    // text.
    if (!time.isValid())
        return QString::asprintf("%d:%02d", hour, minute);
    return shortTimeText(time, locale);
}

QString cadenceSummary(const ScheduledTask &task, const QLocale &locale)
{
    if (task.runAt)
        return u"Once"_s;
    if (!task.cron)
        return {};
    const auto parsed = CronSchedule::parse(*task.cron);
    if (!parsed)
        return *task.cron;
    const CronSchedule &s = *parsed;
    const QList<int> minutes = s.minutes.values();
    if (minutes.size() != 1)
        return *task.cron;
    const int minute = minutes.first();
    // Full sets mean neither field restricts the schedule. One limited to certain dates or months
    // falls through to the cron text, since no phrase mentions them.
    const bool everyDay = s.daysOfMonth.values().size() == 31 && s.months.values().size() == 12;
    const QList<int> hours = s.hours.values();
    const QList<int> weekdays = s.daysOfWeek.values();
    if (hours.size() == 24 && everyDay && weekdays.size() == 7)
        return u"Hourly at :"_s + QString::asprintf("%02d", minute);
    // "0 9 * * 1-5" has one hour and days 1 to 5, giving "Weekdays at" that time; "0 9 * * 1,3"
    // matches none of the three cases and stays cron text.
    if (hours.size() == 1 && everyDay) {
        const QString time = clockText(hours.first(), minute, locale);
        if (weekdays.size() == 7)
            return u"Daily at "_s + time;
        // List equality depends on order, so this relies on values() listing the days ascending.
        if (weekdays == QList<int>{1, 2, 3, 4, 5})
            return u"Weekdays at "_s + time;
        if (weekdays.size() == 1)
            return weekdayName(weekdays.first(), locale) + u"s at "_s + time;
    }
    return *task.cron;
}

AdaptiveColor outcomeColor(const QString &outcome)
{
    if (outcome == u"succeeded")
        return DesignColors::success;
    if (outcome == u"failed")
        return DesignColors::danger;
    if (outcome == u"missed")
        return DesignColors::warning;
    return DesignColors::accent;
}

namespace {

constexpr qint64 minute = 60;
constexpr qint64 hour = 60 * minute;
constexpr qint64 day = 24 * hour;

// The unit a span of whole seconds is counted in, and where that unit's range ends; a span of
// a day and some hours has no count ("tomorrow", "yesterday").
struct Unit {
    qint64 seconds;
    qint64 rangeEnd;
    // Null for spans from one day up to two, so it must be tested before it reaches count().
    const char *name;
};

// Expects a span of at least a minute; both callers deal with shorter ones first. Each range
// starts at a whole multiple of its own unit, which lets relativeTimeChange count down without
// looking at the next smaller unit.
Unit unitOf(qint64 span)
{
    if (span < hour)
        return {minute, hour, "minute"};
    if (span < day)
        return {hour, day, "hour"};
    if (span < 2 * day)
        return {day, 2 * day, nullptr};
    if (span < 7 * day)
        return {day, 7 * day, "day"};
    if (span < 30 * day)
        return {7 * day, 30 * day, "week"};
    if (span < 365 * day)
        return {30 * day, 365 * day, "month"};
    // The largest value as range end means the years are never cut short in relativeTimeChange.
    return {365 * day, std::numeric_limits<qint64>::max(), "year"};
}

} // namespace

QString relativeTime(const QDateTime &when, const QDateTime &now)
{
    const qint64 seconds = now.secsTo(when);
    const qint64 span = std::abs(seconds);
    const bool future = seconds > 0;
    if (span < minute)
        return u"now"_s;
    const Unit unit = unitOf(span);
    if (!unit.name)
        return future ? u"tomorrow"_s : u"yesterday"_s;
    // Whole units are cut, not rounded: 90 minutes ahead reads "in 1 hour".
    const QString amount = count(span / unit.seconds, unit.name);
    return future ? u"in "_s + amount : amount + u" ago"_s;
}

QDateTime relativeTimeChange(const QDateTime &when, const QDateTime &now)
{
    // The text counts whole seconds, cut toward zero as secsTo cuts them, and holds while that
    // count stays within one step of its unit: it changes the first millisecond it leaves it.
    const qint64 ahead = now.msecsTo(when);
    const qint64 seconds = ahead / 1000;
    qint64 wait = 0;
    if (seconds >= minute) {
        const Unit unit = unitOf(seconds);
        // The extra millisecond takes the span just below the current count. With 150,000 ms ahead
        // the text is "in 2 minutes"; after 30,001 ms, 119,999 remain, which cut to 119 seconds
        // and read "in 1 minute".
        wait = ahead - seconds / unit.seconds * unit.seconds * 1000 + 1;
    } else if (seconds > -minute) {
        wait = ahead + minute * 1000; // "now" until it is a minute ago
    } else {
        const qint64 span = -seconds;
        const Unit unit = unitOf(span);
        // A past span grows, so it changes at the next whole unit or at the end of the range,
        // whichever is first. At 29 days it reads "4 weeks ago"; five weeks would be 35 days, but
        // months take over at 30.
        wait = ahead + std::min((span / unit.seconds + 1) * unit.seconds, unit.rangeEnd) * 1000;
    }
    return now.addMSecs(wait);
}

QString statusLine(const ScheduledTask &task, const QDateTime &now, const QLocale &locale)
{
    QStringList parts;
    if (task.project && !task.project->isEmpty()) {
        QString project = *task.project;
        // With a trailing slash the last section would be empty, so "/work/site/" is trimmed to
        // "/work/site" and gives "site".
        while (project.size() > 1 && project.endsWith(u'/'))
            project.chop(1);
        parts.append(project.section(u'/', -1));
    }
    parts.append(cadenceSummary(task, locale));
    switch (taskState(task)) {
    case TaskState::active:
        if (task.nextFire)
            parts.append(u"Next run "_s + relativeTime(task.nextFire->toDateTime(), now));
        break;
    case TaskState::paused: parts.append(u"Paused"_s); break;
    case TaskState::completed: parts.append(u"Completed"_s); break;
    }
    return parts.join(dot);
}

QString outcomeText(const ScheduledTask &task, const QDateTime &now)
{
    if (!task.lastOutcome)
        return {};
    const QString &outcome = *task.lastOutcome;
    if (outcome == u"running")
        return u"Running now"_s;
    QString text = outcome == u"succeeded" ? u"Last run succeeded"_s
                   : outcome == u"failed"  ? u"Last run failed"_s
                   : outcome == u"missed"  ? u"Last run missed"_s
                                           : titleCase(outcome);
    // "running" has returned above without a time; timesChange leaves it out for the same reason.
    if (task.lastRun)
        text += u' ' + relativeTime(task.lastRun->toDateTime(), now);
    if ((outcome == u"failed" || outcome == u"missed") && task.lastError)
        text += u": "_s + *task.lastError;
    return text;
}

std::optional<QDateTime> timesChange(const ScheduledTask &task, const QDateTime &now)
{
    // The dates the two lines show relatively: the next run of an active task, the last run
    // beside an outcome other than "running".
    std::optional<QDateTime> next;
    // Keeps the earlier of the two changes, as either one makes a line out of date.
    const auto shown = [&](const Date &when) {
        const QDateTime change = relativeTimeChange(when.toDateTime(), now);
        if (!next || change < *next)
            next = change;
    };
    if (taskState(task) == TaskState::active && task.nextFire)
        shown(*task.nextFire);
    if (task.lastOutcome && *task.lastOutcome != u"running" && task.lastRun)
        shown(*task.lastRun);
    return next;
}

std::optional<Session> latestSession(const ScheduledTask &task)
{
    if (!task.lastSessionID)
        return std::nullopt;
    Session session;
    session.id = *task.lastSessionID;
    // Unlike displayName, this puts no "Untitled task" in place of a missing name and prompt.
    session.title = task.name ? task.name : task.prompt;
    session.directory = task.project;
    return session;
}

bool containsIgnoringCase(const QString &text, const QString &search, const QLocale &locale)
{
    // Both sides are lowered by the same locale, as a comparison without one would miss the
    // Turkish pairs. An empty search matches any text.
    return locale.toLower(text).contains(locale.toLower(search));
}

} // namespace kestrel::ScheduleText
