// Model sources end to end: an endpoint's listing is checked and applied into the real
// OpenCode's opencode.json, OpenCode is restarted on it, and a device then finds the new models
// through "models" over the wire.
#include "host/models/modelsourcestore.h"
#include "host/opencode/opencodehttp.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "support/modelendpoint.h"
#include "support/realopencodefixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::ModelEndpoint;

// Walks one model source through its whole life: a check with a wrong key that leaves nothing
// pending, a check with the right key that leaves one plan, then an apply that restarts OpenCode.
// The fixture's listing helper asks over the wire before and after, so the test compares what a
// device sees rather than what the store reports. The order matters: apply works on the plan left
// by the preceding check.
class RealOpenCodeModels : public test::RealOpenCodeFixture {
protected:
    // Each call opens a new client. Without a models event it records a non-fatal failure and
    // returns an empty list, so callers' loops then run zero times and the failure still shows.
    QList<AgentModel> listedModels()
    {
        // OpenCode reads its providers afresh after a restart, which takes a while on a busy machine.
        test::WireTestClient *client = connect(key, u"Phone"_s, Wire::Request(Wire::RequestKind::models));
        EXPECT_TRUE(client->waitFinished(60s));
        for (const Wire::Event &event : answer(*client)) {
            if (event.is(Wire::EventKind::models) && event.models)
                return *event.models;
        }
        ADD_FAILURE() << answerKinds(*client).join(u' ').toStdString();
        return {};
    }
};

TEST_F(RealOpenCodeModels, AppliedPlansReachOpenCodeAfterItsRestart)
{
    ModelEndpoint endpoint(u"sk-planned"_s);
    QJsonArray models;
    // The two entries differ on purpose: one has a name and gives its context size as
    // max_model_len, the other has no name and uses context_length.
    models.append(QJsonObject{{u"id"_s, u"planned-large"_s}, {u"name"_s, u"Planned Large"_s}, {u"max_model_len"_s, 131072}});
    models.append(QJsonObject{{u"id"_s, u"planned-small"_s}, {u"context_length"_s, 8192}, {u"reasoning"_s, true}});
    endpoint.setModels(models);

    QTemporaryDir storage;
    Settings settings(storage.filePath(u"settings.ini"_s));
    MemoryKeychain keychain;
    OpenCodeHttp http;
    ModelSourceStore::Environment storeEnv;
    storeEnv.settings = &settings;
    storeEnv.keychain = &keychain;
    storeEnv.configPath = opencode->configFile();
    storeEnv.http = &http;
    ModelSourceStore store(storeEnv);
    bool restarted = false;
    // The flag is read right after apply() returns, with no wait between, so the restart has to
    // run inside that call.
    store.restartOpenCode = [&] { restarted = opencode->restart(); };
    store.activeTurns = [&] { return turns.unfinishedCount(); };

    for (const AgentModel &model : listedModels())
        ASSERT_NE(model.providerID, u"planned"_s) << "nothing planned is there before the check";

    ModelSource source;
    source.providerID = u"planned"_s;
    source.name = u"Planned"_s;
    source.baseURL = endpoint.baseURL();
    source.apiKey = u"sk-wrong"_s;
    ASSERT_EQ(store.upsert(source), std::nullopt);
    QCoro::waitFor(store.checkAll());
    EXPECT_EQ(store.sources().first().lastError, u"The endpoint answered HTTP 401."_s);
    EXPECT_TRUE(store.pending().isEmpty());

    // Starts from the stored entry, so only the key changes before the second check.
    source = store.sources().first();
    source.apiKey = u"sk-planned"_s;
    ASSERT_EQ(store.upsert(source), std::nullopt);
    QCoro::waitFor(store.checkAll());
    ASSERT_EQ(store.pending().size(), 1) << store.sources().first().lastError.value_or(QString()).toStdString();

    // A spy counts only signals emitted after it is built, so it comes before apply().
    QSignalSpy applied(&store, &ModelSourceStore::applied);
    store.apply();
    ASSERT_EQ(store.problem(), std::nullopt);
    EXPECT_TRUE(restarted) << opencode->stateText().toStdString();
    EXPECT_EQ(applied.count(), 1);
    EXPECT_FALSE(store.restartNeeded());

    QStringList planned;
    for (const AgentModel &model : listedModels()) {
        if (model.providerID == u"planned")
            planned.append(model.modelID + u'=' + model.name);
    }
    // Sorting keeps the comparison independent of the listing's order.
    planned.sort();
    // The entry without a name is listed under its id, hence planned-small=planned-small.
    EXPECT_EQ(planned, (QStringList{u"planned-large=Planned Large"_s, u"planned-small=planned-small"_s}));
    // The stub provider the file held before is still there.
    bool stubKept = false;
    for (const AgentModel &model : listedModels())
        stubKept = stubKept || model.providerID == u"stub";
    EXPECT_TRUE(stubKept);
}

} // namespace
} // namespace kestrel
