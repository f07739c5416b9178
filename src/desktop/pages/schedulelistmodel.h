#pragma once

#include "desktop/pages/scheduletext.h"
#include "desktop/state/schedulestore.h"
#include "desktop/style/motion.h"
#include "kit/core/timers.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

namespace kestrel {

// The scheduled tasks page of the targeted Mac: search, the four filter chips, the rows with
// their actions, the suggestions, and which sheet or confirmation is open. Every change is a
// request through the store; the rows change only with the Mac's answer.
class ScheduleListModel : public QObject {
    Q_OBJECT
public:
    // The Mac tells nobody when a run ends: while a row says "Running now" and the page is on
    // screen, the list is asked again this often so the row takes the run's outcome.
    static constexpr std::chrono::milliseconds runningFollowUp{5000};
    // Relative times ("Next run in 17 hours") are read again when they change; a longer wait is
    // cut to this and simply taken again, so a clock set or a suspend is caught up soon.
    static constexpr std::chrono::milliseconds longestTimesWait{15 * 60 * 1000};

    static constexpr QStringView title = u"Scheduled tasks";
    static constexpr QStringView clearSearchText = u"Clear search";
    static constexpr QStringView intro =
        u"Prompts your Mac runs on its own, at the times you set, even while your other devices are away.";
    static constexpr QStringView deleteMessage =
        u"The task and its run history go away. Sessions its runs produced stay in the project.";

    enum class Filter { all, active, paused, completed };
    static QString filterLabel(Filter filter);
    static constexpr Filter filters[] = {Filter::all, Filter::active, Filter::paused, Filter::completed};

    struct Suggestion {
        QString id;
        QString symbol;
        AdaptiveColor tint;
        QString name;
        QString cron;
        QString blurb;
        QString prompt;
        // A new task's contents: name, prompt and schedule, nothing else.
        ScheduledTask templateTask() const;
    };
    static const QList<Suggestion> &suggestions();

    // The sheet to show: a task to edit, or a new one (from a suggestion or blank).
    struct EditorTarget {
        std::optional<ScheduledTask> existing;
        std::optional<ScheduledTask> templateTask;
        QString id() const;
    };

    struct Row {
        ScheduledTask task;
        QString name;
        bool muted = false; // paused
        QString statusLine;
        QString outcomeText;  // empty without a last outcome
        bool outcomeFailed = false;
        std::optional<AdaptiveColor> dot; // a ring without a last outcome
        bool hasLatestRun = false;
        bool showsSwitch = false;
        bool switchOn = true;
        QString switchTip; // "Pause" or "Resume"
    };

    struct Options {
        std::function<void(const Session &)> openSession;
        std::function<QDateTime()> now;  // the current time when empty
        QByteArray localZone;            // this machine's zone when empty
        QLocale locale;
        Timers *timers = nullptr;        // the system's when null
    };

    ScheduleListModel(ScheduleStore &store, Options options, QObject *parent = nullptr);

    ScheduleStore *store() const { return m_store; }
    const QString &search() const { return m_search; }
    void setSearch(const QString &search);
    Filter filter() const { return m_filter; }
    void setFilter(Filter filter);
    // How far a chip wears its selected look (0…1): choosing a filter eases the new chip in and
    // the one it replaces out, together, on the desktop's curve over 0.2 s.
    double chipSelected(Filter filter) const;
    bool chipsMoving() const;

    QList<ScheduledTask> visibleTasks() const;
    QList<Row> rows() const;
    QString emptyText() const;
    enum class Placeholder { none, progress, empty };
    Placeholder placeholder() const;
    std::optional<QString> errorLine() const;
    // "Times are your Mac's local time (Europe/Berlin)." when the Mac keeps another zone.
    std::optional<QString> timeZoneNote() const;
    bool showsSuggestions() const;
    QString cadence(const ScheduledTask &task) const;

    void appeared();
    void refresh();
    // A task with a latest run opens it, any other the editor.
    void open(const QString &id);
    void runNow(const QString &id);
    void setEnabled(const QString &id, bool enabled);

    const std::optional<EditorTarget> &editor() const { return m_editor; }
    void newTask();
    void edit(const QString &id);
    void useSuggestion(const QString &id);
    void closeEditor();

    const std::optional<ScheduledTask> &pendingDelete() const { return m_pendingDelete; }
    void askToDelete(const QString &id);
    QString deleteTitle() const;
    void confirmDelete();
    void dismissDelete();

Q_SIGNALS:
    void changed();
    // Only the relative times of the rows' texts moved on with the clock.
    void timesChanged();

private:
    std::optional<ScheduledTask> task(const QString &id) const;
    QDateTime now() const;
    double seconds() const;
    bool waitsForARun() const;
    void followRuns();
    static QCoro::Task<> askAgainAfter(QPointer<ScheduleListModel> self, std::chrono::milliseconds wait);
    Timers &timers() const { return m_options.timers ? *m_options.timers : Timers::system(); }
    void planTimes();
    void timesDue();

    QPointer<ScheduleStore> m_store;
    Options m_options;
    QString m_search;
    Filter m_filter = Filter::all;
    Filter m_leftFilter = Filter::all; // the chip the last choice moved away from
    Transition m_chipShift{1};
    std::optional<EditorTarget> m_editor;
    std::optional<ScheduledTask> m_pendingDelete;
    bool m_followUpWaits = false;
    // When the shown times next change, while a wait for it runs; older waits find another number.
    std::optional<QDateTime> m_timesDue;
    quint64 m_timesWait = 0;
};

} // namespace kestrel
