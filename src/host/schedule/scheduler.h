#pragma once

#include "host/schedule/taskstore.h"
#include "host/turns/sessionwatch.h"
#include "kit/core/timers.h"
#include "host/turns/turnevents.h"
#include "kit/core/result.h"
#include "kit/model/scheduledtask.h"
#include "kit/schedule/retrypolicy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QObject>
#include <QHash>
#include <QSet>
#include <QTimeZone>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace kestrel {

class Attention;
class LiveTurns;
class Settings;
class WakeWatch;

// What a scheduler uses besides its OpenCode backends; each falls back to the program's own.
struct SchedulerOptions {
    Settings *settings = nullptr;      // the shared store when unset
    LiveTurns *turns = nullptr;        // the shared registry when unset
    Timers *clock = nullptr;           // the system clock when unset
    Attention *attention = nullptr;    // the shared publisher when unset
    WakeWatch *wake = nullptr;         // a watch of the system's own when unset
    std::function<QTimeZone()> zone;   // the system's zone when unset
    QString folder;                    // where tasks are kept; beside the settings file when unset
};

// Owns the scheduled tasks: keeps them in a task store (one file each), decides when each is
// due, catches up at start and after the machine wakes, records what could not run as missed,
// and fires each run as a live turn with no link attached, so a device can follow or replay it.
// At most `maxRunsAtOnce` runs go at once; the others wait their turn in the order they fell
// due, recorded as "queued". Main thread only.
class Scheduler : public QObject {
    Q_OBJECT
public:
    // Where earlier versions kept the list; read once and moved into the task store.
    static const QString storageKey;      // "scheduledTasks"
    static const QString unreadableKey;   // where stored data that does not decode is kept
    // Every list answer carries every task whole: together they stay well inside one line.
    static constexpr int maxTasks = 1000;
    static constexpr qsizetype maxPromptLength = 10000;
    static constexpr qsizetype maxTaskBytes = 32 * 1024;
    static constexpr qsizetype maxIdLength = 200;
    // How much of a name or a reason read from an unreadable file is shown.
    static constexpr qsizetype maxNameLength = 200;
    static constexpr qsizetype maxReasonLength = 500;
    // The run dates taken: from 1970 to the end of 9999 (seconds since 2001).
    static constexpr double earliestRunAt = -978307200.0;
    static constexpr double latestRunAt = 252423993599.0;
    static constexpr int maxRunsAtOnce = 4;
    static constexpr std::chrono::seconds grace{3600};
    static constexpr std::chrono::seconds idleWait{60};
    static constexpr std::chrono::seconds shortestWait{1};
    // How finely the loop reads the wall clock.
    static constexpr std::chrono::milliseconds clockResolution{1};

    // One try of a scheduled run, filled in by the relay from the try's events.
    struct Attempt {
        std::optional<QString> sessionID;
        std::optional<Wire::Event> failure; // the try's last "failed", held back
        bool retrying = false;
        bool ended = false; // its "done" came (passed on, or swallowed for a retry)
    };

    // What ends a run before its next try: its task deleted, paused or given another prompt.
    struct Stop {
        CancelToken token = Cancellation::make();
        QString reason; // the run's failure, set before the token fires
        bool requested() const { return token->isCancelled(); }
    };

    // How a run ended, as recorded on its task.
    struct RunOutcome {
        bool succeeded = false;
        std::optional<QString> error;
        std::optional<QString> sessionID;
        bool operator==(const RunOutcome &) const = default;
    };

    using Options = SchedulerOptions;

    // Loads the stored list and starts nothing. A task stored as "running" lost its run when
    // the program stopped, and is recorded as failed; one stored as "queued" never ran, and is
    // recorded as missed.
    explicit Scheduler(TurnBackendProvider backends, Options options = {}, QObject *parent = nullptr);
    ~Scheduler() override;

    // Catches up on due and missed tasks, starts the loop, and follows wakes (once).
    void start();

    const QList<ScheduledTask> &tasks() const { return m_tasks; }
    // The identifier of the zone run times are computed in, for clients to show them in.
    QString timeZoneId() const;

    // Checks, inserts or replaces, and stores. A refusal, or a store that could not be
    // written, leaves the list as it was.
    Result<QList<ScheduledTask>> save(ScheduledTask task);
    Result<QList<ScheduledTask>> deleteTask(const QString &id);
    // Fires the task now without moving its schedule, unless a run of it is in flight.
    QList<ScheduledTask> runNow(const QString &id);
    // Called by a run when it ends.
    void recordOutcome(const QString &id, const QString &turn, const RunOutcome &outcome);

