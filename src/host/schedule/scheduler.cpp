#include "host/schedule/scheduler.h"

#include "host/schedule/wakewatch.h"
#include "host/turns/liveturns.h"
#include "kit/core/json.h"
#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/pairing/attention.h"
#include "kit/schedule/cronschedule.h"
#include "kit/schedule/retrypolicy.h"

#include <QJsonDocument>
#include <QPointer>
#include <QUuid>

#include <cmath>

namespace kestrel {

using namespace Qt::Literals::StringLiterals;

const QString Scheduler::storageKey = u"scheduledTasks"_s;
const QString Scheduler::unreadableKey = u"scheduledTasks.unreadable"_s;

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
QString Scheduler::unavailableText() { return u"The Mac wasn't available at the scheduled time."_s; }

Scheduler::Scheduler(TurnBackendProvider backends, Options options, QObject *parent)
    : QObject(parent),
      m_backends(std::move(backends)),
      m_settings(options.settings ? *options.settings : Settings::shared()),
      m_turns(options.turns ? *options.turns : LiveTurns::shared()),
      m_clock(options.clock ? *options.clock : Timers::system()),
      m_attention(options.attention ? *options.attention : Attention::shared()),
      m_wake(options.wake ? options.wake : new WakeWatch(Timers::system(), WakeWatch::systemClocks(), this)),
      m_zone(std::move(options.zone))
{
    load();
}

Scheduler::~Scheduler()
{
    if (m_loop)
        m_loop->cancel();
}

Date Scheduler::now() const
{
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.wallNow().time_since_epoch());
    return Date::fromUnixMilliseconds(double(since.count()));
}

QTimeZone Scheduler::zone() const { return m_zone ? m_zone() : QTimeZone::systemTimeZone(); }

QString Scheduler::timeZoneId() const { return QString::fromUtf8(zone().id()); }

int Scheduler::indexOf(const QString &id) const
{
    for (int i = 0; i < m_tasks.size(); ++i) {
        if (m_tasks[i].id == id)
            return i;
    }
    return -1;
}

std::optional<Date> Scheduler::nextFire(const ScheduledTask &task, Date now) const
{
    if (!task.isEnabled())
        return std::nullopt;
    if (task.cron) {
        if (auto schedule = CronSchedule::parse(*task.cron)) {
            const auto next = schedule->next(now.toDateTime(), zone());
            return next ? std::optional(Date::fromDateTime(*next)) : std::nullopt;
        }
    }
    return task.runAt;
}

void Scheduler::load()
{
    const auto data = m_settings.data(storageKey);
    if (!data)
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*data, &error);
    if (!document.isArray()) {
        // Not ours to throw away: kept aside for the user, and the list starts empty.
        qCWarning(lcScheduler, "stored scheduled tasks don't read; kept aside under %s", qPrintable(unreadableKey));
        m_settings.setData(unreadableKey, *data);
        m_settings.sync();
        return;
    }
    bool interrupted = false;
    for (const QJsonValue &entry : document.array()) {
        auto task = entry.isObject() ? json::fromObject<ScheduledTask>(entry.toObject())
                                     : Result<ScheduledTask>(makeError(u"not an object"_s));
        if (!task) {
            qCWarning(lcScheduler, "a stored scheduled task doesn't read; it is kept as it is");
            m_unreadable.append(entry);
            continue;
        }
        // Nothing runs before this object exists: a run still marked as going was cut short.
        if (task->lastOutcome == u"running") {
            task->lastOutcome = u"failed"_s;
            task->lastError = interruptedText();
            interrupted = true;
        }
        m_tasks.append(*task);
    }
    if (interrupted && !persist())
        qCWarning(lcScheduler, "the interrupted runs could not be recorded");
}

