#pragma once

#include "kit/config/modellisting.h"
#include "kit/config/modelsource.h"
#include "kit/core/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

// What a check would change in one provider block of opencode.json, for the user to review.
struct ModelSyncPlan {
    struct ModelChange {
        QString modelID;
        QStringList details; // change texts of a changed model, summary texts of an added one
        bool operator==(const ModelChange &) const = default;
    };

    QString providerID;
    bool isNewProvider = false;
    QStringList providerChanges; // package, name, base URL, API key, in that order
    QList<ModelChange> added;    // ascending by id
    QList<ModelChange> changed;  // ascending by id
    QStringList removed;         // ascending
    qint64 unchanged = 0;
    QJsonObject providerBlock;          // the whole block to write
    std::optional<QByteArray> before;   // the block as found, in the file's form (UTF-8)
    QByteArray after;                   // providerBlock in the file's form; empty when JSON cannot hold it

    bool isEmpty() const
    {
        return !isNewProvider && providerChanges.isEmpty() && added.isEmpty() && changed.isEmpty() && removed.isEmpty();
    }
    qsizetype modelCount() const;

    bool operator==(const ModelSyncPlan &) const = default;
};

// Plans a provider block from a source and its listing. The planner owns a few members of the
// block and of each model entry; everything else the user or OpenCode put there is kept.
namespace ModelCatalogSync {

inline constexpr QLatin1StringView placeholderKey{"none"};
inline constexpr qint64 defaultOutputLimit = 4096;

// `existing` is the member of "provider" under the source's id when that is an object.
ModelSyncPlan plan(const ModelSource &source, const QList<DiscoveredModel> &models,
                   const std::optional<QJsonObject> &existing);

// The configuration with each plan's block in place under "provider" (a later plan for the
// same id wins); every other member stays.
QJsonObject merge(const QList<ModelSyncPlan> &plans, QJsonObject config);
// The merged configuration in the file's form, each plan's block taken from its `after` text
// rather than written a second time.
Result<QByteArray> mergedText(const QList<ModelSyncPlan> &plans, const QJsonObject &config);

QJsonObject modelEntry(const DiscoveredModel &model, const std::optional<QJsonObject> &old);
QStringList modelChanges(const QJsonObject &old, const QJsonObject &entry);
QStringList addedSummary(const QJsonObject &entry);

// The provider block under `providerID` in a configuration, when it is an object.
std::optional<QJsonObject> providerBlock(const QJsonObject &config, const QString &providerID);

} // namespace ModelCatalogSync

} // namespace kestrel
