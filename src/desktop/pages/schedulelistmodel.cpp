/*
 * Filters and searches the tasks of a ScheduleStore, turns them into display rows and sends run,
 * save and delete requests back. Each change of the store is passed on and also updates two waits:
 * planTimes for the moment a shown time goes out of date, followRuns for asking again while a task
 * runs. The open editor and the pending deletion are plain state that a view reads after changed.
 * The task list is not edited here; a request goes out and the result shows when the store reports
 * it.
 */
#include "desktop/pages/schedulelistmodel.h"

#include "kit/core/ownedsleep.h"

#include <QTimeZone>

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;
using ScheduleText::TaskState;

QString ScheduleListModel::filterLabel(Filter filter)
{
    switch (filter) {
    case Filter::all: return u"All"_s;
    case Filter::active: return u"Active"_s;
    case Filter::paused: return u"Paused"_s;
    case Filter::completed: return u"Completed"_s;
    }
    return {};
}

ScheduledTask ScheduleListModel::Suggestion::templateTask() const
{
    ScheduledTask task;
    // The suggestion's own ID, such as "suggest-triage", only tells editor targets apart; the
    // editor's record gives a new task an ID of its own.
    task.id = id;
    task.name = name;
    task.prompt = prompt;
    task.cron = cron;
    return task;
}

const QList<ScheduleListModel::Suggestion> &ScheduleListModel::suggestions()
{
    // Built at the first call and shared afterwards. Each cron text fits an editor preset: "0 16 *
    // * 5" opens as Weekly on Friday at 16:00, the other two as Weekdays.
    static const QList<Suggestion> list{
        {u"suggest-triage"_s, u"sun.max"_s, DesignColors::accent, u"Morning triage"_s, u"0 9 * * 1-5"_s,
         u"Start each weekday knowing what needs attention in this repo"_s,
         u"Review the open issues and pull requests in this repository. Summarise what needs attention today, flag "
         u"anything blocked or stale, and draft replies where you can."_s},
        {u"suggest-weekly"_s, u"doc.text"_s, DesignColors::success, u"Weekly review"_s, u"0 16 * * 5"_s,
         u"Turn the week's commits into a concise status update every Friday"_s,
         u"Summarise this week's commits and open work into a short status update: what shipped, what is in "
         u"progress, and what is at risk."_s},
        {u"suggest-health"_s, u"checkmark.shield"_s, DesignColors::warning, u"Test health monitor"_s, u"0 7 * * 1-5"_s,
         u"Run the test suite each weekday morning and investigate anything that fails"_s,
         u"Run the full test suite. If anything fails, investigate the cause and propose a fix, but do not push."_s},
    };
    return list;
}

QString ScheduleListModel::EditorTarget::id() const
{
    // The prefix keeps the kinds apart: "edit:" with the task's ID, "new:suggest-triage" for a
    // suggestion, a bare "new:" for a blank task.
    if (existing)
        return u"edit:"_s + existing->id;
    return u"new:"_s + (templateTask ? templateTask->id : QString());
}

ScheduleListModel::ScheduleListModel(ScheduleStore &store, Options options, QObject *parent)
    : QObject(parent), m_store(&store), m_options(std::move(options))
{
    connect(&store, &ScheduleStore::changed, this, &ScheduleListModel::changed);
    connect(&store, &ScheduleStore::changed, this, &ScheduleListModel::followRuns);
    connect(&store, &ScheduleStore::changed, this, &ScheduleListModel::planTimes);
    // Covers tasks the store already holds, for which no changed signal may come.
    planTimes();
}

