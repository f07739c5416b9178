/*
 * Checks what the sheet for reviewing model sync plans shows and does, first as plain data and
 * then against a fake store. A helper builds plans whose text is a real serialized provider block,
 * and the static card function turns each one into sections, counts and an optional JSON preview.
 * The later tests share one fake store holding two plans and drive sheets over it: opening
 * previews, reading the footer, putting off and applying. Results are read straight after each
 * call, with no event loop in between, so the fake has to answer synchronously.
 */
#include "desktop/pages/modelsyncreviewmodel.h"

#include "kit/config/opencodeconfigfile.h"
#include "support/fakemodelsources.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using Section = ModelSyncReviewModel::Section;

// A plan as the planner would make it for an endpoint listing `models`, the block's text in
// the file's form.
ModelSyncPlan plan(const QString &provider, const QJsonObject &options)
{
    ModelSyncPlan p;
    p.providerID = provider;
    const QJsonObject block{{u"name"_s, provider},
                            {u"npm"_s, u"@ai-sdk/openai-compatible"_s},
                            {u"options"_s, options},
                            {u"models"_s, QJsonObject{{u"qwen"_s, QJsonObject{{u"name"_s, u"qwen"_s}}}}}};
    // A failed serialization leaves the text empty instead of stopping the test, so the preview
    // comparisons rely on this call succeeding.
    p.after = OpenCodeConfigFile::serialize(block).valueOr({});
    p.modelsAfter = 1;
    return p;
}

