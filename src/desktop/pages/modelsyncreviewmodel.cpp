/*
 * Turns the store's pending plans into cards of plain text and colours, and carries the user's
 * decision back to the store. The cards are computed afresh at each call; the only state kept here
 * is which previews are open and why the last apply failed. A change in either, or in the store,
 * is announced through changed, and finished says that the review is over.
 */
#include "desktop/pages/modelsyncreviewmodel.h"

#include "kit/config/opencodeconfigfile.h"
#include "kit/core/counted.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

ModelSyncReviewModel::Row changeRow(const ModelSyncPlan::ModelChange &change)
{
    return {change.modelID, change.details.join(u"; "_s)};
}

} // namespace

ModelSyncReviewModel::ModelSyncReviewModel(LocalModelSources &store, QObject *parent) : QObject(parent), m_store(&store)
{
    connect(&store, &LocalModelSources::changed, this, &ModelSyncReviewModel::changed);
}

// Looks for the key in the parsed block and returns the text untouched when there is no string to
// mask. Text that is not a JSON object gives an empty preview, since no key could be found in it.
// The mask has a fixed length, so "abc" and a long key look the same.
QString ModelSyncReviewModel::maskedPreview(const QByteArray &after)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(after, &error);
    QJsonObject block = document.object();
    QJsonObject options = block.value(u"options"_s).toObject();
    const QJsonValue key = options.value(u"apiKey"_s);
    if (!document.isObject() || !key.isString() || key.toString() == ModelCatalogSync::placeholderKey)
        return document.isObject() || after.isEmpty() ? QString::fromUtf8(after) : QString();
    // Qt's JSON objects are values, so the altered options must be put back into the block.
    options.insert(u"apiKey"_s, keyMask.toString());
    block.insert(u"options"_s, options);
    // The file's form orders keys the same way every time, so only the key's value differs.
    const auto masked = OpenCodeConfigFile::serialize(block);
    return masked ? QString::fromUtf8(*masked) : QString();
}

// Sections come in a fixed order and an empty list adds none. With 3 unchanged models the card
// says "3 unchanged"; with 0 the optional stays empty. The preview is built only while it is open.
ModelSyncReviewModel::Card ModelSyncReviewModel::card(const ModelSyncPlan &plan, bool showingJSON)
{
    Card card;
    card.providerID = plan.providerID;
    card.isNewProvider = plan.isNewProvider;
    card.modelsAfter = modelCount(plan.modelCount()) + u" after"_s;
    if (!plan.providerChanges.isEmpty()) {
        Section section{u"Provider"_s, DesignColors::textMuted, {}};
        for (const QString &change : plan.providerChanges)
            section.rows.append({change, {}});
        card.sections.append(std::move(section));
    }
    if (!plan.added.isEmpty()) {
        Section section{u"Added"_s, DesignColors::success, {}};
        for (const ModelSyncPlan::ModelChange &change : plan.added)
            section.rows.append(changeRow(change));
        card.sections.append(std::move(section));
    }
    if (!plan.changed.isEmpty()) {
        Section section{u"Updated"_s, DesignColors::accent, {}};
        for (const ModelSyncPlan::ModelChange &change : plan.changed)
            section.rows.append(changeRow(change));
        card.sections.append(std::move(section));
    }
    if (!plan.removed.isEmpty()) {
        Section section{u"Removed (no longer served)"_s, DesignColors::danger, {}};
        for (const QString &id : plan.removed)
            section.rows.append({id, {}});
        card.sections.append(std::move(section));
    }
    if (plan.unchanged >= 1)
        card.unchanged = QString::number(plan.unchanged) + u" unchanged"_s;
    card.showingJSON = showingJSON;
    if (showingJSON)
        card.preview = maskedPreview(plan.after);
    return card;
}

QList<ModelSyncReviewModel::Card> ModelSyncReviewModel::cards() const
{
    QList<Card> cards;
    // The pointer turns null once the store is destroyed; the review then has no cards.
    if (!m_store)
        return cards;
    for (const ModelSyncPlan &plan : m_store->pending())
        cards.append(card(plan, m_showingJSON.contains(plan.providerID)));
    return cards;
}

QString ModelSyncReviewModel::footer() const
{
    return m_store && m_store->activeTurns() > 0 ? runningFooter.toString() : idleFooter.toString();
}

bool ModelSyncReviewModel::canApply() const { return m_store && !m_store->pending().isEmpty(); }

void ModelSyncReviewModel::setShowingJSON(const QString &providerID, bool open)
{
    // Stops a call that changes nothing from sending changed and causing a redraw.
    if (open == m_showingJSON.contains(providerID))
        return;
    if (open)
        m_showingJSON.insert(providerID);
    else
        m_showingJSON.remove(providerID);
    Q_EMIT changed();
}

void ModelSyncReviewModel::apply()
{
    if (!canApply())
        return;
    m_store->apply();
    // Tested again because the pointer may have turned null during the call.
    if (m_store && m_store->pending().isEmpty()) {
        Q_EMIT finished();
        return;
    }
    // The store kept the plans: say why here too, so the review can be mended and tried again.
    m_failure = m_store ? m_store->problem() : std::nullopt;
    // Makes sure a sheet that stays open has some reason to show.
    if (!m_failure)
        m_failure = u"opencode.json wasn't written."_s;
    Q_EMIT changed();
}

void ModelSyncReviewModel::putOff() { Q_EMIT finished(); }

} // namespace kestrel
