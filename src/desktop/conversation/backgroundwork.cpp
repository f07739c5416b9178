/*
 * Turns the jobs still running in the background into short texts for display: a run time, a
 * title, a count, a footer and a one-sentence summary. The functions keep no state between calls
 * and work from their arguments and two fixed sentences.
 */
#include "desktop/conversation/backgroundwork.h"

#include <QStringList>

#include <cmath>

namespace kestrel::BackgroundWork {

namespace {

const QString oneJob = QStringLiteral("The agent picks up again when it finishes.");
const QString severalJobs = QStringLiteral("The agent picks up again as each one finishes.");

} // namespace

QString elapsed(Date started, Date now)
{
    const double interval = now.sinceReference - started.sinceReference;
    // Whole seconds, rounded down; a start at or after `now` counts as 0 instead of going
    // negative.
    const qint64 seconds = interval > 0 ? qint64(std::trunc(interval)) : 0;
    if (seconds < 60)
        return QString::number(seconds) + u's';
    if (seconds < 3600)
        return QString::asprintf("%lldm %02llds", seconds / 60, seconds % 60);
    // Seconds are dropped from an hour on: 3725 gives 3725 / 3600 = 1 and 125 / 60 = 2, so "1h
    // 02m".
    return QString::asprintf("%lldh %02lldm", seconds / 3600, (seconds % 3600) / 60);
}

QString title(const BackgroundJob &job)
{
    return job.title.isEmpty() ? QStringLiteral("Command") : job.title;
}

bool isSubagent(const BackgroundJob &job)
{
    return job.kind == u"subagent";
}

std::optional<QString> countText(const QList<BackgroundJob> &jobs)
{
    if (jobs.size() < 2)
        return std::nullopt;
    return QString::number(jobs.size());
}

QString footer(const QList<BackgroundJob> &jobs)
{
    // An empty list gets the plural sentence too.
    return jobs.size() == 1 ? oneJob : severalJobs;
}

QString summary(const QList<BackgroundJob> &jobs)
{
    QStringList titles;
    for (const BackgroundJob &job : jobs)
        titles.append(job.title.isEmpty() ? QStringLiteral("a command") : job.title);
    return QStringLiteral("Running in background: ") + titles.join(QStringLiteral(", ")) + QStringLiteral(". ")
           + oneJob;
}

} // namespace kestrel::BackgroundWork
