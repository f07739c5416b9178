/*
 * Works out how a provider's block changes when a fresh listing of its models is taken in, and
 * merges such plans into the configuration. plan turns each listed model into a ModelEntry laid
 * over the stored one, describes it through modelChanges or addedSummary, and writes it through
 * writeEntry. The new block is kept as text in the plan's after; merge parses that text back into
 * objects, while mergedText hands it to the serializer unparsed. An empty after marks a block that
 * could not be written, which mergedText reports as an error. The merging of old and new members
 * relies on QJsonObject iterating in ascending key order.
 */
#include "kit/config/modelcatalogsync.h"

#include "kit/config/jsonvalues.h"

#include <QCborValue>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace kestrel {

using namespace Qt::StringLiterals;

QJsonObject ModelSyncPlan::providerBlock() const
{
    // Text that does not parse gives an empty object instead of an error, so a caller that must
    // tell the two apart has to look at after itself.
    const auto block = OpenCodeConfigFile::parse(after);
    return block ? *block : QJsonObject{};
}

namespace ModelCatalogSync {
namespace {

constexpr QStringView arrow = u" \u2192 ";
// Keys the planner used to write and OpenCode never read.
constexpr std::array legacyKeys{"contextWindow"_L1, "maxOutputTokens"_L1, "force"_L1};

// Keeps a missing or mistyped value apart from an empty object, which toObject alone would not.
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
    // A fraction is no count: 4096.5 gives nothing, while 4096.0 goes on.
    if (std::trunc(d) != d)
        return std::nullopt;
    // The largest qint64 has no exact double, so the test is against the next value up, with >=.
    // The lower bound is itself a valid qint64, hence the plain < below. Without these tests the
    // cast would be undefined.
    if (d >= 9223372036854775808.0)
        return std::numeric_limits<qint64>::max();
    if (d < -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(d);
}

// For display alone: a fraction is cut off, so 4096.7 reads "4096", and whatever is no number
// reads "unset".
QString numberText(const QJsonValue &value)
{
    if (!value.isDouble())
        return u"unset"_s;
    const QCborValue exact = QCborValue::fromJsonValue(value);
    if (exact.isInteger())
        return QString::number(exact.toInteger());
    const double d = std::trunc(value.toDouble());
    // Below this bound the cast loses nothing. Larger values are formatted as doubles with 'f',
    // which avoids an exponent.
    if (std::abs(d) < 9007199254740992.0)
        return QString::number(qint64(d));
    return QString::number(d, 'f', 0);
}

// Null, arrays and objects fall through to numberText and read "unset". Strings are quoted, so an
// empty one stays visible.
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
    // Null counts as a value here, so null against absent is a difference.
    if (a.isUndefined() || b.isUndefined())
        return a.isUndefined() && b.isUndefined();
    return a == b;
}

QString oldText(const QJsonValue &value) { return value.isString() ? value.toString() : QString(); }

bool equalsString(const QJsonValue &value, const QString &text) { return value.isString() && value.toString() == text; }

} // namespace

// Nothing comes back when either the "provider" section or the block is missing or no object;
// handed to plan, that means a new provider.
std::optional<QJsonObject> providerBlock(const QJsonObject &config, const QString &providerID)
{
    const auto providers = objectOf(config.value("provider"_L1));
    if (!providers)
        return std::nullopt;
    return objectOf(providers->value(providerID));
}

