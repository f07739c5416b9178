/*
 * Holds the form of a scheduled task, turns it into cron text or a single run time, previews the
 * next runs and sends the finished record to the store. populate waits for the model list before
 * fill looks up the stored model, and applyCron turns stored cron text back into a preset that
 * cronText can write again. save builds the record and hands it to send, which gets its answer
 * later. changed tells a view to read again; finished comes only after a send that left no error.
 */
#include "desktop/pages/scheduleeditormodel.h"

#include "desktop/text/clocktext.h"

#include <QUuid>

namespace kestrel {

using namespace Qt::StringLiterals;

QString ScheduleEditorModel::timingLabel(Timing timing)
{
    switch (timing) {
    case Timing::once: return u"Once"_s;
    case Timing::hourly: return u"Hourly"_s;
    case Timing::daily: return u"Daily"_s;
    case Timing::weekdays: return u"Weekdays"_s;
    case Timing::weekly: return u"Weekly"_s;
    case Timing::custom: return u"Custom"_s;
    }
    return {};
}

QString ScheduleEditorModel::timeFieldLabel(Timing timing)
{
    return timing == Timing::hourly ? u"At minute"_s : u"At"_s;
}

ScheduleEditorModel::ScheduleEditorModel(ScheduleStore &store, ModelStore &models, Options options, QObject *parent)
    : QObject(parent), m_store(&store), m_models(&models), m_options(std::move(options))
{
    // now() reads the clock from m_options, which the initializer list has already filled.
    if (!m_options.opened.isValid())
        m_options.opened = now();
    // The time of day is picked on this machine's clock; the Mac reads it on its own.
    const QDateTime opened = m_options.opened.toTimeZone(localZone());
    // Opened at 14:20, the form offers a one-time run at 15:20 and 14:20 as the time of the
    // repeating kinds.
    m_form.runAt = opened.addSecs(3600);
    m_form.hour = opened.time().hour();
    m_form.minute = opened.time().minute();
}

QString ScheduleEditorModel::title() const { return m_options.existing ? u"Edit Task"_s : u"New Task"_s; }

// Takes the whole form unchecked and signals even when nothing differs, so a listener that writes
// back from its widgets needs a guard of its own, as ScheduleEditor has.
void ScheduleEditorModel::setForm(Form form)
{
    m_form = std::move(form);
    Q_EMIT changed();
}

// A prompt of spaces alone counts as empty, and a save under way blocks a second one. Cron text is
// not judged here; record does that.
bool ScheduleEditorModel::canSave() const
{
    return !m_saving && !m_form.project.isEmpty() && !m_form.prompt.trimmed().isEmpty();
}

// Falls back to the local zone while the store has named none, or when this system does not know
// the name.
QTimeZone ScheduleEditorModel::macZone() const
{
    if (m_store && m_store->timeZone()) {
        const QByteArray id = m_store->timeZone()->toUtf8();
        if (QTimeZone::isTimeZoneIdAvailable(id))
            return QTimeZone(id);
    }
    return localZone();
}

QTimeZone ScheduleEditorModel::localZone() const
{
    return m_options.localZone.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(m_options.localZone);
}

QCoro::Task<> ScheduleEditorModel::populate()
{
    // The model can be destroyed during the wait, so members are touched again only after this
    // pointer is checked.
    QPointer<ScheduleEditorModel> self(this);
    if (m_models)
        co_await m_models->loadIfNeeded();
    // Tested after the wait, so of two overlapping calls only the first to resume fills the form.
    if (!self || m_populated)
        co_return;
    m_populated = true;
    // An existing task wins over a template. With neither, the constructor's defaults stay.
    if (const auto &source = m_options.existing ? m_options.existing : m_options.templateTask)
        fill(*source);
    Q_EMIT changed();
}

void ScheduleEditorModel::fill(const ScheduledTask &source)
{
    m_form.name = source.name.value_or(QString());
    m_form.project = source.project.value_or(QString());
    m_form.prompt = source.prompt.value_or(QString());
    m_form.readOnly = source.agent == u"plan"_s;
    m_form.model.reset();
    // Both IDs have to match an entry of the loaded list; otherwise the form's model stays unset.
    if (m_models && source.providerID && source.modelID) {
        for (const AgentModel &model : m_models->models()) {
            if (model.providerID == *source.providerID && model.modelID == *source.modelID) {
                m_form.model = model;
                break;
            }
        }
    }
    // A run time takes precedence over cron text. The conversion keeps the instant and changes
    // only the clock it is shown on.
    if (source.runAt) {
        m_form.timing = Timing::once;
        m_form.runAt = source.runAt->toDateTime().toTimeZone(macZone());
    } else if (source.cron) {
        applyCron(*source.cron);
    }
}

// For 9:30 the presets give "30 * * * *" hourly, "30 9 * * *" daily, "30 9 * * 1-5" on weekdays
// and, with weekday 1, "30 9 * * 1" weekly.
std::optional<QString> ScheduleEditorModel::cronText() const
{
    const QString minute = QString::number(m_form.minute);
    const QString hour = QString::number(m_form.hour);
    switch (m_form.timing) {
    case Timing::once: return std::nullopt;
    case Timing::hourly: return minute + u" * * * *"_s;
    case Timing::daily: return minute + u' ' + hour + u" * * *"_s;
    case Timing::weekdays: return minute + u' ' + hour + u" * * 1-5"_s;
    case Timing::weekly: return minute + u' ' + hour + u" * * "_s + QString::number(m_form.weekday);
    case Timing::custom: {
        // Spaces and tabs only: a line break is the user's to see refused.
        QString text = m_form.customCron;
        while (!text.isEmpty() && (text.front() == u' ' || text.front() == u'\t'))
            text.remove(0, 1);
        while (!text.isEmpty() && (text.back() == u' ' || text.back() == u'\t'))
            text.chop(1);
        return text;
    }
    }
    return std::nullopt;
}

void ScheduleEditorModel::applyCron(const QString &cron)
{
    // Custom with the untouched text is the starting point, so each early return below leaves an
    // expression no preset covers just as it was stored.
    m_form.customCron = cron;
    m_form.timing = Timing::custom;
    const auto parsed = CronSchedule::parse(cron);
    if (!parsed)
        return;
    const QList<int> minutes = parsed->minutes.values();
    // The presets know one minute and no limit on day or month: "0 9 1 * *" names a single day of
    // the month and stays Custom.
    if (minutes.size() != 1 || parsed->daysOfMonth.values().size() != 31 || parsed->months.values().size() != 12)
        return;
    const QList<int> hours = parsed->hours.values();
    const QList<int> weekdays = parsed->daysOfWeek.values();
    // The parsed sets decide, not the spelling: "0 9 * * 1-5" gives hour 9, minute 0 and days 1 to
    // 5, so Weekdays. "0 9 * * 1,3" fits no branch and stays Custom.
    if (hours.size() == 1) {
        m_form.hour = hours.first();
        m_form.minute = minutes.first();
        if (weekdays.size() == 7) {
            m_form.timing = Timing::daily;
        } else if (weekdays == QList<int>{1, 2, 3, 4, 5}) {
            m_form.timing = Timing::weekdays;
        } else if (weekdays.size() == 1) {
            m_form.timing = Timing::weekly;
            m_form.weekday = weekdays.first();
        }
    } else if (hours.size() == 24 && weekdays.size() == 7) {
        // "15 * * * *" arrives here with minute 15. The hour is only a placeholder, as cronText
        // leaves it out for Hourly.
        m_form.timing = Timing::hourly;
        m_form.hour = 0;
        m_form.minute = minutes.first();
    }
}

Result<QList<QDateTime>, CronSchedule::ParseError> ScheduleEditorModel::upcomingRuns(const QString &cron) const
{
    auto parsed = CronSchedule::parse(cron);
    if (!parsed)
        return parsed.error();
    // Now, not when the sheet opened: a time picked a minute after opening may already be past.
    return parsed->upcoming(3, now(), macZone());
}

QDateTime ScheduleEditorModel::now() const
{
    return m_options.clock ? m_options.clock() : QDateTime::currentDateTime();
}

// The preview lists runs after now, so it changes when the first one passes. A one-time task,
// refused text or a schedule without runs gives nothing to wait for.
std::optional<QDateTime> ScheduleEditorModel::previewChangesAt() const
{
    const auto cron = cronText();
    if (!cron)
        return std::nullopt;
    const auto runs = upcomingRuns(*cron);
    if (!runs || runs->isEmpty())
        return std::nullopt;
    return runs->first();
}

std::optional<ScheduleEditorModel::Preview> ScheduleEditorModel::preview() const
{
    const auto cron = cronText();
    if (!cron)
        return std::nullopt;
    const auto runs = upcomingRuns(*cron);
    if (!runs)
        return Preview{runs.error().description(), DesignColors::danger};
    // Text can be valid cron and still have no run: "0 0 30 2 *" asks for February 30.
    if (runs->isEmpty())
        return Preview{u"That schedule never fires."_s, DesignColors::warning};
    const QTimeZone zone = macZone();
    QStringList dates;
    for (const QDateTime &run : *runs) {
        const QDateTime there = run.toTimeZone(zone);
        dates.append(m_options.locale.toString(there.date(), u"MMM d, yyyy"_s) + u", "_s +
                     shortTimeText(there.time(), m_options.locale));
    }
    QString text = u"Runs "_s + dates.join(u", "_s);
    // The picked hour is the Mac's: say so when this machine keeps another clock.
    if (zone.id() != localZone().id())
        text += u" (the Mac's time, "_s + QString::fromUtf8(zone.id()) + u")"_s;
    return Preview{text, DesignColors::textMuted};
}

std::optional<ScheduledTask> ScheduleEditorModel::record()
{
    ScheduledTask task;
    // An existing task keeps its ID and, further down, its enabled state; a new one gets a fresh
    // UUID.
    task.id = m_options.existing ? m_options.existing->id : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString name = m_form.name.trimmed();
    if (!name.isEmpty())
        task.name = name;
    task.project = m_form.project;
    task.prompt = m_form.prompt.trimmed();
    if (m_form.model) {
        task.providerID = m_form.model->providerID;
        task.modelID = m_form.model->modelID;
    }
    if (m_form.readOnly)
        task.agent = u"plan"_s;
    if (m_options.existing)
        task.enabled = m_options.existing->enabled;
    if (const auto cron = cronText()) {
        // Only text that does not parse is refused. A schedule without runs passes, having drawn
        // just the preview's warning.
        if (const auto runs = upcomingRuns(*cron); !runs) {
            m_problem = runs.error().description();
            Q_EMIT changed();
            return std::nullopt;
        }
        task.cron = *cron;
    } else {
        task.runAt = Date::fromDateTime(m_form.runAt);
    }
    return task;
}

void ScheduleEditorModel::save()
{
    if (!canSave())
        return;
    auto task = record();
    if (!task)
        return;
    // Set only once a record exists; set earlier, refused cron text would leave Save disabled.
    m_saving = true;
    m_problem.reset();
    Q_EMIT changed();
    send(this, std::move(*task));
}

// Static, with the model behind a QPointer, because the sheet may be deleted while the request is
// out.
QCoro::Task<> ScheduleEditorModel::send(QPointer<ScheduleEditorModel> self, ScheduledTask task)
{
    QPointer<ScheduleStore> store = self->m_store;
    if (!store)
        co_return;
    Wire::Request request(Wire::RequestKind::scheduleSave);
    request.task = std::move(task);
    co_await store->send(std::move(request));
    // The sheet was cancelled meanwhile: the request still went out.
    if (!self)
        co_return;
    self->m_saving = false;
    // On an error the sheet stays open with Save enabled again, as m_saving is already cleared.
    if (store && store->error()) {
        self->m_problem = store->error();
        Q_EMIT self->changed();
        co_return;
    }
    Q_EMIT self->changed();
    Q_EMIT self->finished();
}

} // namespace kestrel
