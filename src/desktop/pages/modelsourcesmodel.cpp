/*
 * Turns the store's state into the texts, rows and flags of the model sources page and passes the
 * user's actions back to the store. What the store knows is read afresh on each call; kept here
 * are only the display options, whether the page is on screen, and which editor, review or
 * confirmation is open. The store's changed signal arrives in storeChanged(), which may open a
 * requested review and then emits this model's own changed. The store is held weakly, and its uses
 * here check for null first.
 */
#include "desktop/pages/modelsourcesmodel.h"

#include "desktop/text/clocktext.h"

#include "kit/config/opencodeconfigfile.h"
#include "kit/core/counted.h"

#include <QRegularExpression>

namespace kestrel {

using namespace Qt::StringLiterals;

// The prefix keeps an edited source's identity apart from "new", whatever its id is.
QString ModelSourcesModel::EditorTarget::identity() const { return source ? u"edit:"_s + source->id : u"new"_s; }

ModelSourcesModel::ModelSourcesModel(LocalModelSources &store, QObject *parent)
    : ModelSourcesModel(store, Options{}, parent)
{
}

ModelSourcesModel::ModelSourcesModel(LocalModelSources &store, Options options, QObject *parent)
    : QObject(parent), m_store(&store), m_options(std::move(options))
{
    connect(&store, &LocalModelSources::changed, this, &ModelSourcesModel::storeChanged);
}

// Adds up the counts of all plans and leaves out the kinds that come to zero. Two plans with 2 and
// 3 added models, one of them also with 1 changed, give "Model changes ready: 5 new, 1 updated".
// When all counts are zero the plans touch only provider settings; an empty list would read the
// same, so reviewBanner() rules that out beforehand.
QString ModelSourcesModel::reviewSummary(const QList<ModelSyncPlan> &pending)
{
    qsizetype added = 0;
    qsizetype updated = 0;
    qsizetype removed = 0;
    for (const ModelSyncPlan &plan : pending) {
        added += plan.added.size();
        updated += plan.changed.size();
        removed += plan.removed.size();
    }
    QStringList parts;
    if (added > 0)
        parts.append(QString::number(added) + u" new"_s);
    if (updated > 0)
        parts.append(QString::number(updated) + u" updated"_s);
    if (removed > 0)
        parts.append(QString::number(removed) + u" removed"_s);
    if (parts.isEmpty())
        return u"Provider settings changed"_s;
    return u"Model changes ready: "_s + parts.join(u", "_s);
}

QString ModelSourcesModel::dateText(Date date, const QLocale &locale, const QTimeZone &zone)
{
    // Converted to the zone before it is split into day and time, since the same instant can fall
    // on different days in two zones.
    const QDateTime there = date.toDateTime().toTimeZone(zone);
    // The locale's long date without its weekday, months abbreviated: "Dec 17, 2026".
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Matches the full weekday "dddd" with a following comma or period and spaces. "dddd, MMMM d,
    // yyyy" becomes "MMMM d, yyyy" here and "MMM d, yyyy" after the next replacement. A day of the
    // month, "d" or "dd", is too short to match.
    static const QRegularExpression weekday(u"d{4}[,.]?\\s*"_s);
    format.remove(weekday);
    format.replace(u"MMMM"_s, u"MMM"_s);
    // Trimmed because a locale that puts the weekday last would leave a space at the end.
    return locale.toString(there.date(), format.trimmed()) + u", "_s + shortTimeText(there.time(), locale);
}

// The order of the cases is their priority: an error hides a waiting plan, and a waiting plan
// hides the in-sync line, so a row never claims to be in sync while changes wait.
ModelSourcesModel::Status ModelSourcesModel::rowStatus(const ModelSource &source,
                                                       const std::optional<ModelSyncPlan> &plan, const QLocale &locale,
                                                       const QTimeZone &zone)
{
    if (source.lastError)
        return {*source.lastError, DesignColors::danger, u"exclamationmark.triangle"_s};
    if (plan) {
        // The count from the last check is preferred; the plan's own count is used only when none
        // is recorded.
        const qint64 count = source.lastModelCount.value_or(plan->modelCount());
        return {modelCount(count) + u", changes waiting for review"_s, DesignColors::accent,
                u"arrow.triangle.2.circlepath"_s};
    }
    // Both values are needed for the sentence; with either one missing the row falls through to
    // "Not checked yet".
    if (source.lastModelCount && source.lastChecked)
        return {modelCount(*source.lastModelCount) + u", in sync as of "_s
                    + dateText(*source.lastChecked, locale, zone),
                DesignColors::textFaint, std::nullopt};
    return {u"Not checked yet"_s, DesignColors::textFaint, std::nullopt};
}

QList<ModelSourcesModel::AutoCheckOption> ModelSourcesModel::autoCheckOptions()
{
    using A = LocalModelSources::AutoCheck;
    return {{u"Manually"_s, A::off}, {u"When the app starts"_s, A::launch}, {u"Every hour"_s, A::hourly},
            {u"Every day"_s, A::daily}};
}

std::optional<QString> ModelSourcesModel::reviewBanner() const
{
    if (!m_store || m_store->pending().isEmpty())
        return std::nullopt;
    return reviewSummary(m_store->pending());
}

bool ModelSourcesModel::showsRestartBanner() const { return m_store && m_store->restartNeeded(); }

std::optional<QString> ModelSourcesModel::problemLine() const
{
    return m_store ? m_store->problem() : std::nullopt;
}

QList<ModelSourcesModel::Row> ModelSourcesModel::rows() const
{
    QList<Row> rows;
    if (!m_store)
        return rows;
    // One check covers the whole store, so while it runs "Check Now" is off in every row, and a
    // disabled source's row has it off at any time.
    const bool checking = m_store->checking();
    for (const ModelSource &source : m_store->sources()) {
        Row row;
        row.id = source.id;
        row.displayName = source.name.isEmpty() ? source.providerID : source.name;
        row.providerID = source.providerID;
        row.baseURL = source.baseURL;
        row.enabled = source.isEnabled();
        row.status = rowStatus(source, m_store->pendingPlan(source), m_options.locale, m_options.zone);
        row.canCheck = !checking && row.enabled;
        rows.append(std::move(row));
    }
    return rows;
}

bool ModelSourcesModel::checking() const { return m_store && m_store->checking(); }

QString ModelSourcesModel::checkTitle() const { return checking() ? u"Checking…"_s : u"Check Now"_s; }

// Unlike a row's flag, this needs just one enabled source anywhere in the list.
bool ModelSourcesModel::canCheck() const { return m_store && !m_store->checking() && m_store->hasEnabledSource(); }

LocalModelSources::AutoCheck ModelSourcesModel::autoCheck() const
{
    return m_store ? m_store->autoCheck() : LocalModelSources::AutoCheck::launch;
}

std::optional<QString> ModelSourcesModel::lastCheckedLine() const
{
    if (!m_store || !m_store->lastCheck())
        return std::nullopt;
    return u"Last checked "_s + dateText(*m_store->lastCheck(), m_options.locale, m_options.zone) + u'.';
}

QString ModelSourcesModel::writesToLine() const
{
    return u"Writes to "_s + (m_store ? m_store->configPath() : QString())
        + u". The previous version is kept beside it as opencode.json.bak-kestrel, and OpenCode is restarted to pick "
          u"up the change."_s;
}

QStringList ModelSourcesModel::overrideWarnings() const
{
    QStringList lines;
    if (!m_store)
        return lines;
    for (const QString &path : OpenCodeConfigFile::jsoncSiblings(m_store->configPath()))
        lines.append(path + u" is loaded after opencode.json. A provider defined there overrides what this Mac writes."_s);
    return lines;
}

void ModelSourcesModel::appeared()
{
    // Set before the request is looked at. A request made while the page was hidden was left
    // standing by storeChanged() and is picked up now.
    m_shown = true;
    followReviewRequest();
}

void ModelSourcesModel::disappeared() { m_shown = false; }

void ModelSourcesModel::storeChanged()
{
    // A request that comes while the page is on screen opens the review as well.
    if (m_shown)
        followReviewRequest();
    // Emitted for every store change. When a review opens as well, followReviewRequest() has
    // already emitted once, so listeners must cope with two signals in a row.
    Q_EMIT changed();
}

void ModelSourcesModel::followReviewRequest()
{
    if (!m_store || !m_store->reviewRequested())
        return;
    // The request is used up here even if no plan is waiting or the review is already open;
    // otherwise it would linger and open a review at some later change.
    m_store->setReviewRequested(false);
    if (!m_store->pending().isEmpty() && !m_reviewing) {
        m_reviewing = true;
        Q_EMIT changed();
    }
}

// Nothing is emitted here or in setEnabled(): the page learns of the new value through the store's
// own changed signal.
void ModelSourcesModel::setAutoCheck(LocalModelSources::AutoCheck value)
{
    if (m_store)
        m_store->setAutoCheck(value);
}

void ModelSourcesModel::setEnabled(const QString &id, bool enabled)
{
    if (m_store)
        m_store->setEnabled(id, enabled);
}

void ModelSourcesModel::checkNow()
{
    // Checked again here as well as in canCheck(), so a call from any control is ignored while a
    // check is running.
    if (m_store && !m_store->checking())
        m_store->checkAll();
}

void ModelSourcesModel::restart()
{
    if (m_store)
        m_store->restartOpenCode();
}

// Returns a copy, so the editor target and the pending removal stay valid when the store's list
// changes under them.
std::optional<ModelSource> ModelSourcesModel::source(const QString &id) const
{
    if (!m_store)
        return std::nullopt;
    for (const ModelSource &source : m_store->sources()) {
        if (source.id == id)
            return source;
    }
    return std::nullopt;
}

void ModelSourcesModel::addSource()
{
    // A target without a source means a new one. It replaces whatever target was set before.
    m_editor = EditorTarget{};
    Q_EMIT changed();
}

void ModelSourcesModel::edit(const QString &id)
{
    // An id that is no longer in the store is ignored, and an editor already open stays as it is.
    if (auto found = source(id)) {
        m_editor = EditorTarget{std::move(found)};
        Q_EMIT changed();
    }
}

void ModelSourcesModel::closeEditor()
{
    // Closing twice is harmless: the second call finds no target and emits nothing, which also
    // stops a page that calls this in answer to changed from looping.
    if (!m_editor)
        return;
    m_editor.reset();
    Q_EMIT changed();
}

void ModelSourcesModel::review()
{
    if (m_reviewing)
        return;
    m_reviewing = true;
    Q_EMIT changed();
}

void ModelSourcesModel::closeReview()
{
    if (!m_reviewing)
        return;
    m_reviewing = false;
    Q_EMIT changed();
}

void ModelSourcesModel::askToRemove(const QString &id)
{
    // Only remembers the source for the confirmation; nothing is removed until confirmRemove() is
    // called.
    if (auto found = source(id)) {
        m_pendingDelete = std::move(found);
        Q_EMIT changed();
    }
}

QString ModelSourcesModel::removeTitle() const
{
    return u"Remove \""_s + (m_pendingDelete ? m_pendingDelete->name : QString()) + u"\"?"_s;
}

void ModelSourcesModel::confirmRemove()
{
    if (!m_pendingDelete)
        return;
    // The id is copied out first because the reset destroys the source that holds it. The pending
    // source is cleared before remove(), so if the store signals a change during that call, the
    // page already sees the confirmation as closed.
    const QString id = m_pendingDelete->id;
    m_pendingDelete.reset();
    if (m_store)
        m_store->remove(id);
    Q_EMIT changed();
}

void ModelSourcesModel::dismissRemove()
{
    // After confirmRemove() nothing is pending any more, so a late dismissal does nothing.
    if (!m_pendingDelete)
        return;
    m_pendingDelete.reset();
    Q_EMIT changed();
}

} // namespace kestrel
