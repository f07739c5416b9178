#include "host/schedule/scheduler.h"

#include "host/schedule/wakewatch.h"
#include "host/turns/liveturns.h"
#include "host/turns/turnrunner.h"
#include "kit/core/json.h"
#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/model/project.h"
#include "kit/pairing/attention.h"
#include "kit/schedule/cronschedule.h"
#include "kit/schedule/retrypolicy.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QPointer>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace kestrel {

using namespace Qt::Literals::StringLiterals;

const QString Scheduler::storageKey = u"scheduledTasks"_s;
const QString Scheduler::unreadableKey = u"scheduledTasks.unreadable"_s;

Scheduler::Scheduler(TurnBackendProvider backends, Options options, QObject *parent)
    : QObject(parent),
      m_backends(std::move(backends)),
      m_settings(options.settings ? *options.settings : Settings::shared()),
      m_turns(options.turns ? *options.turns : LiveTurns::shared()),
      m_clock(options.clock ? *options.clock : Timers::system()),
      m_attention(options.attention ? *options.attention : Attention::shared()),
      m_wake(options.wake ? options.wake : new WakeWatch(Timers::system(), WakeWatch::systemClocks(), this)),
      m_zone(std::move(options.zone)),
      m_store(options.folder.isEmpty() ? TaskStore::folderBeside(m_settings.filePath()) : options.folder)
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
    if (!task.isEnabled() || (!task.cron && task.fired.value_or(false)))
        return std::nullopt;
    if (task.cron) {
        if (auto schedule = CronSchedule::parse(*task.cron)) {
            const auto next = schedule->next(now.toDateTime(), zone());
            return next ? std::optional(Date::fromDateTime(*next)) : std::nullopt;
        }
    }
    return task.runAt;
}

QList<TaskStore::Entry> Scheduler::readStored()
{
    QList<TaskStore::Entry> entries = m_store.read();
    m_nextKey = m_store.nextKey();
    // Earlier versions kept the whole list in the settings, rewritten with every change. It
    // moves into the store once, after what the store holds, and leaves the settings when all of
    // it is there. A task the store already holds (a move cut short, settings that could not be
    // cleared) is not moved twice; any other entry goes along, one that does not read too, to be
    // kept there.
    const auto data = m_settings.data(storageKey);
    if (!data)
        return entries;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*data, &error);
    if (!document.isArray()) {
        // Not ours to throw away: kept aside for the user.
        qCWarning(lcScheduler, "stored scheduled tasks don't read; kept aside under %s", qPrintable(unreadableKey));
        m_settings.setData(unreadableKey, *data);
        m_settings.remove(storageKey);
        m_settings.sync();
        return entries;
    }
    // A task by its id, an entry without one by its bytes.
    const auto identity = [](const QJsonValue &value, const QByteArray &bytes) -> QByteArray {
        const QJsonValue id = value.toObject().value(u"id"_s);
        return id.isString() ? QByteArray('i' + id.toString().toUtf8()) : QByteArray('b' + bytes);
    };
    QSet<QByteArray> held;
    for (const TaskStore::Entry &entry : std::as_const(entries))
        held.insert(identity(QJsonDocument::fromJson('[' + entry.bytes + ']').array().at(0), entry.bytes));
    bool moved = true;
    const QJsonArray array = document.array();
    for (const QJsonValue &value : array) {
        const QByteArray bytes = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1);
        if (held.contains(identity(value, bytes)))
            continue;
        const qint64 key = m_nextKey++;
        entries.append({key, bytes});
        if (!moved)
            continue;
        if (auto written = m_store.write(key, bytes); !written) {
            // Kept in the settings, and in memory: the next change of each task writes it.
            qCWarning(lcScheduler, "the scheduled tasks could not be moved to %s: %s", qPrintable(m_store.folder()),
                      qPrintable(written.error().message));
            moved = false;
        }
    }
    if (moved) {
        m_settings.remove(storageKey);
        m_settings.sync();
        qCInfo(lcScheduler, "the scheduled tasks moved to %s", qPrintable(m_store.folder()));
    }
    return entries;
}