// Decides member by member whether the listing sets a value. A member left unset keeps the old
// entry's value when writeEntry runs, and modelChanges does not report it.
ModelEntry modelEntry(const DiscoveredModel &model, std::optional<QJsonObject> old)
{
    ModelEntry entry;
    // A listed name wins, and the id serves only when no name is stored either. With a stored name
    // and none listed, entry.name stays unset and the stored one remains.
    if (model.name && !model.name->isEmpty())
        entry.name = *model.name;
    else if (!old || !old->contains("name"_L1))
        entry.name = model.id;

    const QJsonObject oldLimit = old ? old->value("limit"_L1).toObject() : QJsonObject{};
    // The two limits are written as a pair, so a missing output has to be filled in: from the
    // stored entry if that is at least 1, else from defaultOutputLimit. A listed context of 32768
    // over a stored {"context": 8192, "output": 4096} gives 32768 and 4096.
    if (model.contextLimit) {
        qint64 output = defaultOutputLimit;
        if (model.outputLimit)
            output = *model.outputLimit;
        else if (const auto kept = integral(oldLimit.value("output"_L1)); kept && *kept >= 1)
            output = *kept;
        entry.limit = ModelEntry::Limit{*model.contextLimit, output};
    } else if (model.outputLimit) {
        // An output limit alone is used only beside a stored positive context; otherwise the limit
        // stays unset and the old member is left as it is.
        if (const auto context = integral(oldLimit.value("context"_L1)); context && *context > 0)
            entry.limit = ModelEntry::Limit{*context, *model.outputLimit};
    }

    entry.input = model.inputModalities;
    entry.output = model.outputModalities;
    entry.attachment = model.attachment;
    entry.reasoning = model.reasoning;
    entry.toolCall = model.toolCall;
    entry.temperature = model.temperature;
    // Moved last, because the name and limit steps above still read old.
    entry.old = std::move(old);
    return entry;
}