void ScheduleListModel::planTimes()
{
    // The clock is read once, so all tasks are measured against the same moment, and the earliest
    // change among them wins.
    const QDateTime at = now();
    std::optional<QDateTime> due;
    if (m_store) {
        for (const ScheduledTask &task : m_store->tasks()) {
            const std::optional<QDateTime> change = ScheduleText::timesChange(task, at);
            if (change && (!due || *change < *due))
                due = change;
        }
    }
    if (due == m_timesDue)
        return; // the wait for it runs already
    m_timesDue = due;
    // A started timer is not cancelled; its number makes it void. If wait 4 is pending and an
    // earlier time starts wait 5, number 4 fires, finds 5 and does nothing. The count also rises
    // when no time is due, which voids the last wait.
    const quint64 wait = ++m_timesWait;
    if (!due)
        return;
    // A time already past still waits 1 ms instead of a negative delay. A far one is cut to
    // longestTimesWait and reached in stages.
    const std::chrono::milliseconds delay{std::clamp<qint64>(at.msecsTo(*due), 1, longestTimesWait.count())};
    timers().after(delay, this, [this, wait] {
        if (wait == m_timesWait)
            timesDue();
    });
}

void ScheduleListModel::timesDue()
{
    // False when the wait was a cut one: then nothing on screen has changed and only the next
    // stage is planned.
    const bool reached = m_timesDue && now() >= *m_timesDue;
    // Cleared before planTimes, which would otherwise find the same time still noted and start no
    // wait.
    m_timesDue.reset();
    if (reached)
        Q_EMIT timesChanged();
    planTimes();
}

bool ScheduleListModel::waitsForARun() const
{
    // A request in flight brings its own answer; after a failure the error line stays until the
    // user asks again.
    if (!m_store || m_store->loading() || m_store->error())
        return false;
    const auto running = [](const ScheduledTask &task) { return task.lastOutcome == u"running"_s; };
    return std::any_of(m_store->tasks().begin(), m_store->tasks().end(), running);
}

void ScheduleListModel::followRuns()
{
    // The store may signal many times during one wait; the flag keeps that to a single follow-up.
    if (m_followUpWaits || !waitsForARun())
        return;
    m_followUpWaits = true;
    askAgainAfter(this, runningFollowUp);
}

// Static and given a QPointer, as the model may be gone when the sleep ends.
QCoro::Task<> ScheduleListModel::askAgainAfter(QPointer<ScheduleListModel> self, std::chrono::milliseconds wait)
{
    co_await ownedSleep(self->timers(), self, wait);
    if (!self)
        co_return;
    // Cleared before the refresh, so the store's answer can start the next wait. This repeats
    // until no task is running or a request fails.
    self->m_followUpWaits = false;
    // Asked again after the wait, since the run may have ended or another request may have started
    // meanwhile.
    if (self->waitsForARun())
        self->refresh();
}

// Time texts, waits and the chip animation all read this one clock, so an injected one drives them
// together.
QDateTime ScheduleListModel::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentDateTimeUtc();
}

void ScheduleListModel::setSearch(const QString &search)
{
    if (search == m_search)
        return;
    m_search = search;
    Q_EMIT changed();
}

void ScheduleListModel::setFilter(Filter filter)
{
    if (filter == m_filter)
        return;
    // Kept before it is overwritten: chipSelected fades this filter out while the new one fades
    // in.
    m_leftFilter = m_filter;
    m_filter = filter;
    // Back to 0 first, so each switch runs the full way from 0 to 1 even if the last one was still
    // moving.
    m_chipShift.jump(0);
    m_chipShift.setTarget(1, seconds());
    Q_EMIT changed();
}

double ScheduleListModel::seconds() const
{
    return double(now().toMSecsSinceEpoch()) / 1000.0;
}

double ScheduleListModel::chipSelected(Filter filter) const
{
    // With the shift at 0.3 the new chip is 0.3 selected, the one just left 0.7 and the others 0.
    const double shift = m_chipShift.value(seconds());
    if (filter == m_filter)
        return shift;
    return filter == m_leftFilter ? 1 - shift : 0;
}

bool ScheduleListModel::chipsMoving() const
{
    return m_chipShift.running(seconds());
}

