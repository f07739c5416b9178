#pragma once

#include "kit/config/modellisting.h"
#include "kit/config/modelsource.h"
#include "kit/config/opencodeconfigfile.h"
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
    qsizetype modelsAfter = 0;          // entries in the block to write
    std::optional<QByteArray> before;   // the block as found, in the file's form (UTF-8)
    QByteArray after;                   // the whole block to write, in the file's form; empty when JSON cannot hold it

    bool isEmpty() const
    {
        return !isNewProvider && providerChanges.isEmpty() && added.isEmpty() && changed.isEmpty() && removed.isEmpty();
    }
    qsizetype modelCount() const { return modelsAfter; }
    // The block to write as an object, read back from `after` (empty when that is).
    QJsonObject providerBlock() const;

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
// rather than written a second time; the permission tables in `order`, the file's own.
Result<QByteArray> mergedText(const QList<ModelSyncPlan> &plans, const QJsonObject &config,
                              const OpenCodeConfigFile::KeyOrder &order = {});

// One model's entry as planned: the members the planner sets, over the entry found in the file,
// whose other members are carried over. It is held apart rather than built as an object, so
// that a check of thousands of models compares and writes them without an object each.
struct ModelEntry {
    struct Limit {
        qint64 context = 0;
        qint64 output = 0;
    };

    std::optional<QJsonObject> old;         // the entry found, when it is an object
    std::optional<QString> name;            // unset: the old entry's stays
    std::optional<Limit> limit;             // unset: the old entry's stays
    std::optional<QStringList> input;       // the modalities' sides, each set over the old
    std::optional<QStringList> output;      // entry's modalities; both unset: those stay
    std::optional<bool> attachment;         // each unset: the old entry's stays
    std::optional<bool> reasoning;
    std::optional<bool> toolCall;
    std::optional<bool> temperature;
};

ModelEntry modelEntry(const DiscoveredModel &model, std::optional<QJsonObject> old);
// What the entry changes in the old one, for the review.
QStringList modelChanges(const ModelEntry &entry);
// What an added model brings, for the review.
QStringList addedSummary(const ModelEntry &entry);
// The entry as the value of the writer's current member; false when JSON cannot hold it.
bool writeEntry(const ModelEntry &entry, OpenCodeConfigFile::TextWriter &writer);

// The provider block under `providerID` in a configuration, when it is an object.
std::optional<QJsonObject> providerBlock(const QJsonObject &config, const QString &providerID);

} // namespace ModelCatalogSync

} // namespace kestrel
