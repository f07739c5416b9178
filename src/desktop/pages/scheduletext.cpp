#include "desktop/pages/scheduletext.h"

#include "desktop/text/clocktext.h"

#include "kit/schedule/cronschedule.h"

namespace kestrel::ScheduleText {

using namespace Qt::StringLiterals;

namespace {

const QString dot = u" \u00B7 "_s;

// Cron counts Sunday as 0; Qt counts Monday as 1 and Sunday as 7.
QString weekdayName(int cronDay, const QLocale &locale)
{
    return locale.dayName(cronDay == 0 ? 7 : cronDay, QLocale::LongFormat);
}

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

QString count(qint64 n, const char *unit)
{
    return QString::number(n) + u' ' + QLatin1StringView(unit) + (n == 1 ? u""_s : u"s"_s);
}

} // namespace

TaskState taskState(const ScheduledTask &task)
{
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
    const bool everyDay = s.daysOfMonth.values().size() == 31 && s.months.values().size() == 12;
    const QList<int> hours = s.hours.values();
    const QList<int> weekdays = s.daysOfWeek.values();
    if (hours.size() == 24 && everyDay && weekdays.size() == 7)
        return u"Hourly at :"_s + QString::asprintf("%02d", minute);
    if (hours.size() == 1 && everyDay) {
        const QString time = clockText(hours.first(), minute, locale);
        if (weekdays.size() == 7)
            return u"Daily at "_s + time;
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

QString relativeTime(const QDateTime &when, const QDateTime &now)
{
    const qint64 seconds = now.secsTo(when);
    const qint64 span = std::abs(seconds);
    const bool future = seconds > 0;
    if (span < 60)
        return u"now"_s;
    const qint64 days = span / 86400;
    if (days == 1)
        return future ? u"tomorrow"_s : u"yesterday"_s;
    QString amount;
    if (span < 3600)
        amount = count(span / 60, "minute");
    else if (span < 86400)
        amount = count(span / 3600, "hour");
    else if (days < 7)
        amount = count(days, "day");
    else if (days < 30)
        amount = count(days / 7, "week");
    else if (days < 365)
        amount = count(days / 30, "month");
    else
        amount = count(days / 365, "year");
    return future ? u"in "_s + amount : amount + u" ago"_s;
}

QString statusLine(const ScheduledTask &task, const QDateTime &now, const QLocale &locale)
{
    QStringList parts;
    if (task.project && !task.project->isEmpty()) {
        QString project = *task.project;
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
    if (task.lastRun)
        text += u' ' + relativeTime(task.lastRun->toDateTime(), now);
    if ((outcome == u"failed" || outcome == u"missed") && task.lastError)
        text += u": "_s + *task.lastError;
    return text;
}

std::optional<Session> latestSession(const ScheduledTask &task)
{
    if (!task.lastSessionID)
        return std::nullopt;
    Session session;
    session.id = *task.lastSessionID;
    session.title = task.name ? task.name : task.prompt;
    session.directory = task.project;
    return session;
}

} // namespace kestrel::ScheduleText
