#include "kit/config/modelcatalogsync.h"

#include "kit/config/jsonvalues.h"
#include "kit/config/opencodeconfigfile.h"

#include <QCborValue>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kestrel {

using namespace Qt::StringLiterals;

qsizetype ModelSyncPlan::modelCount() const
{
    const QJsonValue models = providerBlock.value("models"_L1);
    return models.isObject() ? models.toObject().size() : 0;
}

namespace ModelCatalogSync {
namespace {

constexpr QStringView arrow = u" \u2192 ";
// Keys the planner used to write and OpenCode never read.
constexpr std::array legacyKeys{"contextWindow"_L1, "maxOutputTokens"_L1, "force"_L1};
constexpr std::array plainKeys{"name"_L1, "attachment"_L1, "reasoning"_L1, "tool_call"_L1, "temperature"_L1};

std::optional<QJsonObject> objectOf(const QJsonValue &value)
{
    return value.isObject() ? std::optional<QJsonObject>(value.toObject()) : std::nullopt;
}

// An integral JSON number as a 64-bit count; numbers past 64 bits are held at the largest.
std::optional<qint64> integral(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QCborValue exact = QCborValue::fromJsonValue(value);
    if (exact.isInteger())
        return exact.toInteger();
    const double d = value.toDouble();
    if (std::trunc(d) != d)
        return std::nullopt;
    if (d >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    if (d < -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

QString numberText(const QJsonValue &value)
{
    if (!value.isDouble())
        return u"unset"_s;
    const QCborValue exact = QCborValue::fromJsonValue(value);
    if (exact.isInteger())
        return QString::number(exact.toInteger());
    const double d = std::trunc(value.toDouble());
    if (std::abs(d) < 9007199254740992.0)
        return QString::number(qint64(d));
    return QString::number(d, 'f', 0);
}

QString generalText(const QJsonValue &value)
{
    if (value.isUndefined())
        return u"unset"_s;
    if (value.isBool())
        return value.toBool() ? u"yes"_s : u"no"_s;
    if (value.isString())
        return u'"' + value.toString() + u'"';
    return numberText(value);
}

// Absent (undefined) only equals absent; numbers compare by value, 4096 equal to 4096.0.
bool same(const QJsonValue &a, const QJsonValue &b)
{
    if (a.isUndefined() || b.isUndefined())
        return a.isUndefined() && b.isUndefined();
    return a == b;
}

QJsonValue objectOrAbsent(const QJsonValue &value)
{
    return value.isObject() ? value : QJsonValue(QJsonValue::Undefined);
}

QString oldText(const QJsonValue &value) { return value.isString() ? value.toString() : QString(); }

bool equalsString(const QJsonValue &value, const QString &text) { return value.isString() && value.toString() == text; }

} // namespace

std::optional<QJsonObject> providerBlock(const QJsonObject &config, const QString &providerID)
{
    const auto providers = objectOf(config.value("provider"_L1));
    if (!providers)
        return std::nullopt;
    return objectOf(providers->value(providerID));
}

QJsonObject modelEntry(const DiscoveredModel &model, const std::optional<QJsonObject> &old)
{
    QJsonObject entry = old.value_or(QJsonObject{});
    for (const auto key : legacyKeys)
        entry.remove(key);

    if (model.name && !model.name->isEmpty())
        entry.insert("name"_L1, *model.name);
    else if (!entry.contains("name"_L1))
        entry.insert("name"_L1, model.id);

    const QJsonObject oldLimit = old ? old->value("limit"_L1).toObject() : QJsonObject{};
    if (model.contextLimit) {
        qint64 output = defaultOutputLimit;
        if (model.outputLimit)
            output = *model.outputLimit;
        else if (const auto kept = integral(oldLimit.value("output"_L1)); kept && *kept >= 1)
            output = *kept;
        entry.insert("limit"_L1, QJsonObject{{"context"_L1, *model.contextLimit}, {"output"_L1, output}});
    } else if (model.outputLimit) {
        if (const auto context = integral(oldLimit.value("context"_L1)); context && *context > 0)
            entry.insert("limit"_L1, QJsonObject{{"context"_L1, *context}, {"output"_L1, *model.outputLimit}});
    }

    if (model.inputModalities || model.outputModalities) {
        QJsonObject mods = entry.value("modalities"_L1).toObject();
        if (model.inputModalities)
            mods.insert("input"_L1, QJsonArray::fromStringList(*model.inputModalities));
        if (model.outputModalities)
            mods.insert("output"_L1, QJsonArray::fromStringList(*model.outputModalities));
        entry.insert("modalities"_L1, mods);
    }

    const std::pair<QLatin1StringView, const std::optional<bool> *> abilities[] = {
        {"attachment"_L1, &model.attachment},
        {"reasoning"_L1, &model.reasoning},
        {"tool_call"_L1, &model.toolCall},
        {"temperature"_L1, &model.temperature},
    };
    for (const auto &[key, value] : abilities) {
        if (*value)
            entry.insert(key, **value);
    }
    return entry;
}

QStringList modelChanges(const QJsonObject &old, const QJsonObject &entry)
{
    QStringList texts;
    const QJsonValue oldLimit = objectOrAbsent(old.value("limit"_L1));
    const QJsonValue newLimit = objectOrAbsent(entry.value("limit"_L1));
    if (!same(oldLimit, newLimit)) {
        const QJsonObject a = oldLimit.toObject();
        const QJsonObject b = newLimit.toObject();
        texts.append(u"context "_s + numberText(a.value("context"_L1)) + arrow + numberText(b.value("context"_L1))
                     + u", output "_s + numberText(a.value("output"_L1)) + arrow + numberText(b.value("output"_L1)));
    }
    const QJsonValue oldMods = objectOrAbsent(old.value("modalities"_L1));
    const QJsonValue newMods = objectOrAbsent(entry.value("modalities"_L1));
    if (!same(oldMods, newMods)) {
        const auto input = jsonStringList(newMods.toObject().value("input"_L1));
        texts.append(u"input "_s + (input ? input->join(u", "_s) : u"unset"_s));
    }
    for (const auto key : plainKeys) {
        const QJsonValue a = old.value(key);
        const QJsonValue b = entry.value(key);
        if (!same(a, b))
            texts.append(key + u' ' + generalText(a) + arrow + generalText(b));
    }
    for (const auto key : legacyKeys) {
        if (old.contains(key))
            texts.append(key + u" removed (OpenCode never read it)"_s);
    }

    // Members the planner does not write are carried over, so these differ only when a caller
    // passes an entry of its own; each object is walked once, without building key lists.
    const auto owned = [](const QString &key) {
        return key == "limit"_L1 || key == "modalities"_L1
            || std::find(plainKeys.begin(), plainKeys.end(), key) != plainKeys.end()
            || std::find(legacyKeys.begin(), legacyKeys.end(), key) != legacyKeys.end();
    };
    QStringList others;
    for (auto it = old.constBegin(); it != old.constEnd(); ++it) {
        if (!owned(it.key()) && !same(it.value(), entry.value(it.key())))
            others.append(it.key());
    }
    for (auto it = entry.constBegin(); it != entry.constEnd(); ++it) {
        if (!owned(it.key()) && !old.contains(it.key()))
            others.append(it.key());
    }
    std::sort(others.begin(), others.end());
    for (const QString &key : std::as_const(others))
        texts.append(key + u" changed"_s);
    return texts;
}

QStringList addedSummary(const QJsonObject &entry)
{
    QStringList texts;
    if (const auto limit = objectOf(entry.value("limit"_L1)))
        texts.append(u"context "_s + numberText(limit->value("context"_L1)) + u", output "_s
                     + numberText(limit->value("output"_L1)));
    else
        texts.append(u"no context limit"_s);
    if (const auto mods = objectOf(entry.value("modalities"_L1))) {
        if (const auto input = jsonStringList(mods->value("input"_L1)))
            texts.append(u"input "_s + input->join(u", "_s));
    }
    QStringList flags;
    if (entry.value("tool_call"_L1) == QJsonValue(false))
        flags.append(u"no tools"_s);
    if (entry.value("reasoning"_L1) == QJsonValue(true))
        flags.append(u"reasoning"_s);
    if (entry.value("attachment"_L1) == QJsonValue(true))
        flags.append(u"attachments"_s);
    if (!flags.isEmpty())
        texts.append(flags.join(u", "_s));
    return texts;
}

ModelSyncPlan plan(const ModelSource &source, const QList<DiscoveredModel> &models,
                   const std::optional<QJsonObject> &existing)
{
    ModelSyncPlan result;
    result.providerID = source.providerID;
    result.isNewProvider = !existing.has_value();
    QJsonObject block = existing.value_or(QJsonObject{});

    const QString npm = source.effectiveNpm();
    if (!equalsString(block.value("npm"_L1), npm)) {
        result.providerChanges.append(block.contains("npm"_L1)
                                          ? QString(u"package "_s + oldText(block.value("npm"_L1)) + arrow + npm)
                                          : QString(u"package "_s + npm));
        block.insert("npm"_L1, npm);
    }

    const QString name = trimmedText(source.name);
    if (!name.isEmpty() && !equalsString(block.value("name"_L1), name)) {
        result.providerChanges.append(block.contains("name"_L1)
                                          ? QString(u"name \""_s + oldText(block.value("name"_L1)) + u'"' + arrow
                                                    + u'"' + name + u'"')
                                          : QString(u"name \""_s + name + u'"'));
        block.insert("name"_L1, name);
    } else if (!block.contains("name"_L1)) {
        block.insert("name"_L1, source.providerID);
    }

    QJsonObject options = block.value("options"_L1).toObject();
    const QString baseURL = trimmedText(source.baseURL);
    if (!equalsString(options.value("baseURL"_L1), baseURL)) {
        // Texts are shown and logged: a password or token inside the URL stays hidden there.
        result.providerChanges.append(options.contains("baseURL"_L1)
                                          ? QString(u"base URL "_s + maskedURL(oldText(options.value("baseURL"_L1)))
                                                    + arrow + maskedURL(baseURL))
                                          : QString(u"base URL "_s + maskedURL(baseURL)));
        options.insert("baseURL"_L1, baseURL);
    }
    const QString key = source.apiKey ? trimmedText(*source.apiKey) : QString();
    if (!key.isEmpty()) {
        if (!equalsString(options.value("apiKey"_L1), key)) {
            result.providerChanges.append(options.contains("apiKey"_L1) ? u"API key changed"_s : u"API key set"_s);
            options.insert("apiKey"_L1, key);
        }
    } else if (!options.contains("apiKey"_L1)) {
        options.insert("apiKey"_L1, placeholderKey);
    }
    block.insert("options"_L1, options);

    const QJsonObject existingModels = block.value("models"_L1).toObject();
    // Gathered in key order, so the object below is built by appending rather than by
    // inserting into the middle of a sorted array once per model.
    std::map<QString, QJsonObject> newModels;
    for (const DiscoveredModel &model : models) {
        const auto old = objectOf(existingModels.value(model.id));
        QJsonObject entry = modelEntry(model, old);
        if (old) {
            QStringList details = modelChanges(*old, entry);
            if (details.isEmpty())
                ++result.unchanged;
            else
                result.changed.append({model.id, std::move(details)});
        } else {
            result.added.append({model.id, addedSummary(entry)});
        }
        newModels.insert_or_assign(model.id, std::move(entry));
    }
    for (auto it = existingModels.begin(); it != existingModels.end(); ++it) {
        if (!newModels.contains(it.key()))
            result.removed.append(it.key());
    }
    std::sort(result.removed.begin(), result.removed.end());

    QJsonObject modelsObject;
    for (auto &[id, entry] : newModels)
        modelsObject.insert(id, entry);
    block.insert("models"_L1, modelsObject);

    const auto byID = [](const ModelSyncPlan::ModelChange &a, const ModelSyncPlan::ModelChange &b) {
        return a.modelID < b.modelID;
    };
    std::stable_sort(result.added.begin(), result.added.end(), byID);
    std::stable_sort(result.changed.begin(), result.changed.end(), byID);

    if (existing) {
        if (auto text = OpenCodeConfigFile::serialize(*existing))
            result.before = std::move(*text);
    }
    if (auto after = OpenCodeConfigFile::serialize(block))
        result.after = std::move(*after);
    result.providerBlock = std::move(block);
    return result;
}

QJsonObject merge(const QList<ModelSyncPlan> &plans, QJsonObject config)
{
    QJsonObject providers = config.value("provider"_L1).toObject();
    for (const ModelSyncPlan &plan : plans)
        providers.insert(plan.providerID, plan.providerBlock);
    config.insert("provider"_L1, providers);
    return config;
}

Result<QByteArray> mergedText(const QList<ModelSyncPlan> &plans, const QJsonObject &config)
{
    // Only the last plan for an id is in the file. A block without its text is written from the
    // value, which fails as it failed at planning.
    QList<OpenCodeConfigFile::Prebuilt> blocks;
    QSet<QString> placed;
    for (auto plan = plans.crbegin(); plan != plans.crend(); ++plan) {
        if (placed.contains(plan->providerID))
            continue;
        placed.insert(plan->providerID);
        if (!plan->after.isEmpty())
            blocks.append({QStringList{u"provider"_s, plan->providerID}, plan->after});
    }
    return OpenCodeConfigFile::serialize(merge(plans, config), blocks);
}

} // namespace ModelCatalogSync
} // namespace kestrel
