#pragma once

#include "desktop/state/agentstores.h"
#include "desktop/state/schedulestore.h"
#include "desktop/style/designcolors.h"
#include "kit/model/project.h"
#include "kit/schedule/cronschedule.h"

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTimeZone>

#include <functional>

#include <optional>

namespace kestrel {

// The sheet that creates or edits a scheduled task: a project, a prompt, a model, the read-only
// switch and a kind of schedule with its time, turned into the task record; the preview of the
// next runs uses the scheduler's own cron rules on the Mac's clock.
class ScheduleEditorModel : public QObject {
    Q_OBJECT
public:
    enum class Timing { once, hourly, daily, weekdays, weekly, custom };
    static QString timingLabel(Timing timing);
    // The title of the time picker: "At minute" for Hourly, whose hour does not count, else "At".
    static QString timeFieldLabel(Timing timing);
    static constexpr Timing timings[] = {Timing::once, Timing::hourly, Timing::daily, Timing::weekdays, Timing::weekly,
                                         Timing::custom};

    struct Form {
        QString name;
        QString project; // a worktree path; empty: none chosen
        QString prompt;
        std::optional<AgentModel> model; // none: the Mac's default
        bool readOnly = false;
        Timing timing = Timing::once;
        QDateTime runAt;
        int hour = 9;   // of the repeating kinds; Hourly uses only the minute
        int minute = 0;
        int weekday = 1; // 0 = Sunday, as cron counts
        QString customCron = QStringLiteral("0 9 * * 1-5");
    };

    struct Preview {
        QString text;
        AdaptiveColor color;
    };

    struct Options {
        QList<Project> projects;
        std::optional<ScheduledTask> existing;
        std::optional<ScheduledTask> templateTask;
        QDateTime opened;      // the clock's now when invalid
        QByteArray localZone;  // this machine's zone when empty
        QLocale locale;
        std::function<QDateTime()> clock; // the system clock when absent
    };

    ScheduleEditorModel(ScheduleStore &store, ModelStore &models, Options options, QObject *parent = nullptr);

    // "New Task" or "Edit Task".
    QString title() const;
    const QList<Project> &projects() const { return m_options.projects; }
    ModelStore *models() const { return m_models; }
    const Form &form() const { return m_form; }
    void setForm(Form form);
    bool saving() const { return m_saving; }
    const std::optional<QString> &problem() const { return m_problem; }
    bool canSave() const;

    // Waits for the model list, then fills the form from the task or template (once).
    QCoro::Task<> populate();
    // The cron text of the form; none for a one-time run.
    std::optional<QString> cronText() const;
    // Puts a stored cron text back into the form's controls: the preset it came from, else Custom.
    void applyCron(const QString &cron);
    // The next three runs on the Mac's clock, or why the text is not a schedule.
    Result<QList<QDateTime>, CronSchedule::ParseError> upcomingRuns(const QString &cron) const;
    // The caption under the timing controls; none for a one-time run. Its runs are those after
    // the clock's now, read at each call.
    std::optional<Preview> preview() const;
    // When the preview next reads differently without any edit: its first run.
    std::optional<QDateTime> previewChangesAt() const;
    QDateTime now() const;
    // The zone runs are computed and shown in: the Mac's when it named a known one.
    QTimeZone macZone() const;
    QTimeZone localZone() const;
    // The record the form makes; none (and the problem set) when the cron text is refused.
    std::optional<ScheduledTask> record();
    void save();

Q_SIGNALS:
    void changed();
    void finished();

private:
    static QCoro::Task<> send(QPointer<ScheduleEditorModel> self, ScheduledTask task);
    void fill(const ScheduledTask &source);

    QPointer<ScheduleStore> m_store;
    QPointer<ModelStore> m_models;
    Options m_options;
    Form m_form;
    bool m_saving = false;
    bool m_populated = false;
    std::optional<QString> m_problem;
};

} // namespace kestrel