namespace {

// The members the planner sets, in the file's key order, each as the entry holds it: a value of
// its own, or nothing when the old entry's stays.
enum class Owned { attachment, limit, modalities, name, reasoning, temperature, toolCall };
// Must stay in ascending key order: writeEntry walks this table and the old entry's members side
// by side, and a key out of place would be written out of order or twice.
constexpr std::array<std::pair<QLatin1StringView, Owned>, 7> ownedKeys{{
    {"attachment"_L1, Owned::attachment},
    {"limit"_L1, Owned::limit},
    {"modalities"_L1, Owned::modalities},
    {"name"_L1, Owned::name},
    {"reasoning"_L1, Owned::reasoning},
    {"temperature"_L1, Owned::temperature},
    {"tool_call"_L1, Owned::toolCall},
}};

// The members compared one value to one value, in the order the review names them.
constexpr std::array<std::pair<QLatin1StringView, Owned>, 5> plainKeys{{
    {"name"_L1, Owned::name},
    {"attachment"_L1, Owned::attachment},
    {"reasoning"_L1, Owned::reasoning},
    {"tool_call"_L1, Owned::toolCall},
    {"temperature"_L1, Owned::temperature},
}};

// Two levels of absence: a null pointer means the member is no yes-or-no ability, an empty
// optional means the listing did not say.
const std::optional<bool> *ability(const ModelEntry &entry, Owned key)
{
    switch (key) {
    case Owned::attachment: return &entry.attachment;
    case Owned::reasoning: return &entry.reasoning;
    case Owned::temperature: return &entry.temperature;
    case Owned::toolCall: return &entry.toolCall;
    default: return nullptr;
    }
}

bool isSet(const ModelEntry &entry, Owned key)
{
    switch (key) {
    case Owned::limit: return entry.limit.has_value();
    // One listed side is enough; writeModalities fills the other from the old entry.
    case Owned::modalities: return entry.input || entry.output;
    case Owned::name: return entry.name.has_value();
    // ability returns null for the members handled above, so a new Owned value needs a case here
    // or there before this dereference.
    default: return ability(entry, key)->has_value();
    }
}

// A set member's own value, for the members compared one value to one value.
QJsonValue ownValue(const ModelEntry &entry, Owned key)
{
    // Expects isSet to hold for the key, since the optional is dereferenced unchecked;
    // modelChanges tests that first.
    if (key == Owned::name)
        return *entry.name;
    if (const auto *value = ability(entry, key))
        return **value;
    return QJsonValue(QJsonValue::Undefined);
}

// The old value of an owned member as the entry holds it, absent when it has none.
QJsonValue oldValue(const ModelEntry &entry, QLatin1StringView key)
{
    return entry.old ? entry.old->value(key) : QJsonValue(QJsonValue::Undefined);
}

using Side = std::pair<QLatin1StringView, const std::optional<QStringList> *>;
// The pointers lead into the entry, so the result must not outlive it. Input comes before output
// because writeModalities merges in key order.
std::array<Side, 2> sides(const ModelEntry &entry)
{
    return {Side{"input"_L1, &entry.input}, Side{"output"_L1, &entry.output}};
}

// The old modalities object with the listed sides in place of its own; anything else it holds
// is carried over.
bool writeModalities(const ModelEntry &entry, OpenCodeConfigFile::TextWriter &writer)
{
    const QJsonObject old = oldValue(entry, "modalities"_L1).toObject();
    const auto listed = sides(entry);
    writer.openObject();
    std::size_t next = 0;
    // Writes the listed sides that sort before the given key, and the remaining ones for a null
    // key. It stops at an equal key without consuming it, so that the loop below can replace that
    // member in place.
    const auto sidesUpTo = [&](const QString *key) {
        for (; next < listed.size(); ++next) {
            const auto &[name, list] = listed[next];
            if (key && QStringView(*key).compare(name) <= 0)
                return;
            if (*list) {
                writer.member(name);
                writer.strings(**list);
            }
        }
    };
    bool ok = true;
    for (auto it = old.constBegin(); it != old.constEnd() && ok; ++it) {
        const QString key = it.key();
        sidesUpTo(&key);
        const std::optional<QStringList> *side = nullptr;
        // With both sides listed and an old object of "audio" and "input", "audio" is copied,
        // "input" is written from the listing, and "output" follows in the last sidesUpTo call.
        if (next < listed.size() && key == listed[next].first)
            side = listed[next++].second;
        writer.member(key);
        // A side that was not listed keeps its old value, whatever type that has.
        if (side && *side)
            writer.strings(**side);
        else
            ok = writer.value(it.value());
    }
    sidesUpTo(nullptr);
    writer.closeObject();
    return ok;
}

// Call it only for a member that isSet accepts, as the optionals are dereferenced unchecked. It
// can fail only through modalities, where old values are copied and the writer may refuse one.
bool writeOwned(const ModelEntry &entry, Owned key, OpenCodeConfigFile::TextWriter &writer)
{
    switch (key) {
    // The limit is replaced whole, so further members of an old limit are not carried over;
    // modelChanges notices them by the object's size.
    case Owned::limit:
        writer.openObject();
        writer.member(u"context");
        writer.integer(entry.limit->context);
        writer.member(u"output");
        writer.integer(entry.limit->output);
        writer.closeObject();
        return true;
    case Owned::name:
        writer.string(*entry.name);
        return true;
    case Owned::modalities:
        return writeModalities(entry, writer);
    default:
        writer.boolean(**ability(entry, key));
        return true;
    }
}

bool isLegacy(QStringView key)
{
    return std::find(legacyKeys.begin(), legacyKeys.end(), key) != legacyKeys.end();
}

} // namespace

