#pragma once

#include "desktop/style/designcolors.h"
#include "kit/model/scheduledtask.h"
#include "kit/model/session.h"

#include <QDateTime>
#include <QLocale>

#include <optional>

namespace kestrel {

// How the schedule page words a task: its cadence, state, status and last outcome. Pure; the
// present moment and the locale are passed in.
namespace ScheduleText {

enum class TaskState { active, paused, completed };

// A one-time task that has run is completed, whatever the outcome; else paused only when off.
TaskState taskState(const ScheduledTask &task);
// The name, else the prompt, else "Untitled task" (only absence falls through).
QString displayName(const ScheduledTask &task);
// "Daily at 9:00 AM", "Weekdays at …", "Mondays at …", "Hourly at :05", "Once", or the cron text.
QString cadenceSummary(const ScheduledTask &task, const QLocale &locale = QLocale());
QString clockText(int hour, int minute, const QLocale &locale = QLocale());
AdaptiveColor outcomeColor(const QString &outcome);
// "in 3 hours", "2 minutes ago", "yesterday".
QString relativeTime(const QDateTime &when, const QDateTime &now);
// The first moment after `now` at which relativeTime(when, ·) reads differently.
QDateTime relativeTimeChange(const QDateTime &when, const QDateTime &now);
// Folder · cadence · next run or state.
QString statusLine(const ScheduledTask &task, const QDateTime &now, const QLocale &locale = QLocale());
// "Running now", "Last run failed 2 hours ago: …"; empty without an outcome.
QString outcomeText(const ScheduledTask &task, const QDateTime &now);
// The first moment after `now` at which the task's status or outcome line reads differently
// by the clock alone; none when neither shows a time.
std::optional<QDateTime> timesChange(const ScheduledTask &task, const QDateTime &now);
// The session of the latest run, when the Mac kept one.
std::optional<Session> latestSession(const ScheduledTask &task);

// `text` holds `search` ignoring letter case as `locale` reads it: in Turkish, "İ" is the capital
// of "i" and "I" that of "ı".
bool containsIgnoringCase(const QString &text, const QString &search, const QLocale &locale = QLocale());

} // namespace ScheduleText

} // namespace kestrel