TEST(ModelSyncReviewText, CardsShowOnlyTheSectionsAPlanHas)
{
    ModelSyncPlan fresh = plan(u"vllm"_s, {});
    fresh.isNewProvider = true;
    fresh.providerChanges = {u"package @ai-sdk/openai-compatible"_s, u"API key set"_s};
    // Each added model carries a list of details. The card joins them with "; " into one line,
    // which is why two strings here become one in the expected section.
    fresh.added = {{u"qwen"_s, {u"context 32768, output 4096"_s, u"input text, image"_s}}};
    fresh.modelsAfter = 1;

    ModelSyncPlan shrinking = plan(u"lmstudio"_s, {});
    // Removed models are bare names, so their rows are expected with an empty detail.
    shrinking.removed = {u"old-a"_s, u"old-b"_s};
    shrinking.unchanged = 1;
    shrinking.modelsAfter = 1;

    ModelSyncPlan updated = plan(u"proxy"_s, {});
    updated.changed = {{u"llama"_s, {u"context 8192 → 131072, output 4096 → 4096"_s, u"reasoning no → yes"_s}}};
    // The block made by the helper still lists one model, so "12 models after" can only come from
    // this field. It also covers the plural, where the other two cases cover "1 model after".
    updated.modelsAfter = 12;

    // The expected sections are complete lists compared as a whole, so a section that appears with
    // nothing in it fails a case just as a missing one does. An unchanged count that was not set
    // must give no text at all, not "0 unchanged".
    const struct {
        const char *name;
        ModelSyncPlan plan;
        bool isNew;
        QString modelsAfter;
        QList<Section> sections;
        std::optional<QString> unchanged;
    } cases[] = {
        {"new provider", fresh, true, u"1 model after"_s,
         {{u"Provider"_s, DesignColors::textMuted,
           {{u"package @ai-sdk/openai-compatible"_s, {}}, {u"API key set"_s, {}}}},
          {u"Added"_s, DesignColors::success, {{u"qwen"_s, u"context 32768, output 4096; input text, image"_s}}}},
         std::nullopt},
        {"only removed models", shrinking, false, u"1 model after"_s,
         {{u"Removed (no longer served)"_s, DesignColors::danger, {{u"old-a"_s, {}}, {u"old-b"_s, {}}}}}, u"1 unchanged"_s},
        {"an update with two changes on one line", updated, false, u"12 models after"_s,
         {{u"Updated"_s, DesignColors::accent,
           {{u"llama"_s, u"context 8192 → 131072, output 4096 → 4096; reasoning no → yes"_s}}}},
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ModelSyncReviewModel::Card card = ModelSyncReviewModel::card(c.plan, false);
        EXPECT_EQ(card.providerID, c.plan.providerID);
        EXPECT_EQ(card.isNewProvider, c.isNew);
        EXPECT_EQ(card.modelsAfter, c.modelsAfter);
        EXPECT_EQ(card.sections, c.sections);
        EXPECT_EQ(card.unchanged, c.unchanged);
        // The card was asked for with the preview closed, so it must not carry the JSON along
        // unseen.
        EXPECT_FALSE(card.showingJSON);
        EXPECT_TRUE(card.preview.isEmpty());
    }
}

TEST(ModelSyncReviewText, ThePreviewMasksTheKeyAndNothingElse)
{
    // The word "none" stands for having no key, so it stays readable. Only the first case has
    // something to hide.
    const struct {
        const char *name;
        QJsonObject options;
        bool masked;
    } cases[] = {
        {"a key", {{u"apiKey"_s, u"sk-home-2"_s}, {u"baseURL"_s, u"http://gpu.lan:8000/v1"_s}}, true},
        {"the placeholder", {{u"apiKey"_s, u"none"_s}, {u"baseURL"_s, u"http://gpu.lan:8000/v1"_s}}, false},
        {"no key", {{u"baseURL"_s, u"http://gpu.lan:8000/v1"_s}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ModelSyncPlan p = plan(u"vllm"_s, c.options);
        const QString preview = ModelSyncReviewModel::card(p, true).preview;
        const QString written = QString::fromUtf8(p.after);
        // Checked in every case, though only the first one has this key in its options.
        EXPECT_FALSE(preview.contains(u"sk-home-2"_s));
        if (c.masked) {
            EXPECT_TRUE(written.contains(u"\"sk-home-2\""_s)) << "the file gets the key itself";
            QString expected = written;
            // The expected text is the file's own text with just the key swapped for the mask.
            // Comparing the whole of it also proves that quotes, layout and the base URL are left
            // as they were.
            expected.replace(u"sk-home-2"_s, ModelSyncReviewModel::keyMask.toString());
            EXPECT_EQ(preview, expected);
        } else {
            EXPECT_EQ(preview, written);
        }
    }
}

class ModelSyncReviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the tests find vllm at index 0 and lmstudio at index 1. Only vllm has
        // a key, so only its preview can show the mask.
        store.plans = {plan(u"vllm"_s, {{u"apiKey"_s, u"sk-home"_s}}), plan(u"lmstudio"_s, {})};
        store.plans[0].added = {{u"qwen"_s, {}}};
    }
    FakeModelSources store;
};

TEST_F(ModelSyncReviewTest, OnePreviewOpensAtATimeAndAFreshSheetHasNone)
{
    {
        // The inner scope destroys this sheet before the next one is made over the same store.
        ModelSyncReviewModel sheet(store);
        sheet.setShowingJSON(u"vllm"_s, true);
        QList<ModelSyncReviewModel::Card> cards = sheet.cards();
        ASSERT_EQ(cards.size(), 2);
        EXPECT_TRUE(cards[0].showingJSON);
        EXPECT_TRUE(cards[0].preview.contains(ModelSyncReviewModel::keyMask));
        EXPECT_FALSE(cards[1].showingJSON);
        sheet.setShowingJSON(u"vllm"_s, false);
        EXPECT_FALSE(sheet.cards()[0].showingJSON);
        // Left open on purpose. If the open preview were kept in the store, the next sheet would
        // start with lmstudio showing its JSON.
        sheet.setShowingJSON(u"lmstudio"_s, true);
    }
    ModelSyncReviewModel again(store);
    for (const auto &card : again.cards())
        EXPECT_FALSE(card.showingJSON) << card.providerID.toStdString();

    // The cards follow the store: a plan that goes takes its card.
    store.plans.removeFirst();
    // The list was edited in place, so the store has to publish before the sheet is read again.
    // lmstudio then moves from index 1 to index 0.
    store.publish();
    ASSERT_EQ(again.cards().size(), 1);
    EXPECT_EQ(again.cards()[0].providerID, u"lmstudio"_s);
}

TEST_F(ModelSyncReviewTest, FooterSaysWhetherOpenCodeRestartsNow)
{
    ModelSyncReviewModel sheet(store);
    // One sheet serves both rounds and nothing is published between them, so the footer must
    // follow the store's turn count at the time it is asked.
    for (const auto &[turns, footer] : {std::pair{0, ModelSyncReviewModel::idleFooter}, std::pair{1, ModelSyncReviewModel::runningFooter}}) {
        SCOPED_TRACE(turns);
        store.turns = turns;
        EXPECT_EQ(sheet.footer(), footer);
    }
    // The loop compares the constants with themselves in effect, so their wording is pinned
    // separately here.
    EXPECT_EQ(ModelSyncReviewModel::runningFooter,
              u"A turn is running: the file is written now, OpenCode restarts when you say so.");
    EXPECT_EQ(ModelSyncReviewModel::idleFooter, u"Backup kept as opencode.json.bak-kestrel.");
}

TEST_F(ModelSyncReviewTest, ApplyClosesOnceWrittenAndStaysSayingWhyWhenNot)
{
    ModelSyncReviewModel sheet(store);
    // Counts over the whole test and is not reset: 1 after putting off, still 1 after the failed
    // apply, 2 after the one that works.
    int finished = 0;
    QObject::connect(&sheet, &ModelSyncReviewModel::finished, [&] { ++finished; });

    // Not Now writes nothing and keeps the plans.
    sheet.putOff();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(store.applies, 0);
    EXPECT_EQ(store.plans.size(), 2);

    store.applyFailure = u"opencode.json isn't valid JSON: unterminated object at offset 12."_s;
    ASSERT_TRUE(sheet.canApply());
    sheet.apply();
    EXPECT_EQ(store.applies, 1);
    EXPECT_EQ(finished, 1) << "a failed apply keeps the sheet open";
    EXPECT_EQ(sheet.failure(), store.applyFailure);
    EXPECT_EQ(sheet.cards().size(), 2) << "and the plans";

    // The same sheet is applied again, so an earlier failure must not lock it.
    store.applyFailure.reset();
    sheet.apply();
    EXPECT_EQ(store.applies, 2);
    EXPECT_EQ(finished, 2);
    EXPECT_TRUE(sheet.cards().isEmpty());
    EXPECT_FALSE(sheet.canApply()) << "nothing left to apply";
    // With no plans left, apply() must stop before it reaches the store, and the store's count
    // stays at 2.
    sheet.apply();
    EXPECT_EQ(store.applies, 2);
}

} // namespace
} // namespace kestrel::test