bool writeEntry(const ModelEntry &entry, OpenCodeConfigFile::TextWriter &writer)
{
    // The old members and the set ones, merged in key order; an old member the planner sets is
    // replaced, a legacy one dropped, any other carried over.
    writer.openObject();
    std::size_t next = 0;
    bool ok = true;
    // Same scheme as in writeModalities: set members that sort before the key go out first, and an
    // equal key is left for the loop to handle.
    const auto ownedUpTo = [&](const QString *key) {
        for (; next < ownedKeys.size() && ok; ++next) {
            const auto &[name, owned] = ownedKeys[next];
            if (key && QStringView(*key).compare(name) <= 0)
                return;
            if (isSet(entry, owned)) {
                writer.member(name);
                ok = writeOwned(entry, owned, writer);
            }
        }
    };
    if (entry.old) {
        for (auto it = entry.old->constBegin(); it != entry.old->constEnd() && ok; ++it) {
            const QString key = it.key();
            ownedUpTo(&key);
            // Consuming the table entry here keeps the member from being written a second time.
            // Say the old entry holds "cost", "limit" and "name", and the listing sets limit and
            // reasoning: "cost" is copied, "limit" is replaced, "name" is copied because it is
            // unset, and "reasoning" follows at the end.
            if (next < ownedKeys.size() && key == ownedKeys[next].first) {
                const Owned owned = ownedKeys[next++].second;
                writer.member(key);
                ok = isSet(entry, owned) ? writeOwned(entry, owned, writer) : writer.value(it.value());
            } else if (!isLegacy(key)) {
                writer.member(key);
                ok = writer.value(it.value());
            }
        }
    }
    // Writes what sorts after the last old key; for a new model this call writes every set member.
    ownedUpTo(nullptr);
    writer.closeObject();
    return ok;
}

// An empty result means the entry matches the stored one, and plan then counts the model as
// unchanged.
QStringList modelChanges(const ModelEntry &entry)
{
    // Members the entry does not set are the old ones, so only set members can differ.
    QStringList texts;
    if (entry.limit) {
        const QJsonObject a = oldValue(entry, "limit"_L1).toObject();
        const QJsonValue context(entry.limit->context);
        const QJsonValue output(entry.limit->output);
        // The size test catches a missing or an extra member, since the rewritten limit holds
        // exactly two. The text names both numbers even if one differs, as in "context 8192 →
        // 32768, output 4096 → 4096".
        if (a.size() != 2 || a.value("context"_L1) != context || a.value("output"_L1) != output)
            texts.append(u"context "_s + numberText(a.value("context"_L1)) + arrow + numberText(context)
                         + u", output "_s + numberText(a.value("output"_L1)) + arrow + numberText(output));
    }
    if (entry.input || entry.output) {
        // The rest of the object is the old one's, so only the listed sides can differ.
        const QJsonValue old = oldValue(entry, "modalities"_L1);
        const QJsonObject mods = old.toObject();
        const auto listed = sides(entry);
        // An old value that is no object differs in any case, because it will be replaced by one.
        // A stored side that is no list of strings gives nothing from jsonStringList and so
        // differs from the listed one; the order of the strings counts too.
        const bool same = old.isObject() && std::all_of(listed.begin(), listed.end(), [&](const Side &side) {
            return !*side.second || jsonStringList(mods.value(side.first)) == **side.second;
        });
        if (!same) {
            const auto input = entry.input ? entry.input : jsonStringList(mods.value("input"_L1));
            texts.append(u"input "_s + (input ? input->join(u", "_s) : u"unset"_s));
        }
    }
    for (const auto &[key, owned] : plainKeys) {
        if (!isSet(entry, owned))
            continue;
        const QJsonValue a = oldValue(entry, key);
        const QJsonValue b = ownValue(entry, owned);
        // A newly learned ability reads, for example, "reasoning unset → yes".
        if (!same(a, b))
            texts.append(key + u' ' + generalText(a) + arrow + generalText(b));
    }
    // writeEntry drops these keys, so an entry that is otherwise the same still counts as changed.
    if (entry.old) {
        for (const auto key : legacyKeys) {
            if (entry.old->contains(key))
                texts.append(key + u" removed (OpenCode never read it)"_s);
        }
    }
    return texts;
}