void Scheduler::load()
{
    const QList<TaskStore::Entry> entries = readStored();
    QList<int> rewritten;
    const Date at = now();
    for (const TaskStore::Entry &entry : entries) {
        const QJsonDocument document = QJsonDocument::fromJson(entry.bytes);
        auto task = !entry.problem.isEmpty() ? Result<ScheduledTask>(makeError(entry.problem))
                    : document.isObject()    ? json::fromObject<ScheduledTask>(document.object())
                                             : Result<ScheduledTask>(makeError(u"it holds no JSON object"_s));
        if (!task) {
            qCWarning(lcScheduler, "stored scheduled task %lld doesn't read; it is kept as it is and listed as unreadable",
                      entry.key);
            m_unreadable.insert(entry.key);
            m_tasks.append(unreadableTask(entry.key, document, task.error().message));
            m_keys.append(entry.key);
            continue;
        }
        // Nothing runs or waits before this object exists: a run still marked as going was cut
        // short, and one still waiting its turn never came to run.
        bool changed = true;
        if (task->lastOutcome == runningWord()) {
            task->lastOutcome = u"failed"_s;
            task->lastError = interruptedText();
        } else if (task->lastOutcome == queuedWord()) {
            task->lastOutcome = u"missed"_s;
            task->lastError = quitWhileQueuedText();
        } else {
            changed = false;
        }
        // A task moved from an earlier version, or written by hand, may carry no next run:
        // without one it would never come due.
        if (!task->nextFire) {
            task->nextFire = nextFire(*task, at);
            changed = changed || task->nextFire;
        }
        if (changed)
            rewritten.append(int(m_tasks.size()));
        m_tasks.append(*task);
        m_keys.append(entry.key);
    }
    for (const int index : std::as_const(rewritten))
        storeLater(index);
}

ScheduledTask Scheduler::unreadableTask(qint64 key, const QJsonDocument &document, const QString &why) const
{
    // What the file still tells is kept: its id, so that no other task takes it, and its name.
    const QJsonObject object = document.object();
    const auto text = [&](const QString &key) {
        const QJsonValue value = object.value(key);
        return value.isString() && !value.toString().isEmpty() ? std::optional(value.toString()) : std::nullopt;
    };
    ScheduledTask task;
    task.id = text(u"id"_s).value_or(u"unreadable-"_s + QString::number(key));
    const QString file = m_store.folder() + u'/' + QString::number(key) + u".json"_s;
    task.name = unreadableName(text(u"name"_s).value_or(QString()).left(maxNameLength));
    task.enabled = false;
    task.lastOutcome = unreadableWord();
    task.lastError = unreadableText(file, why.left(maxReasonLength));
    return task;
}

Status<> Scheduler::store(int index)
{
    auto bytes = json::encode(m_tasks[index]);
    if (!bytes) {
        Q_EMIT changed();
        qCWarning(lcScheduler, "a scheduled task could not be encoded: %s", qPrintable(bytes.error().message));
        return makeError(notStoredText());
    }
    auto written = m_store.write(m_keys[index], *bytes);
    Q_EMIT changed();
    if (!written) {
        qCWarning(lcScheduler, "a scheduled task could not be written to %s: %s", qPrintable(m_store.folder()),
                  qPrintable(written.error().message));
        return makeError(notStoredText());
    }
    return Ok{};
}

void Scheduler::storeLater(int index)
{
    if (auto bytes = json::encode(m_tasks[index]))
        m_store.writeLater(m_keys[index], std::move(*bytes));
    else
        qCWarning(lcScheduler, "a scheduled task could not be encoded: %s", qPrintable(bytes.error().message));
    Q_EMIT changed();
}

void Scheduler::waitUntilStored() { m_store.waitForWrites(); }

std::optional<QString> Scheduler::refusal(const ScheduledTask &task) const
{
    if (task.id.trimmed().isEmpty())
        return missingIdText();
    if (task.id.size() > maxIdLength)
        return idTooLongText();
    if (!task.prompt || task.prompt->trimmed().isEmpty())
        return emptyPromptText();
    if (!task.project || task.project->isEmpty())
        return missingProjectText();
    // A run there would only fail: the folder is refused now, while the user is at the editor.
    if (!TurnRunner::projectFolderExists(*task.project))
        return Project::missingFolderText(task.project->left(maxNameLength));
    if (!task.cron && !task.runAt)
        return missingTimingText();
    if (task.cron && task.runAt)
        return ambiguousTimingText();
    if (task.cron) {
        if (auto schedule = CronSchedule::parse(*task.cron); !schedule)
            return schedule.error().description();
    }
    if (task.runAt && !(task.runAt->sinceReference >= earliestRunAt && task.runAt->sinceReference <= latestRunAt))
        return runAtOutOfRangeText();
    if (task.prompt->size() > maxPromptLength)
        return promptTooLongText(task.prompt->size());
    return std::nullopt;
}

