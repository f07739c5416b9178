// The model sources page over this machine's real store: a source added in the editor and
// tested against a local endpoint, checked from the page, reviewed and applied in the sheet;
// the pinned OpenCode restarts on the new file and lists the endpoint's models. And a review
// that cannot be written keeps its plans and says why.
#include "app/modelsourcesadapter.h"
#include "desktop/pages/modelsourceeditormodel.h"
#include "desktop/pages/modelsourcesmodel.h"
#include "desktop/pages/modelsyncreviewmodel.h"
#include "host/models/modelsourcestore.h"
#include "host/opencode/opencodehttp.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "support/modelendpoint.h"
#include "support/realopencodefixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel::test {
namespace {

// The two entries differ on purpose: the context limit stands under max_model_len in one and
// context_length in the other, and the second has no name. Both limits must still be counted, and
// the nameless model must be listed under its id, as page-small=page-small.
QJsonArray listing()
{
    QJsonArray models;
    models.append(QJsonObject{{u"id"_s, u"page-large"_s}, {u"name"_s, u"Page Large"_s}, {u"max_model_len"_s, 131072}});
    models.append(QJsonObject{{u"id"_s, u"page-small"_s}, {u"context_length"_s, 8192}});
    return models;
}

// The order of the members matters. The settings path is built from dir, so dir has to exist
// first, and the store is handed plain pointers to settings, keychain and http, so it stands last
// and is destroyed before them.
struct StoreHome {
    explicit StoreHome(const QString &configPath)
        : settings(dir.filePath(u"settings.ini"_s))
    {
        ModelSourceStore::Environment env;
        env.settings = &settings;
        env.keychain = &keychain;
        env.configPath = configPath;
        env.http = &http;
        store = std::make_unique<ModelSourceStore>(env);
    }
    QTemporaryDir dir;
    Settings settings;
    MemoryKeychain keychain;
    OpenCodeHttp http;
    std::unique_ptr<ModelSourceStore> store;
};

// Runs the event loop while it waits, so that network replies can arrive, and gives false when 30
// seconds pass without the condition holding.
bool eventually(const std::function<bool()> &done) { return QTest::qWaitFor(done, 30000); }

class RealModelSourcesPage : public RealOpenCodeFixture {
protected:
    // Opens a connection of its own on each call, so a call after the restart asks afresh. Models
    // of other providers are skipped, and the result is id=name pairs.
    QStringList pageModels()
    {
        WireTestClient *client = connect(key, u"Phone"_s, Wire::Request(Wire::RequestKind::models));
        EXPECT_TRUE(client->waitFinished(60s));
        QStringList ids;
        for (const Wire::Event &event : answer(*client)) {
            if (!event.is(Wire::EventKind::models) || !event.models)
                continue;
            for (const AgentModel &model : *event.models) {
                if (model.providerID == u"pagetest")
                    ids.append(model.modelID + u'=' + model.name);
            }
        }
        // Sorted so that the comparison does not depend on the order in which OpenCode lists its
        // models.
        ids.sort();
        return ids;
    }
};

TEST_F(RealModelSourcesPage, ASourceAddedInTheEditorIsReviewedAppliedAndListedByOpenCode)
{
    if (!ready())
        return;
    ModelEndpoint endpoint(u"sk-page"_s);
    endpoint.setModels(listing());
    StoreHome home(opencode->configFile());
    bool restarted = false;
    // The hook keeps the outcome of the restart, so the test can tell a successful restart from
    // one that was tried and failed.
    home.store->restartOpenCode = [&] { restarted = opencode->restart(); };
    home.store->activeTurns = [&] { return turns.unfinishedCount(); };
    ModelSourcesAdapter local(*home.store, nullptr, &home.http);
    ModelSourcesModel page(local);
    page.appeared();
    EXPECT_TRUE(pageModels().isEmpty()) << "nothing of the endpoint's before";

    page.addSource();
    // The editor works on the source that addSource() put into the page, so the page has to be
    // asked first.
    ModelSourceEditorModel editor(local, page.editor()->source);
    editor.setFields({u"pagetest"_s, u"Page Test"_s, endpoint.baseURL(), u"sk-page"_s, {}});
    editor.testConnection();
    ASSERT_TRUE(eventually([&] { return !editor.probing(); }));
    // A count of 2 limits shows that both spellings in listing() were read.
    EXPECT_EQ(editor.probeResult(), u"2 models, 2 with a context limit."_s);
    // The spy has to exist before save(): the signal is counted right after the call, without
    // waiting.
    QSignalSpy finished(&editor, &ModelSourceEditorModel::finished);
    editor.save();
    ASSERT_EQ(finished.count(), 1) << editor.problem().value_or(QString()).toStdString();
    page.closeEditor();
    ASSERT_EQ(page.rows().size(), 1);
    // The connection test in the editor does not count as a check of the saved source.
    EXPECT_EQ(page.rows()[0].status.text, u"Not checked yet"_s);
    // The key is looked up under the id of the stored source, not under its provider id.
    EXPECT_EQ(home.keychain.read(QString(ModelSourceStore::keychainService), home.store->sources()[0].id).valueOr({}),
              std::optional<QByteArray>("sk-page"))
        << "the key is kept in the key store";

    ASSERT_TRUE(page.canCheck());
    page.checkNow();
    ASSERT_TRUE(eventually([&] { return !page.checking(); }));
    ASSERT_EQ(page.reviewBanner(), u"Model changes ready: 2 new"_s) << page.rows()[0].status.text.toStdString();
    EXPECT_EQ(page.rows()[0].status.text, u"2 models, changes waiting for review"_s);

    page.review();
    ModelSyncReviewModel sheet(local);
    const QList<ModelSyncReviewModel::Card> cards = sheet.cards();
    ASSERT_EQ(cards.size(), 1);
    EXPECT_TRUE(cards[0].isNewProvider);
    sheet.setShowingJSON(u"pagetest"_s, true);
    // Only the preview hides the key. The file written by apply() has to hold it, as checked
    // further down.
    EXPECT_FALSE(sheet.cards()[0].preview.contains(u"sk-page"_s)) << "the key is masked in the preview";
    EXPECT_EQ(sheet.footer(), ModelSyncReviewModel::idleFooter);

    QSignalSpy closed(&sheet, &ModelSyncReviewModel::finished);
    sheet.apply();
    ASSERT_EQ(closed.count(), 1) << sheet.failure().value_or(QString()).toStdString();
    page.closeReview();
    EXPECT_TRUE(restarted) << opencode->stateText().toStdString();
    // Applying uses up the pending changes, and as the restart has already happened there is none
    // left to ask for.
    EXPECT_EQ(page.reviewBanner(), std::nullopt);
    EXPECT_FALSE(page.showsRestartBanner());
    QFile file(opencode->configFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("\"sk-page\"")) << "the file gets the key itself";

    EXPECT_EQ(pageModels(), (QStringList{u"page-large=Page Large"_s, u"page-small=page-small"_s}));
}

// Needs no running OpenCode: the restart and active turns hooks stay unset, and the config path
// points into an empty temporary folder.
TEST(ModelSourcesReview, AReviewThatCannotBeWrittenKeepsItsPlansAndSaysWhy)
{
    ModelEndpoint endpoint;
    endpoint.setModels(listing());
    QTemporaryDir config;
    const QString path = config.filePath(u"opencode.json"_s);
    StoreHome home(path);
    ModelSourcesAdapter local(*home.store, nullptr, &home.http);
    ModelSource source;
    source.providerID = u"pagetest"_s;
    source.baseURL = endpoint.baseURL();
    // upsert() gives back a problem text, so nullopt means the source was stored.
    ASSERT_EQ(local.upsert(source), std::nullopt);
    QCoro::waitFor(local.checkAll());
    ASSERT_EQ(local.pending().size(), 1);

    // Someone broke the file between the check and the review.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Valid JSON has no comments, so this text cannot be parsed.
    file.write("{ // a comment\n}");
    // Closing flushes the text to disk before apply() reads it, and lets the same QFile be opened
    // again for reading below.
    file.close();

    ModelSyncReviewModel sheet(local);
    QSignalSpy closed(&sheet, &ModelSyncReviewModel::finished);
    sheet.apply();
    EXPECT_EQ(closed.count(), 0) << "the sheet stays open";
    ASSERT_TRUE(sheet.failure());
    EXPECT_EQ(sheet.failure(), local.problem()) << "the sheet and the page say the same";
    // Only the beginning is compared; what follows the opening bracket is left free.
    EXPECT_TRUE(sheet.failure()->startsWith(u"opencode.json isn't plain JSON ("_s)) << sheet.failure()->toStdString();
    EXPECT_EQ(sheet.cards().size(), 1) << "the plans stay";
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("{ // a comment\n}")) << "nothing was written";
}

} // namespace
} // namespace kestrel::test