Status<> Scheduler::persist()
{
    // Entries that did not read go back as they came, after the tasks.
    QByteArrayList entries;
    for (const ScheduledTask &task : std::as_const(m_tasks)) {
        auto bytes = json::encode(task);
        if (!bytes) {
            Q_EMIT changed();
            qCWarning(lcScheduler, "a scheduled task could not be encoded: %s", qPrintable(bytes.error().message));
            return makeError(notStoredText());
        }
        entries.append(*bytes);
    }
    for (const QJsonValue &entry : std::as_const(m_unreadable))
        entries.append(QJsonDocument(QJsonArray{entry}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
    m_settings.setData(storageKey, '[' + entries.join(',') + ']');
    const bool stored = m_settings.sync();
    Q_EMIT changed();
    if (!stored) {
        qCWarning(lcScheduler, "the scheduled tasks could not be written to %s", qPrintable(m_settings.filePath()));
        return makeError(notStoredText());
    }
    return Ok{};
}

void Scheduler::restore(const QList<ScheduledTask> &before)
{
    // The store keeps what it holds in memory even when its file was not written.
    m_tasks = before;
    if (!persist())
        qCWarning(lcScheduler, "the previous scheduled tasks could not be put back either");
}

Result<QList<ScheduledTask>> Scheduler::save(ScheduledTask task)
{
    if (!task.prompt || task.prompt->trimmed().isEmpty())
        return makeError(emptyPromptText());
    if (!task.project || task.project->isEmpty())
        return makeError(missingProjectText());
    if (task.cron.has_value() == task.runAt.has_value())
        return makeError(ambiguousTimingText());
    if (task.cron) {
        if (auto schedule = CronSchedule::parse(*task.cron); !schedule)
            return makeError(schedule.error().description());
    }

    const Date at = now();
    const QList<ScheduledTask> before = m_tasks;
    task.nextFire = nextFire(task, at);
    if (const int index = indexOf(task.id); index >= 0) {
        // The run record belongs to the scheduler, whatever the client sent.
        const ScheduledTask &existing = m_tasks[index];
        // A retry repeats the prompt in the session of the tries before it: once the prompt,
        // its folder or its model changed, neither the old prompt nor the new one belongs there.
        // A rename or a new schedule leaves it be.
        if (existing.isEnabled() && !task.isEnabled())
            stopRun(task.id, pausedText());
        else if (existing.project != task.project || existing.prompt != task.prompt
                 || existing.providerID != task.providerID || existing.modelID != task.modelID
                 || existing.agent != task.agent)
            stopRun(task.id, changedText());
        task.created = existing.created;
        task.lastRun = existing.lastRun;
        task.lastOutcome = existing.lastOutcome;
        task.lastError = existing.lastError;
        task.lastSessionID = existing.lastSessionID;
        task.lastTurnID = existing.lastTurnID;
        m_tasks[index] = std::move(task);
    } else {
        task.created = at;
        m_tasks.append(std::move(task));
    }
    if (auto stored = persist(); !stored) {
        restore(before);
        return stored.error();
    }
    startLoop();
    return m_tasks;
}

Result<QList<ScheduledTask>> Scheduler::deleteTask(const QString &id)
{
    const QList<ScheduledTask> before = m_tasks;
    m_tasks.removeIf([&](const ScheduledTask &task) { return task.id == id; });
    if (m_tasks.size() != before.size())
        stopRun(id, deletedText());
    if (auto stored = persist(); !stored) {
        restore(before);
        return stored.error();
    }
    startLoop();
    return m_tasks;
}

QList<ScheduledTask> Scheduler::runNow(const QString &id)
{
    const int index = indexOf(id);
    if (index >= 0 && !m_flights.contains(id))
        fire(m_tasks[index], false);
    return m_tasks;
}

void Scheduler::start()
{
    dueCheck();
    startLoop();
    if (!std::exchange(m_followsWakes, true)) {
        connect(m_wake, &WakeWatch::woke, this, &Scheduler::tick);
        m_wake->start();
    }
}

void Scheduler::tick()
{
    dueCheck();
    startLoop();
}

RetryPolicy::Disposition Scheduler::judge(Date due, Date now)
{
    // The clock is read in whole milliseconds, and a sleep may end a hair before the wall clock
    // agrees: a due time less than one reading ahead has come.
    const double ahead = due.sinceReference - now.sinceReference;
    if (ahead > 0 && ahead < std::chrono::duration<double>(clockResolution).count())
        return RetryPolicy::Disposition::runLate;
    return RetryPolicy::disposition(due, now, grace);
}

void Scheduler::dueCheck()
{
    const QList<ScheduledTask> snapshot = m_tasks;
    for (const ScheduledTask &task : snapshot) {
        if (!task.isEnabled() || !task.nextFire)
            continue;
        // Handling a task takes time (a store written, a record published): each is judged
        // against the clock as it is when its turn comes.
        switch (judge(*task.nextFire, now())) {
        case RetryPolicy::Disposition::notDue:
            break;
        case RetryPolicy::Disposition::runLate:
            if (m_flights.contains(task.id))
                markMissed(task.id, previousRunText());
            else if (const int index = indexOf(task.id); index >= 0)
                fire(m_tasks[index], true);
            break;
        case RetryPolicy::Disposition::missed:
            markMissed(task.id, unavailableText());
            break;
        }
    }
}

void Scheduler::startLoop()
{
    if (m_loop)
        m_loop->cancel();
    m_loop = Cancellation::make();
    loop(m_loop);
}

QCoro::Task<> Scheduler::loop(CancelToken cancel)
{
    QPointer<Scheduler> self(this);
    while (self && !cancel->isCancelled()) {
        const Date at = self->now();
        std::optional<double> earliest;
        // A task that fell due while the last check handled others counts too: it waits the
        // shortest sleep, not the idle minute.
        for (const ScheduledTask &task : std::as_const(self->m_tasks)) {
            if (task.isEnabled() && task.nextFire)
                earliest = std::min(earliest.value_or(task.nextFire->sinceReference), task.nextFire->sinceReference);
        }
        std::chrono::milliseconds wait = idleWait;
        if (earliest) {
            // Rounded up to the millisecond: a wake cut short of the due time would find the
            // task not yet due and sleep the shortest wait past it. (Counted in microseconds
            // first, so that the double's last bits do not add a millisecond to a whole one.)
            const auto ahead = std::chrono::microseconds(std::llround((*earliest - at.sinceReference) * 1e6));
            const auto until = std::chrono::ceil<std::chrono::milliseconds>(ahead);
            wait = std::min<std::chrono::milliseconds>(until, idleWait);
        }
        wait = std::max<std::chrono::milliseconds>(wait, shortestWait);
        Timers &clock = self->m_clock;
        co_await clock.sleep(wait, cancel);
        if (!self || cancel->isCancelled())
            co_return;
        self->dueCheck();
    }
}

void Scheduler::fire(const ScheduledTask &fired, bool advanceIt)
{
    const int index = indexOf(fired.id);
    if (index < 0)
        return;
    const ScheduledTask task = m_tasks[index];
    const QString turn = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    auto stop = std::make_shared<Stop>();
    m_flights.insert(task.id, stop);

    ScheduledTask &entry = m_tasks[index];
    const Date at = now();
    entry.lastRun = at;
    entry.lastOutcome = u"running"_s;
    entry.lastError.reset();
    entry.lastSessionID.reset();
    entry.lastTurnID = turn;
    if (advanceIt)
        advance(index, at);
    if (!persist())
        qCWarning(lcScheduler, "the start of a run could not be stored");
    qCInfo(lcScheduler, "firing scheduled task %s", qPrintable(task.id));

    Wire::Request request(Wire::RequestKind::prompt);
    request.turn = turn;
    request.project = task.project;
    request.text = task.prompt;
    request.providerID = task.providerID;
    request.modelID = task.modelID;
    request.agent = task.agent;

    QPointer<Scheduler> self(this);
    m_turns.start(turn, task.project, nullptr,
                  [request, backends = m_backends, self, id = task.id, turn, clock = &m_clock, stop](TurnEmit emit) {
                      return [](Wire::Request request, TurnBackendProvider backends, QPointer<Scheduler> self,
                                QString id, QString turn, Timers *clock, std::shared_ptr<Stop> stop,
                                TurnEmit emit) -> QCoro::Task<> {
                          const RunOutcome outcome = co_await attempt(std::move(request), std::move(backends),
                                                                      std::move(emit), *clock, {}, stop);
                          if (self)
                              self->recordOutcome(id, turn, outcome);
                      }(request, backends, self, id, turn, clock, stop, std::move(emit));
                  });
}

void Scheduler::advance(int index, Date at)
{
    ScheduledTask &task = m_tasks[index];
    if (task.cron) {
        task.nextFire = nextFire(task, at);
        return;
    }
    task.enabled = false;
    task.nextFire.reset();
}

void Scheduler::markMissed(const QString &id, const QString &reason)
{
    const int index = indexOf(id);
    if (index < 0)
        return;
    ScheduledTask &task = m_tasks[index];
    task.lastOutcome = u"missed"_s;
    task.lastError = reason;
    advance(index, now());
    const auto project = m_tasks[index].project;
    if (!persist())
        qCWarning(lcScheduler, "a missed run could not be stored");
    qCInfo(lcScheduler, "schedule missed: %s", qPrintable(reason));
    m_attention.publish(u"missed"_s, std::nullopt, project, std::nullopt);
}

void Scheduler::stopRun(const QString &id, const QString &reason)
{
    const auto flight = m_flights.value(id);
    if (!flight || flight->requested())
        return;
    qCInfo(lcScheduler, "scheduled task %s: no further tries (%s)", qPrintable(id), qPrintable(reason));
    flight->reason = reason;
    flight->token->cancel();
}

void Scheduler::recordOutcome(const QString &id, const QString &turn, const RunOutcome &outcome)
{
    m_flights.remove(id);
    const int index = indexOf(id);
    if (index < 0)
        return;
    ScheduledTask &task = m_tasks[index];
    if (task.lastTurnID != turn)
        return;
    const QString word = outcome.succeeded ? u"succeeded"_s : u"failed"_s;
    task.lastOutcome = word;
    task.lastError = outcome.error;
    task.lastSessionID = outcome.sessionID;
    if (!persist())
        qCWarning(lcScheduler, "a run's outcome could not be stored");
    qCInfo(lcScheduler, "scheduled task %s %s", qPrintable(id), qPrintable(word));
}

} // namespace kestrel