Result<QList<ScheduledTask>> Scheduler::save(ScheduledTask task)
{
    if (const auto refused = refusal(task))
        return makeError(*refused);
    const int index = indexOf(task.id);
    if (index >= 0 && m_unreadable.contains(m_keys[index]))
        return makeError(unreadableIdText());
    if (index < 0 && m_tasks.size() >= maxTasks)
        return makeError(tooManyText());

    const Date at = now();
    if (index >= 0) {
        // The run record belongs to the scheduler, whatever the client sent.
        const ScheduledTask &existing = m_tasks[index];
        task.created = existing.created;
        task.lastRun = existing.lastRun;
        task.lastOutcome = existing.lastOutcome;
        task.lastError = existing.lastError;
        task.lastSessionID = existing.lastSessionID;
        task.lastTurnID = existing.lastTurnID;
        task.fired = existing.fired;
    } else {
        task.created = at;
    }
    task.nextFire = nextFire(task, at);
    // Every list answer carries every task: what one may hold is bounded as it is stored.
    if (auto bytes = json::encode(task); bytes && bytes->size() > maxTaskBytes)
        return makeError(tooLargeText(bytes->size()));

    if (index >= 0) {
        const ScheduledTask existing = m_tasks[index];
        m_tasks[index] = std::move(task);
        if (auto stored = store(index); !stored) {
            m_tasks[index] = existing;
            return stored.error();
        }
        // A retry repeats the prompt in the session of the tries before it: once the prompt,
        // its folder or its model changed, neither the old prompt nor the new one belongs there.
        // A rename or a new schedule leaves it be.
        // A run still waiting for its turn has sent nothing yet: it runs the task as it is when
        // its turn comes, unless the task was paused. A save that leaves the task paused stops
        // whatever it has going: a run the user started on a paused task ends at a pause too.
        const ScheduledTask &now = m_tasks[index];
        if (!now.isEnabled()) {
            stopRun(now.id, pausedText());
            if (unqueue(now.id)) {
                m_tasks[index].lastOutcome = u"missed"_s;
                m_tasks[index].lastError = pausedWhileQueuedText();
                storeLater(index);
            }
        } else if (existing.project != now.project || existing.prompt != now.prompt
                 || existing.providerID != now.providerID || existing.modelID != now.modelID
                 || existing.agent != now.agent)
            stopRun(now.id, changedText());
    } else {
        m_tasks.append(std::move(task));
        m_keys.append(m_nextKey++);
        if (auto stored = store(int(m_tasks.size()) - 1); !stored) {
            m_tasks.removeLast();
            m_keys.removeLast();
            return stored.error();
        }
    }
    startLoop();
    return m_tasks;
}

Result<QList<ScheduledTask>> Scheduler::deleteTask(const QString &id)
{
    std::optional<Error> failure;
    bool removed = false;
    for (int i = int(m_tasks.size()) - 1; i >= 0; --i) {
        if (m_tasks[i].id != id)
            continue;
        if (auto gone = m_store.remove(m_keys[i]); !gone) {
            qCWarning(lcScheduler, "a scheduled task could not be removed from %s: %s", qPrintable(m_store.folder()),
                      qPrintable(gone.error().message));
            failure = makeError(notStoredText());
            continue;
        }
        m_unreadable.remove(m_keys[i]);
        m_tasks.removeAt(i);
        m_keys.removeAt(i);
        removed = true;
    }
    if (removed) {
        Q_EMIT changed();
        if (indexOf(id) < 0) {
            stopRun(id, deletedText());
            unqueue(id);
        }
    }
    startLoop();
    if (failure)
        return *failure;
    return m_tasks;
}

