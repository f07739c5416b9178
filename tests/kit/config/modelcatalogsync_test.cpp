#include "kit/config/modelcatalogsync.h"
#include "kit/config/opencodeconfigfile.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "support/printers.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

using Change = ModelSyncPlan::ModelChange;

QJsonObject object(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

QByteArray written(const ModelCatalogSync::ModelEntry &entry)
{
    OpenCodeConfigFile::TextWriter writer;
    EXPECT_TRUE(ModelCatalogSync::writeEntry(entry, writer));
    return writer.take();
}

ModelSource home(std::optional<QString> key = u"sk-home"_s)
{
    ModelSource s;
    s.id = u"A"_s;
    s.providerID = u"home"_s;
    s.name = u"Home"_s;
    s.baseURL = u" http://localhost:8000/v1 "_s;
    s.apiKey = std::move(key);
    return s;
}

DiscoveredModel model(const QString &id, std::optional<qint64> context = std::nullopt,
                      std::optional<qint64> output = std::nullopt)
{
    DiscoveredModel m;
    m.id = id;
    m.contextLimit = context;
    m.outputLimit = output;
    return m;
}

TEST(ModelCatalogSync, PlansANewProviderAndThenNothing)
{
    const QList<DiscoveredModel> models{model(u"b"_s), model(u"a"_s, 131072)};
    const ModelSyncPlan plan = ModelCatalogSync::plan(home(), models, std::nullopt);
    EXPECT_TRUE(plan.isNewProvider);
    EXPECT_FALSE(plan.isEmpty());
    EXPECT_EQ(plan.providerChanges, (QStringList{u"package @ai-sdk/openai-compatible"_s, u"name \"Home\""_s,
                                                 u"base URL http://localhost:8000/v1"_s, u"API key set"_s}));
    EXPECT_EQ(plan.added, (QList<Change>{{u"a"_s, {u"context 131072, output 4096"_s}}, {u"b"_s, {u"no context limit"_s}}}));
    EXPECT_EQ(plan.before, std::nullopt);
    EXPECT_EQ(plan.modelCount(), 2);
    EXPECT_EQ(plan.providerBlock().value("models"_L1)["a"_L1].toObject(),
              object(R"({"name": "a", "limit": {"context": 131072, "output": 4096}})"));
    EXPECT_EQ(plan.providerBlock().value("options"_L1).toObject(),
              object(R"({"baseURL": "http://localhost:8000/v1", "apiKey": "sk-home"})"));

    // Applied, then planned again: nothing to do, every model counted as unchanged.
    const ModelSyncPlan again = ModelCatalogSync::plan(home(), models, plan.providerBlock());
    EXPECT_TRUE(again.isEmpty());
    EXPECT_EQ(again.unchanged, 2);
    EXPECT_EQ(again.before, plan.after);
    EXPECT_EQ(again.after, plan.after);
}

TEST(ModelCatalogSync, KeyAndNameRules)
{
    struct Case {
        const char *name;
        ModelSource source;
        std::optional<QJsonObject> existing;
        QJsonValue expectedName;
        QJsonValue expectedKey;
        QStringList texts;
    };
    ModelSource blank = home(std::nullopt);
    blank.name = u"  "_s;
    ModelSource spaces = home(u"   "_s);
    ModelSource renamed = home(u"sk-new"_s);
    renamed.name = u" Lab "_s;
    const QJsonObject block = object(R"({"npm": "@ai-sdk/openai-compatible", "name": "Mine",
        "options": {"baseURL": "http://localhost:8000/v1", "apiKey": "sk-old", "timeout": 5}})");
    const Case cases[] = {
        {"no key on a new block", home(std::nullopt), std::nullopt, u"Home"_s, u"none"_s,
         {u"package @ai-sdk/openai-compatible"_s, u"name \"Home\""_s, u"base URL http://localhost:8000/v1"_s}},
        {"blank name and key keep the block's", blank, block, u"Mine"_s, u"sk-old"_s, {}},
        {"blank key keeps the block's", spaces, block, u"Home"_s, u"sk-old"_s, {u"name \"Mine\" → \"Home\""_s}},
        {"blank name on a new block", blank, std::nullopt, u"home"_s, u"none"_s,
         {u"package @ai-sdk/openai-compatible"_s, u"base URL http://localhost:8000/v1"_s}},
        {"changed key and name", renamed, block, u"Lab"_s, u"sk-new"_s, {u"name \"Mine\" → \"Lab\""_s, u"API key changed"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ModelSyncPlan plan = ModelCatalogSync::plan(c.source, {}, c.existing);
        EXPECT_EQ(plan.providerChanges, c.texts);
        EXPECT_EQ(plan.providerBlock().value("name"_L1), c.expectedName);
        EXPECT_EQ(plan.providerBlock().value("options"_L1)["apiKey"_L1], c.expectedKey);
        if (c.existing) {
            EXPECT_EQ(plan.providerBlock().value("options"_L1)["timeout"_L1], QJsonValue(5)) << "unknown options stay";
        }
        for (const QString &text : plan.providerChanges)
            EXPECT_FALSE(text.contains(u"sk-"_s)) << "a key never shows in a text";
    }
}

TEST(ModelCatalogSync, OldPackageAndBaseURLAreNamed)
{
    ModelSource source = home();
    source.npm = u"@ai-sdk/openai"_s;
    source.baseURL = u"https://me:secret@gpu.lan/v1?token=abc"_s;
    const QJsonObject block = object(R"({"npm": 7, "name": "Home", "options": {"baseURL": "http://old/v1", "apiKey": "sk-home"}})");
    const ModelSyncPlan plan = ModelCatalogSync::plan(source, {}, block);
    EXPECT_EQ(plan.providerChanges,
              (QStringList{u"package  → @ai-sdk/openai"_s, u"base URL http://old/v1 → https://***@gpu.lan/v1?token=***"_s}));
    EXPECT_EQ(plan.providerBlock().value("options"_L1)["baseURL"_L1].toString(), u"https://me:secret@gpu.lan/v1?token=abc"_s)
        << "the file holds the real address";
}

TEST(ModelCatalogSync, BuildsModelEntries)
{
    struct Case {
        const char *name;
        DiscoveredModel model;
        std::optional<QJsonObject> old;
        QJsonObject expected;
    };
    DiscoveredModel named = model(u"m"_s);
    named.name = u"Listed"_s;
    DiscoveredModel emptyName = model(u"m"_s);
    emptyName.name = u""_s;
    DiscoveredModel vision = model(u"m"_s);
    vision.inputModalities = QStringList{u"text"_s, u"image"_s};
    vision.attachment = true;
    DiscoveredModel abilities = model(u"m"_s);
    abilities.reasoning = true;
    abilities.toolCall = false;
    DiscoveredModel speaking = model(u"m"_s);
    speaking.outputModalities = QStringList{u"audio"_s};
    const Case cases[] = {
        {"context only, no old entry", model(u"m"_s, 131072), std::nullopt,
         object(R"({"name": "m", "limit": {"context": 131072, "output": 4096}})")},
        {"old output kept", model(u"m"_s, 131072), object(R"({"name": "m", "limit": {"context": 1, "output": 8192, "x": 1}})"),
         object(R"({"name": "m", "limit": {"context": 131072, "output": 8192}})")},
        {"old output of zero", model(u"m"_s, 131072), object(R"({"name": "m", "limit": {"context": 1, "output": 0}})"),
         object(R"({"name": "m", "limit": {"context": 131072, "output": 4096}})")},
        {"output only, old context", model(u"m"_s, std::nullopt, 1000),
         object(R"({"name": "m", "limit": {"context": 32768, "output": 1}})"),
         object(R"({"name": "m", "limit": {"context": 32768, "output": 1000}})")},
        {"output only, no old context", model(u"m"_s, std::nullopt, 1000), object(R"({"name": "m", "limit": "x"})"),
         object(R"({"name": "m", "limit": "x"})")},
        {"legacy keys go, unknown keys stay", model(u"m"_s),
         object(R"({"name": "mine", "maxOutputTokens": 1, "contextWindow": 2, "force": true, "cost": {"input": 1}})"),
         object(R"({"name": "mine", "cost": {"input": 1}})")},
        {"listed name replaces the user's", named, object(R"({"name": "mine"})"), object(R"({"name": "Listed"})")},
        {"empty listed name keeps the user's", emptyName, object(R"({"name": "mine"})"), object(R"({"name": "mine"})")},
        {"modalities merge by side", vision, object(R"({"name": "m", "modalities": {"input": ["text"], "output": ["text"], "x": 1}})"),
         object(R"({"name": "m", "attachment": true, "modalities": {"input": ["text", "image"], "output": ["text"], "x": 1}})")},
        {"modalities over something else", speaking, object(R"({"name": "m", "modalities": "odd"})"),
         object(R"({"name": "m", "modalities": {"output": ["audio"]}})")},
        {"modalities around their own members", speaking,
         object(R"({"name": "m", "modalities": {"extra": 0, "input": ["text"], "output": ["text"], "z": [1]}})"),
         object(R"({"name": "m", "modalities": {"extra": 0, "input": ["text"], "output": ["audio"], "z": [1]}})")},
        {"known abilities only", abilities, object(R"({"name": "m", "temperature": false})"),
         object(R"({"name": "m", "reasoning": true, "tool_call": false, "temperature": false})")},
        {"own members around the set ones", abilities, object(R"({"a": [1, {"b": null}], "force": 1, "name": "n", "zz": "last"})"),
         object(R"({"a": [1, {"b": null}], "name": "n", "reasoning": true, "tool_call": false, "zz": "last"})")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(ModelCatalogSync::modelEntry(c.model, c.old)), OpenCodeConfigFile::serialize(c.expected).valueOr({}));
    }
}

TEST(ModelCatalogSync, DescribesWhatChangedInAnEntry)
{
    struct Case {
        const char *name;
        const char *old;
        DiscoveredModel model;
        QStringList texts;
    };
    DiscoveredModel vision = model(u"m"_s);
    vision.inputModalities = QStringList{u"text"_s, u"image"_s};
    vision.attachment = true;
    DiscoveredModel speaking = model(u"m"_s);
    speaking.outputModalities = QStringList{u"audio"_s};
    DiscoveredModel plain = model(u"m"_s);
    plain.name = u"b"_s;
    plain.reasoning = true;
    plain.toolCall = true;
    plain.temperature = true;
    const Case cases[] = {
        {"limits", R"({"name": "m", "limit": {"context": 8192, "output": 8192}})", model(u"m"_s, 131072),
         {u"context 8192 → 131072, output 8192 → 8192"_s}},
        {"limit appears", R"({"name": "m"})", model(u"m"_s, 10), {u"context unset → 10, output unset → 4096"_s}},
        {"limit with a member of its own", R"({"name": "m", "limit": {"context": 10, "output": 4096, "x": 1}})", model(u"m"_s, 10),
         {u"context 10 → 10, output 4096 → 4096"_s}},
        {"numbers by value", R"({"name": "m", "limit": {"context": 4096.0, "output": 1}})", model(u"m"_s, 4096, 1), {}},
        {"input side", R"({"name": "m", "modalities": {"input": ["text"], "output": ["text"]}})", vision,
         {u"input text, image"_s, u"attachment unset → yes"_s}},
        {"same modalities", R"({"name": "m", "attachment": true, "modalities": {"input": ["text", "image"]}})", vision, {}},
        {"output side shows the input", R"({"name": "m", "modalities": {"output": ["text"]}})", speaking, {u"input unset"_s}},
        {"output side shows the old input", R"({"name": "m", "modalities": {"input": ["text"], "output": ["text"]}})", speaking,
         {u"input text"_s}},
        {"an odd old list differs", R"({"name": "m", "attachment": true, "modalities": {"input": ["text", 1]}})", vision,
         {u"input text, image"_s}},
        {"plain values", R"({"name": "a", "reasoning": false, "temperature": 2.9})", plain,
         {u"name \"a\" → \"b\""_s, u"reasoning no → yes"_s, u"tool_call unset → yes"_s, u"temperature 2 → yes"_s}},
        {"a name appears", R"({})", model(u"m"_s), {u"name unset → \"m\""_s}},
        {"legacy keys go, others stay", R"({"name": "m", "maxOutputTokens": 1, "force": 1, "cost": 1, "z": 2})", model(u"m"_s),
         {u"maxOutputTokens removed (OpenCode never read it)"_s, u"force removed (OpenCode never read it)"_s}},
        {"huge numbers", R"({"name": "m", "limit": {"context": 1e30}})", model(u"m"_s, std::numeric_limits<qint64>::max()),
         {u"context 1000000000000000019884624838656 → 9223372036854775807, output unset → 4096"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModelCatalogSync::modelChanges(ModelCatalogSync::modelEntry(c.model, object(c.old))), c.texts);
    }
}

TEST(ModelCatalogSync, SummarisesAddedModels)
{
    DiscoveredModel full = model(u"m"_s, 8, 4);
    full.inputModalities = QStringList{u"text"_s, u"image"_s};
    full.toolCall = false;
    full.reasoning = true;
    full.attachment = true;
    DiscoveredModel outputOnly = model(u"m"_s, std::nullopt, 4);
    outputOnly.toolCall = true;
    outputOnly.outputModalities = QStringList{u"text"_s};
    EXPECT_EQ(ModelCatalogSync::addedSummary(ModelCatalogSync::modelEntry(full, std::nullopt)),
              (QStringList{u"context 8, output 4"_s, u"input text, image"_s, u"no tools, reasoning, attachments"_s}));
    EXPECT_EQ(ModelCatalogSync::addedSummary(ModelCatalogSync::modelEntry(outputOnly, std::nullopt)),
              QStringList{u"no context limit"_s});
}

TEST(ModelCatalogSync, SortsAddsChangesAndRemovals)
{
    const QJsonObject block = object(R"({"npm": "@ai-sdk/openai-compatible", "name": "Home",
        "options": {"baseURL": "http://localhost:8000/v1", "apiKey": "sk-home"},
        "models": {"gone-b": {}, "gone-a": {}, "same": {"name": "same"}, "moved": {"name": "moved", "limit": {"context": 1, "output": 2}},
                   "odd": "not an object"}})");
    const QList<DiscoveredModel> models{model(u"z-new"_s), model(u"moved"_s, 5), model(u"same"_s), model(u"odd"_s),
                                        model(u"same"_s), model(u"a-new"_s)};
    const ModelSyncPlan plan = ModelCatalogSync::plan(home(), models, block);
    EXPECT_FALSE(plan.isNewProvider);
    EXPECT_TRUE(plan.providerChanges.isEmpty());
    QStringList added;
    for (const Change &c : plan.added)
        added.append(c.modelID);
    EXPECT_EQ(added, (QStringList{u"a-new"_s, u"odd"_s, u"z-new"_s})) << "an entry that is no object counts as absent";
    EXPECT_EQ(plan.changed, (QList<Change>{{u"moved"_s, {u"context 1 → 5, output 2 → 2"_s}}}));
    EXPECT_EQ(plan.unchanged, 2) << "each listing of an id counts";
    EXPECT_EQ(plan.removed, (QStringList{u"gone-a"_s, u"gone-b"_s}));
    EXPECT_EQ(plan.providerBlock().value("models"_L1).toObject().keys(),
              (QStringList{u"a-new"_s, u"moved"_s, u"odd"_s, u"same"_s, u"z-new"_s}));
}

TEST(ModelCatalogSync, MergesBlocksAndKeepsTheRest)
{
    ModelSyncPlan first;
    first.providerID = u"a"_s;
    first.after = *OpenCodeConfigFile::serialize(object(R"({"name": "first"})"));
    ModelSyncPlan second = first;
    second.after = *OpenCodeConfigFile::serialize(object(R"({"name": "second"})"));
    ModelSyncPlan other;
    other.providerID = u"b"_s;
    other.after = *OpenCodeConfigFile::serialize(object(R"({"name": "b"})"));

    EXPECT_EQ(ModelCatalogSync::merge({first, other, second}, object(R"({"model": "a/x", "provider": {"a": {"old": 1}, "keep": {}}})")),
              object(R"({"model": "a/x", "provider": {"a": {"name": "second"}, "b": {"name": "b"}, "keep": {}}})"));
    EXPECT_EQ(ModelCatalogSync::merge({other}, object(R"({"provider": "broken"})")),
              object(R"({"provider": {"b": {"name": "b"}}})"));
}

// A model sync writes the whole file: its permission rules, which OpenCode tries in order, stay
// in the order the file gave them.
TEST(ModelCatalogSync, TheMergedTextKeepsThePermissionTablesInTheFilesOrder)
{
    const QByteArray file = R"({"permission": {"bash": {"git*": "allow", "git push*": "deny"}}, "provider": {}})";
    const QJsonObject config = QJsonDocument::fromJson(file).object();
    const ModelSyncPlan plan = ModelCatalogSync::plan(home(), {model(u"a"_s)}, std::nullopt);
    const auto text = ModelCatalogSync::mergedText({plan}, config, OpenCodeConfigFile::permissionOrder(file).value());
    ASSERT_TRUE(text.ok());
    EXPECT_GT(text->indexOf("\"git push*\""), text->indexOf("\"git*\""));
    EXPECT_EQ(QJsonDocument::fromJson(*text).object(), ModelCatalogSync::merge({plan}, config));
}

TEST(ModelCatalogSync, TheMergedTextUsesTheLastPlanOfEachProvider)
{
    const QJsonObject config = object(R"({"model": "home/a", "provider": {"home": {"old": 1}, "keep": {"x": [1, {"y": "z"}]}}})");
    const QJsonObject existing = object(R"({"models": {"a": {"name": "A", "cost": {"input": 1.5}}}})");
    const ModelSyncPlan first = ModelCatalogSync::plan(home(), {model(u"a"_s, 8192)}, existing);
    const ModelSyncPlan second = ModelCatalogSync::plan(home(u"sk-other"_s), {model(u"a"_s), model(u"b"_s, 4096, 512)}, existing);
    ModelSource lab = home();
    lab.providerID = u"lab"_s;
    const ModelSyncPlan fresh = ModelCatalogSync::plan(lab, {model(u"c\u00e9\"q\""_s)}, std::nullopt);

    // The same bytes as writing the merged object whole, whichever plan came last for an id.
    const QList<QList<ModelSyncPlan>> orders{{first}, {first, second}, {second, fresh, first}, {fresh}};
    for (const QList<ModelSyncPlan> &plans : orders) {
        SCOPED_TRACE(plans.size());
        const auto text = ModelCatalogSync::mergedText(plans, config);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, OpenCodeConfigFile::serialize(ModelCatalogSync::merge(plans, config)).valueOr({}));
    }

    // A block that JSON cannot hold fails the whole text, even after an earlier plan that could.
    QJsonObject broken = existing;
    broken.insert(u"weight"_s, std::numeric_limits<double>::infinity());
    const ModelSyncPlan unwritable = ModelCatalogSync::plan(home(), {model(u"a"_s)}, broken);
    EXPECT_TRUE(unwritable.after.isEmpty());
    EXPECT_FALSE(ModelCatalogSync::mergedText({first, unwritable}, config).ok());
    EXPECT_TRUE(ModelCatalogSync::mergedText({unwritable, first}, config).ok());
    // The same for a number in one model's entry.
    const QJsonObject brokenEntry{{u"models"_s, QJsonObject{{u"a"_s, QJsonObject{{u"weight"_s, std::numeric_limits<double>::quiet_NaN()}}}}}};
    EXPECT_TRUE(ModelCatalogSync::plan(home(), {model(u"b"_s), model(u"a"_s)}, brokenEntry).after.isEmpty());
}

} // namespace
} // namespace kestrel