QList<ScheduledTask> ScheduleListModel::visibleTasks() const
{
    QList<ScheduledTask> visible;
    if (!m_store)
        return visible;
    const auto passes = [this](const ScheduledTask &task) {
        switch (m_filter) {
        case Filter::all: return true;
        case Filter::active: return ScheduleText::taskState(task) == TaskState::active;
        case Filter::paused: return ScheduleText::taskState(task) == TaskState::paused;
        case Filter::completed: return ScheduleText::taskState(task) == TaskState::completed;
        }
        return false;
    };
    // The search is used as typed: a single space finds the texts that hold one.
    const auto matches = [this](const ScheduledTask &task) {
        if (m_search.isEmpty())
            return true;
        // One hit in name, prompt or project is enough; a field that is not set is skipped.
        for (const auto *text : {&task.name, &task.prompt, &task.project}) {
            if (*text && ScheduleText::containsIgnoringCase(**text, m_search, m_options.locale))
                return true;
        }
        return false;
    };
    for (const ScheduledTask &task : m_store->tasks()) {
        if (passes(task) && matches(task))
            visible.append(task);
    }
    return visible;
}

QString ScheduleListModel::cadence(const ScheduledTask &task) const
{
    return ScheduleText::cadenceSummary(task, m_options.locale);
}

QList<ScheduleListModel::Row> ScheduleListModel::rows() const
{
    // Read once, so the relative times of all rows agree with each other.
    const QDateTime at = now();
    QList<Row> rows;
    for (const ScheduledTask &task : visibleTasks()) {
        const TaskState state = ScheduleText::taskState(task);
        Row row;
        row.task = task;
        row.name = ScheduleText::displayName(task);
        row.muted = state == TaskState::paused;
        row.statusLine = ScheduleText::statusLine(task, at, m_options.locale);
        row.outcomeText = ScheduleText::outcomeText(task, at);
        row.outcomeFailed = task.lastOutcome == u"failed"_s;
        if (task.lastOutcome)
            row.dot = ScheduleText::outcomeColor(*task.lastOutcome);
        row.hasLatestRun = ScheduleText::latestSession(task).has_value();
        // A completed task gets no switch. The tip names what a press would do, so an enabled task
        // reads "Pause".
        row.showsSwitch = state != TaskState::completed;
        row.switchOn = task.isEnabled();
        row.switchTip = task.isEnabled() ? u"Pause"_s : u"Resume"_s;
        rows.append(std::move(row));
    }
    return rows;
}

QString ScheduleListModel::emptyText() const
{
    // The search is named first, even when a filter is set as well.
    if (!m_search.isEmpty())
        return u"No scheduled tasks match \""_s + m_search + u"\"."_s;
    switch (m_filter) {
    case Filter::all: return u"Nothing scheduled yet. Start from a suggestion below, or add a task of your own."_s;
    case Filter::active: return u"No active tasks."_s;
    case Filter::paused: return u"No paused tasks."_s;
    case Filter::completed: return u"No completed tasks. One-time tasks land here after they run."_s;
    }
    return {};
}

ScheduleListModel::Placeholder ScheduleListModel::placeholder() const
{
    if (!m_store || !visibleTasks().isEmpty())
        return Placeholder::none;
    // Progress is for a store without tasks. If tasks are there but filter or search hides them
    // all, a reload shows the empty text.
    if (m_store->loading() && m_store->tasks().isEmpty())
        return Placeholder::progress;
    // After a failure errorLine has the word; the empty text would claim that there are no tasks.
    return m_store->error() ? Placeholder::none : Placeholder::empty;
}

std::optional<QString> ScheduleListModel::errorLine() const { return m_store ? m_store->error() : std::nullopt; }

std::optional<QString> ScheduleListModel::timeZoneNote() const
{
    if (!m_store || !m_store->timeZone())
        return std::nullopt;
    const QByteArray id = m_store->timeZone()->toUtf8();
    // With an unknown zone no note is shown, just as the editor then falls back to the local
    // clock.
    if (!QTimeZone::isTimeZoneIdAvailable(id))
        return std::nullopt;
    const QByteArray local = m_options.localZone.isEmpty() ? QTimeZone::systemTimeZoneId() : m_options.localZone;
    if (id == local)
        return std::nullopt;
    return u"Times are your Mac's local time ("_s + *m_store->timeZone() + u")."_s;
}