QList<ScheduledTask> Scheduler::runNow(const QString &id)
{
    if (const int index = indexOf(id);
        index >= 0 && !m_unreadable.contains(m_keys[index]) && !m_flights.contains(id) && !isQueued(id)) {
        begin(index, false);
        if (isQueued(id))
            qCInfo(lcScheduler, "scheduled task %s waits its turn behind %lld others", qPrintable(id),
                   qint64(m_queue.size() - 1));
    }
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
    const qsizetype queuedBefore = m_queue.size();
    // In the order they fell due, so that runs that must wait their turn queue that way.
    QList<int> due;
    for (int i = 0; i < snapshot.size(); ++i) {
        if (snapshot[i].isEnabled() && snapshot[i].nextFire)
            due.append(i);
    }
    std::stable_sort(due.begin(), due.end(),
                     [&](int a, int b) { return *snapshot[a].nextFire < *snapshot[b].nextFire; });
    for (const int i : std::as_const(due)) {
        const ScheduledTask &task = snapshot[i];
        // Nothing a check does removes a task, so its place still holds it; the search is for
        // what cannot happen.
        const int index = i < m_tasks.size() && m_tasks[i].id == task.id ? i : indexOf(task.id);
        if (index < 0)
            continue;
        // Handling a task takes time (a store written, a record published): each is judged
        // against the clock as it is when its turn comes.
        switch (judge(*task.nextFire, now())) {
        case RetryPolicy::Disposition::notDue:
            break;
        case RetryPolicy::Disposition::runLate:
            if (isQueued(task.id))
                passQueued(index);
            else if (m_flights.contains(task.id))
                markMissed(task.id, previousRunText());
            else
                begin(index, true);
            break;
        case RetryPolicy::Disposition::missed:
            if (isQueued(task.id))
                passQueued(index);
            else
                markMissed(task.id, unavailableText());
            break;
        }
    }
    if (m_queue.size() > queuedBefore)
        qCInfo(lcScheduler, "%lld scheduled runs wait their turn: at most %d go at once", qint64(m_queue.size()),
               maxRunsAtOnce);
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
    entry.lastOutcome = runningWord();
    entry.lastError.reset();
    entry.lastSessionID.reset();
    entry.lastTurnID = turn;
    if (advanceIt)
        advance(index, at);
    storeLater(index);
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
    // Left as the user set it: a pause after the date still reads as a pause.
    task.fired = true;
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
    storeLater(index);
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
    if (const int index = indexOf(id); index >= 0 && m_tasks[index].lastTurnID == turn) {
        ScheduledTask &task = m_tasks[index];
        const QString word = outcome.succeeded ? u"succeeded"_s : u"failed"_s;
        task.lastOutcome = word;
        task.lastError = outcome.error;
        task.lastSessionID = outcome.sessionID;
        storeLater(index);
        qCInfo(lcScheduler, "scheduled task %s %s", qPrintable(id), qPrintable(word));
    }
    startQueued();
}

void Scheduler::begin(int index, bool advanceIt)
{
    if (m_queue.isEmpty() && m_flights.size() < maxRunsAtOnce) {
        fire(m_tasks[index], advanceIt);
        return;
    }
    // Every run in flight talks to the one OpenCode: past a few at once, each is slower and
    // turns start timing out. The rest wait their turn, first come first served.
    const Date at = now();
    ScheduledTask &task = m_tasks[index];
    task.lastRun = at;
    task.lastOutcome = queuedWord();
    task.lastError = queuedText();
    if (advanceIt)
        advance(index, at);
    m_queue.append({task.id, at});
    m_queued.insert(task.id);
    storeLater(index);
}

bool Scheduler::isQueued(const QString &id) const { return m_queued.contains(id); }

bool Scheduler::unqueue(const QString &id)
{
    if (!m_queued.remove(id))
        return false;
    m_queue.removeIf([&](const Queued &queued) { return queued.id == id; });
    return true;
}

void Scheduler::passQueued(int index)
{
    // The run still waiting stands for this due time too: the schedule moves on, and nothing
    // is missed while that run has not had its turn.
    advance(index, now());
    storeLater(index);
}

void Scheduler::startQueued()
{
    // A run that ends at once frees its slot inside fire(): the loop here takes it up.
    if (std::exchange(m_startingQueued, true))
        return;
    while (!m_queue.isEmpty() && m_flights.size() < maxRunsAtOnce) {
        const Queued next = m_queue.takeFirst();
        m_queued.remove(next.id);
        const int index = indexOf(next.id);
        if (index < 0)
            continue;
        if (judge(next.since, now()) == RetryPolicy::Disposition::missed) {
            markMissed(next.id, waitedTooLongText());
            continue;
        }
        fire(m_tasks[index], false);
    }
    m_startingQueued = false;
}

} // namespace kestrel