QStringList addedSummary(const ModelEntry &entry)
{
    // An added model has no old entry: every member is the entry's own.
    QStringList texts;
    if (entry.limit)
        texts.append(u"context "_s + QString::number(entry.limit->context) + u", output "_s
                     + QString::number(entry.limit->output));
    else
        texts.append(u"no context limit"_s);
    if (entry.input)
        texts.append(u"input "_s + entry.input->join(u", "_s));
    QStringList flags;
    // Comparing the optional with false leaves out an unknown ability: "no tools" appears only
    // when the listing says so.
    if (entry.toolCall == false)
        flags.append(u"no tools"_s);
    if (entry.reasoning == true)
        flags.append(u"reasoning"_s);
    if (entry.attachment == true)
        flags.append(u"attachments"_s);
    if (!flags.isEmpty())
        texts.append(flags.join(u", "_s));
    return texts;
}

// Builds on a copy of the stored block, so members that are not touched here stay. Nothing is
// saved: the outcome is the texts for the user plus the block before and after as text. Models
// missing from the listing go into removed and are absent from after.
ModelSyncPlan plan(const ModelSource &source, const QList<DiscoveredModel> &models,
                   const std::optional<QJsonObject> &existing)
{
    ModelSyncPlan result;
    result.providerID = source.providerID;
    result.isNewProvider = !existing.has_value();
    QJsonObject block = existing.value_or(QJsonObject{});

    const QString npm = source.effectiveNpm();
    // A stored value that is no string counts as different and is replaced; oldText then shows it
    // as empty.
    if (!equalsString(block.value("npm"_L1), npm)) {
        result.providerChanges.append(block.contains("npm"_L1)
                                          ? QString(u"package "_s + oldText(block.value("npm"_L1)) + arrow + npm)
                                          : QString(u"package "_s + npm));
        block.insert("npm"_L1, npm);
    }

    const QString name = trimmedText(source.name);
    // A blank source name leaves a stored name alone. If there is none, the provider's id is
    // filled in without a change text.
    if (!name.isEmpty() && !equalsString(block.value("name"_L1), name)) {
        result.providerChanges.append(block.contains("name"_L1)
                                          ? QString(u"name \""_s + oldText(block.value("name"_L1)) + u'"' + arrow
                                                    + u'"' + name + u'"')
                                          : QString(u"name \""_s + name + u'"'));
        block.insert("name"_L1, name);
    } else if (!block.contains("name"_L1)) {
        block.insert("name"_L1, source.providerID);
    }

    // Starts from the stored options, so other settings in them survive; options that are no
    // object are replaced.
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
    // A blank key in the source does not clear a stored one. With no key on either side
    // placeholderKey is filled in, and no change text is added for that. The texts say that the
    // key changed but do not contain it.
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
    std::vector<ModelEntry> entries;
    entries.reserve(std::size_t(models.size()));
    for (const DiscoveredModel &model : models) {
        // A stored model that is no object counts as absent, so the listed one is reported as
        // added.
        const auto old = objectOf(existingModels.value(model.id));
        ModelEntry entry = modelEntry(model, old);
        if (old) {
            QStringList details = modelChanges(entry);
            if (details.isEmpty())
                ++result.unchanged;
            else
                result.changed.append({model.id, std::move(details)});
        } else {
            result.added.append({model.id, addedSummary(entry)});
        }
        // entries runs parallel to models, and the indexes sorted below serve both.
        entries.push_back(std::move(entry));
    }

    // The block's models in key order, the last listing of an id winning; written straight
    // into the models' text, which stands in for the member when the block is written.
    std::vector<qsizetype> order(entries.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    // Stability keeps listings of the same id in their original order, so the last of a run is the
    // last one listed.
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return models[a].id < models[b].id; });
    OpenCodeConfigFile::TextWriter modelsText(1);
    modelsText.openObject();
    bool writable = true;
    QStringList kept;
    kept.reserve(qsizetype(order.size()));
    for (std::size_t i = 0; i < order.size() && writable; ++i) {
        const QString &id = models[order[i]].id;
        // Skips an id while the next in order is the same. Listed ids b, a, b sort to the indexes
        // 1, 0, 2: index 1 writes "a", index 0 is skipped, and index 2 writes "b". Two members of
        // the same name would otherwise end up in the object.
        if (i + 1 < order.size() && models[order[i + 1]].id == id)
            continue;
        modelsText.member(id);
        writable = writeEntry(entries[std::size_t(order[i])], modelsText);
        kept.append(id);
    }
    modelsText.closeObject();
    result.modelsAfter = kept.size();

    // Both lists ascend, so one walk finds the ids the listing no longer has.
    qsizetype k = 0;
    for (auto it = existingModels.constBegin(); it != existingModels.constEnd(); ++it) {
        const QString id = it.key();
        // k moves forward only. With stored ids a, c, d and kept ids a, b, d, the lookup of c
        // passes a and b, stops at d and reports c as removed; d is then found where k stands.
        while (k < kept.size() && kept.at(k) < id)
            ++k;
        if (k == kept.size() || kept.at(k) != id)
            result.removed.append(id);
    }
    std::sort(result.removed.begin(), result.removed.end());

    const auto byID = [](const ModelSyncPlan::ModelChange &a, const ModelSyncPlan::ModelChange &b) {
        return a.modelID < b.modelID;
    };
    // Stable again, so repeated ids keep the order of the listing.
    std::stable_sort(result.added.begin(), result.added.end(), byID);
    std::stable_sort(result.changed.begin(), result.changed.end(), byID);

    // before stays empty for a new provider, and also when the stored block cannot be serialized.
    if (existing) {
        if (auto text = OpenCodeConfigFile::serialize(*existing))
            result.before = std::move(*text);
    }
    if (writable) {
        // The empty object holds the member's place for the prebuilt text in pieces. If an entry
        // could not be written, this step is skipped and after stays empty.
        block.insert("models"_L1, QJsonObject{});
        const QList<OpenCodeConfigFile::Prebuilt> pieces{{QStringList{u"models"_s}, modelsText.take(), 1}};
        if (auto after = OpenCodeConfigFile::serialize(block, pieces))
            result.after = std::move(*after);
    }
    return result;
}