// Suggestions belong to the full list; a search or another filter hides them.
bool ScheduleListModel::showsSuggestions() const { return m_search.isEmpty() && m_filter == Filter::all; }

// Returns a copy, which setEnabled can change without touching the store's list.
std::optional<ScheduledTask> ScheduleListModel::task(const QString &id) const
{
    if (!m_store)
        return std::nullopt;
    for (const ScheduledTask &task : m_store->tasks()) {
        if (task.id == id)
            return task;
    }
    return std::nullopt;
}

void ScheduleListModel::appeared()
{
    if (m_store)
        m_store->load();
    // Back on the page with a list that still shows a run: its end may have come meanwhile.
    followRuns();
}

void ScheduleListModel::refresh()
{
    // The answer is not awaited here; it comes back through the store's changed signal.
    if (m_store)
        m_store->send(Wire::Request(Wire::RequestKind::scheduleList));
}

void ScheduleListModel::open(const QString &id)
{
    const auto found = task(id);
    if (!found)
        return;
    // The latest session is opened if there is one and the owner passed a handler; otherwise the
    // editor opens.
    if (const auto session = ScheduleText::latestSession(*found); session && m_options.openSession)
        m_options.openSession(*session);
    else
        edit(id);
}

void ScheduleListModel::runNow(const QString &id)
{
    if (!m_store)
        return;
    Wire::Request request(Wire::RequestKind::scheduleRun);
    request.taskID = id;
    m_store->send(std::move(request));
}

void ScheduleListModel::setEnabled(const QString &id, bool enabled)
{
    auto found = task(id);
    if (!found || !m_store)
        return;
    // The request carries the whole task with this one field changed. The switch shows the new
    // state only once the store reports it.
    found->enabled = enabled;
    Wire::Request request(Wire::RequestKind::scheduleSave);
    request.task = std::move(*found);
    m_store->send(std::move(request));
}

void ScheduleListModel::newTask()
{
    // An empty target means a blank new task, while an unset m_editor means that no editor is
    // open.
    m_editor = EditorTarget{};
    Q_EMIT changed();
}

void ScheduleListModel::edit(const QString &id)
{
    if (auto found = task(id)) {
        // The target holds its own copy, so a list that refreshes meanwhile does not change it. An
        // unknown ID opens nothing.
        m_editor = EditorTarget{std::move(found), std::nullopt};
        Q_EMIT changed();
    }
}

void ScheduleListModel::useSuggestion(const QString &id)
{
    for (const Suggestion &suggestion : suggestions()) {
        if (suggestion.id == id) {
            // Existing stays unset, so saving creates a new task from the template.
            m_editor = EditorTarget{std::nullopt, suggestion.templateTask()};
            Q_EMIT changed();
            return;
        }
    }
}

void ScheduleListModel::closeEditor()
{
    if (!m_editor)
        return;
    m_editor.reset();
    Q_EMIT changed();
}

void ScheduleListModel::askToDelete(const QString &id)
{
    if (auto found = task(id)) {
        // The whole task is kept, so the question can still name it if the list drops it before
        // the user answers.
        m_pendingDelete = std::move(found);
        Q_EMIT changed();
    }
}

QString ScheduleListModel::deleteTitle() const
{
    return m_pendingDelete ? u"Delete \""_s + ScheduleText::displayName(*m_pendingDelete) + u"\"?"_s : QString();
}

void ScheduleListModel::confirmDelete()
{
    if (!m_pendingDelete)
        return;
    // Built before the reset, which discards the ID it needs. Since the pending task is cleared
    // before sending, a second confirm does nothing.
    Wire::Request request(Wire::RequestKind::scheduleDelete);
    request.taskID = m_pendingDelete->id;
    m_pendingDelete.reset();
    Q_EMIT changed();
    if (m_store)
        m_store->send(std::move(request));
}

void ScheduleListModel::dismissDelete()
{
    if (!m_pendingDelete)
        return;
    m_pendingDelete.reset();
    Q_EMIT changed();
}

} // namespace kestrel
