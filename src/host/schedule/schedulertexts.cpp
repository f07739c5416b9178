// The words the scheduler gives: its refusals, a run's own failures and what a task's record
// says while it waits.
#include "host/schedule/scheduler.h"

#include <QLocale>

namespace kestrel {

using namespace Qt::Literals::StringLiterals;

QString Scheduler::missingIdText() { return u"A scheduled task needs an id."_s; }
QString Scheduler::idTooLongText()
{
    // The number comes from maxIdLength, so a changed limit shows here without touching the words.
    return u"A scheduled task's id can't be longer than %1 characters."_s.arg(maxIdLength);
}
QString Scheduler::missingTimingText() { return u"A scheduled task needs a repeat schedule or a run date."_s; }
QString Scheduler::runAtOutOfRangeText()
{
    // The years are written out rather than taken from a constant, so a change to the accepted
    // range must be made here too.
    return u"A scheduled task's run date must fall between the years 1970 and 9999."_s;
}
QString Scheduler::unreadableIdText()
{
    return u"A task with this id is on your Mac, but its file can't be read. Delete that task, or mend its file and "
           u"restart Kestrel."_s;
}
QString Scheduler::unreadableName(const QString &name)
{
    // An empty name needs its own wording, since the suffix alone would leave a leading space and
    // no name. "Backup" becomes "Backup (unreadable)".
    return name.isEmpty() ? u"Unreadable task"_s : name + u" (unreadable)"_s;
}
QString Scheduler::unreadableText(const QString &file, const QString &why)
{
    // Both values go in with one arg call, which fills the markers in a single pass. Chained calls
    // would take a "%2" inside the file name for the marker of the reason.
    return u"Kestrel can't read this task's file %1: %2. Mend the file and restart Kestrel, or delete the task."_s.arg(
        file, why);
}
QString Scheduler::unreadableWord() { return u"unreadable"_s; }
QString Scheduler::emptyPromptText() { return u"The scheduled task has no prompt."_s; }
QString Scheduler::missingProjectText() { return u"The scheduled task has no project."_s; }
QString Scheduler::ambiguousTimingText() { return u"A scheduled task needs a repeat schedule or a run date, not both."_s; }
QString Scheduler::notStoredText() { return u"The scheduled tasks couldn't be saved on your Mac."_s; }
QString Scheduler::openCodeDownText() { return u"OpenCode wasn't running on your Mac."_s; }
QString Scheduler::neverCompletedText() { return u"The scheduled run never completed."_s; }
QString Scheduler::interruptedText() { return u"Kestrel quit before the run finished."_s; }
QString Scheduler::previousRunText() { return u"The previous run was still going."_s; }
QString Scheduler::deletedText() { return u"The scheduled task was deleted before its next try."_s; }
QString Scheduler::pausedText() { return u"The scheduled task was paused before its next try."_s; }
QString Scheduler::changedText() { return u"The scheduled task was changed before its next try."_s; }
QString Scheduler::promptTooLongText(qsizetype length)
{
    // A fixed English locale groups the digits alike whatever the system's language, so 20000
    // reads "20,000" within the English sentence.
    const QLocale english(QLocale::English);
    return u"The scheduled task's prompt is too long: %1 characters, at most %2."_s.arg(
        english.toString(qint64(length)), english.toString(qint64(maxPromptLength)));
}
QString Scheduler::tooManyText()
{
    return u"This Mac already keeps %1 scheduled tasks, the most it takes. Delete one before adding another."_s.arg(
        QLocale(QLocale::English).toString(maxTasks));
}
QString Scheduler::tooLargeText(qsizetype bytes)
{
    const QLocale english(QLocale::English);
    // The size is rounded up and the limit down: 1025 bytes give (1025 + 1023) / 1024 = 2 KB. A
    // task one byte past a limit of whole kilobytes thus shows one KB more than the limit, not the
    // same figure.
    return u"The scheduled task is too large to keep: %1 KB, at most %2 KB."_s.arg(
        english.toString(qint64((bytes + 1023) / 1024)), english.toString(qint64(maxTaskBytes / 1024)));
}
QString Scheduler::unavailableText() { return u"The Mac wasn't available at the scheduled time."_s; }
QString Scheduler::runningWord() { return u"running"_s; }
QString Scheduler::queuedWord() { return u"queued"_s; }
QString Scheduler::queuedText()
{
    return u"Waiting for its turn: at most %1 scheduled runs go at once."_s.arg(maxRunsAtOnce);
}
QString Scheduler::waitedTooLongText()
{
    // The hour is part of the words, so a change to the longest wait has to be repeated here.
    return u"The run waited more than an hour for its turn behind other scheduled runs."_s;
}
// Kept apart from pausedText, which speaks of a pause between tries; here the run was still
// queued.
QString Scheduler::pausedWhileQueuedText() { return u"The scheduled task was paused before its turn came."_s; }
QString Scheduler::quitWhileQueuedText() { return u"Kestrel quit while the run waited for its turn."_s; }

} // namespace kestrel