    bool isRunning(const QString &id) const { return m_flights.contains(id); }
    bool isQueued(const QString &id) const;
    // Returns once every change of the tasks so far is on disk.
    void waitUntilStored();

    // Texts of the refusals and of a run's own failures.
    static QString missingIdText();
    static QString idTooLongText();
    static QString missingTimingText();
    static QString runAtOutOfRangeText();
    static QString unreadableIdText();
    static QString unreadableName(const QString &name);
    static QString unreadableText(const QString &file, const QString &why);
    static QString emptyPromptText();
    static QString missingProjectText();
    static QString ambiguousTimingText();
    static QString notStoredText();
    static QString openCodeDownText();
    static QString neverCompletedText();
    static QString interruptedText();
    static QString previousRunText();
    static QString deletedText();
    static QString pausedText();
    static QString changedText();
    static QString unavailableText();
    static QString promptTooLongText(qsizetype length);
    static QString tooManyText();
    static QString tooLargeText(qsizetype bytes);
    static QString queuedText();
    static QString waitedTooLongText();
    static QString pausedWhileQueuedText();
    static QString quitWhileQueuedText();
    // The outcomes of a run in flight, and of one waiting its turn.
    static QString runningWord();
    static QString queuedWord();
    // The outcome of a task whose file could not be read.
    static QString unreadableWord();

    // Runs one try of a prompt; the turn engine's scheduled entry unless a test gives another.
    using TryRunner = std::function<QCoro::Task<>(Wire::Request, std::shared_ptr<TurnBackend>,
                                                  std::shared_ptr<Attempt>, bool, TurnEmit, Timers &)>;

    // A run's tries: the turn engine runs the prompt, its events through `relay`; a try that
    // fails with a passing failure is repeated after the next wait, in the same session. Once
    // `stop` fires no further try is made and the run fails with its reason.
    static QCoro::Task<RunOutcome> attempt(Wire::Request request, TurnBackendProvider backends, TurnEmit emit,
                                           Timers &clock, TryRunner runTry = {},
                                           std::shared_ptr<const Stop> stop = {});
    // Passes a try's events on, holding back its failure until its "done" says whether the
    // try is repeated.
    static void relay(const Wire::Event &event, Attempt &attempt, bool isLast, const TurnEmit &emit);

Q_SIGNALS:
    // After every write of the list.
    void changed();

private:
    Date now() const;
    QTimeZone zone() const;
    std::optional<Date> nextFire(const ScheduledTask &task, Date now) const;
    int indexOf(const QString &id) const;

    QList<TaskStore::Entry> readStored();
    void load();
    // What the list shows for a file that does not read; its id stays taken while it is there.
    ScheduledTask unreadableTask(qint64 key, const QJsonDocument &document, const QString &why) const;
    // Why a task cannot be saved, whatever the list holds.
    std::optional<QString> refusal(const ScheduledTask &task) const;
    // Writes the one entry; the change is announced either way.
    Status<> store(int index);
    // The same, written behind the caller's back: for the run records, which may change by
    // the thousand at once.
    void storeLater(int index);
    // A due time against now: within the clock's resolution counts as come.
    static RetryPolicy::Disposition judge(Date due, Date now);
    void dueCheck();
    void tick();
    void startLoop();
    QCoro::Task<> loop(CancelToken cancel);
    // Fires the task when a run may start, or queues it.
    void begin(int index, bool advance);
    void fire(const ScheduledTask &task, bool advance);
    // Takes the task out of the queue; whether it was there.
    bool unqueue(const QString &id);
    void passQueued(int index);
    // Starts queued runs while there is room.
    void startQueued();
    void advance(int index, Date now);
    void markMissed(const QString &id, const QString &reason);
    // Ends the remaining tries of the task's run in flight, if it has one.
    void stopRun(const QString &id, const QString &reason);

    TurnBackendProvider m_backends;
    Settings &m_settings;
    LiveTurns &m_turns;
    Timers &m_clock;
    Attention &m_attention;
    WakeWatch *m_wake;
    std::function<QTimeZone()> m_zone;

    TaskStore m_store;
    QList<ScheduledTask> m_tasks;
    QList<qint64> m_keys; // the store's key of each task, in step with m_tasks
    QSet<qint64> m_unreadable; // the keys of the files that did not read, listed as they are
    qint64 m_nextKey = 0;
    // The runs in flight, by task id.
    QHash<QString, std::shared_ptr<Stop>> m_flights;
    // The runs waiting their turn, in the order they fell due.
    struct Queued {
        QString id;
        Date since;
    };
    QList<Queued> m_queue;
    QSet<QString> m_queued; // the ids in m_queue
    bool m_startingQueued = false;
    CancelToken m_loop;
    bool m_followsWakes = false;
};

} // namespace kestrel