// Providers without a plan stay as they are, and of two plans for one provider the later wins.
// Each block is parsed from the plan's text, a cost that mergedText avoids.
QJsonObject merge(const QList<ModelSyncPlan> &plans, QJsonObject config)
{
    QJsonObject providers = config.value("provider"_L1).toObject();
    for (const ModelSyncPlan &plan : plans)
        providers.insert(plan.providerID, plan.providerBlock());
    config.insert("provider"_L1, providers);
    return config;
}

Result<QByteArray> mergedText(const QList<ModelSyncPlan> &plans, const QJsonObject &config,
                              const OpenCodeConfigFile::KeyOrder &order)
{
    // Only the last plan for an id is in the file; its block is an empty stand-in in the object,
    // the plan's text in the file.
    QList<OpenCodeConfigFile::Prebuilt> blocks;
    QJsonObject providers = config.value("provider"_L1).toObject();
    QSet<QString> placed;
    // Walked from the back, so the first plan met for an id is the one that counts, the same
    // winner as in merge.
    for (auto plan = plans.crbegin(); plan != plans.crend(); ++plan) {
        if (placed.contains(plan->providerID))
            continue;
        placed.insert(plan->providerID);
        // One unwritable plan fails the whole merge, so no partial text is returned. A plan
        // replaced by a later one for the same provider was skipped above and cannot cause this.
        if (plan->after.isEmpty())
            return makeError(QString(OpenCodeConfigFile::unwritableNumber));
        providers.insert(plan->providerID, QJsonObject{});
        blocks.append({QStringList{u"provider"_s, plan->providerID}, plan->after});
    }
    QJsonObject merged = config;
    merged.insert("provider"_L1, providers);
    // The order is passed on unchanged to the serializer; the planned blocks bring their own text.
    return OpenCodeConfigFile::serialize(merged, blocks, order);
}

} // namespace ModelCatalogSync
} // namespace kestrel
