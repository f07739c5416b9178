/*
 * Checks the sheet that adds or edits a model source: which buttons are enabled, what the
 * connection test reports, what the built source contains and how saving ends. Tests fill the
 * fields, then run the connection test or save through a fake store that records the calls it
 * gets. Messages land in two places: validation and store refusals in the problem section, the
 * endpoint's answer in the result line. The connection test is asynchronous, so a test waits for
 * it to finish before reading its result.
 */
#include "desktop/pages/modelsourceeditormodel.h"

#include "host/models/modelsourcestore.h"
#include "host/opencode/opencodehttp.h"
#include "support/fakemodelsources.h"
#include "support/modelendpoint.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using Fields = ModelSourceEditorModel::Fields;

// The HTTP client is declared before the store, so it outlives the store's fetcher, which holds a
// pointer to it. Editors are locals of each test and go before both.
class ModelSourceEditorTest : public ::testing::Test {
protected:
    // The sheet's test goes to the endpoint the way the store's own check does.
    void SetUp() override
    {
        store.fetcher = [this](ModelSource source) { return ModelSourceStore::fetch(std::move(source), &http); };
    }
    // Runs the event loop until no connection test is in progress, for at most 20 seconds, and
    // gives false on a timeout. If no test was started it returns at once, so callers can use it
    // after a rejected one too.
    static bool finishes(const ModelSourceEditorModel &editor)
    {
        return QTest::qWaitFor([&] { return !editor.probing(); }, 20000);
    }

    OpenCodeHttp http;
    FakeModelSources store;
};

TEST_F(ModelSourceEditorTest, ChecksTheFieldsBeforeAskingTheEndpoint)
{
    // The test judges only what reading the listing needs; the provider id, whose field shows
    // the grey "vllm" while empty, is Save's to judge.
    const struct {
        const char *name;
        Fields fields;
        bool canTest;
        bool canSave;
        std::optional<QString> testProblem;
        std::optional<QString> saveProblem;
    } cases[] = {
        {"no provider id", {{}, {}, u"http://127.0.0.1:9/v1"_s, {}, {}}, true, false, std::nullopt, std::nullopt},
        {"provider id of spaces", {u"  "_s, {}, u"http://127.0.0.1:9/v1"_s, {}, {}}, true, true, std::nullopt,
         u"The provider id is empty."_s},
        {"spaced id", {u"my vllm"_s, {}, u"http://127.0.0.1:9/v1"_s, {}, {}}, true, true, std::nullopt,
         u"The provider id can't contain slashes or spaces."_s},
        {"ftp", {u"vllm"_s, {}, u"ftp://host"_s, {}, {}}, true, true,
         u"The base URL must start with http:// or https://."_s, u"The base URL must start with http:// or https://."_s},
        {"ftp and no provider id", {{}, {}, u"ftp://host"_s, {}, {}}, true, false,
         u"The base URL must start with http:// or https://."_s, std::nullopt},
        {"a line break in the key", {{}, {}, u"http://127.0.0.1:9/v1"_s, u"sk\nX-Evil: 1"_s, {}}, true, false,
         QString(apiKeyControlCharactersMessage), std::nullopt},
        {"no base URL", {u"vllm"_s, {}, {}, {}, {}}, false, false, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case starts the list of fetches empty, so the counts below belong
        // to this case alone.
        FakeModelSources local;
        // Answers at once with an empty list, so no network is involved and a test that gets
        // through always reads "0 models, 0 with a context limit."
        local.fetcher = [](ModelSource) -> QCoro::Task<Result<QList<DiscoveredModel>>> {
            co_return QList<DiscoveredModel>{};
        };
        ModelSourceEditorModel editor(local, std::nullopt);
        editor.setFields(c.fields);
        EXPECT_EQ(editor.canTest(), c.canTest);
        EXPECT_EQ(editor.canSave(), c.canSave);
        // Called even when the button would be disabled. Without a base URL the call must do
        // nothing: no problem, no result and no fetch.
        editor.testConnection();
        EXPECT_EQ(editor.problem(), c.testProblem) << "a validation problem shows in the problem section";
        ASSERT_TRUE(finishes(editor));
        // Two ways lead here: validation found a problem, or the test wasn't available in the
        // first place. Both must end before the store's fetcher is called.
        if (c.testProblem || !c.canTest) {
            EXPECT_EQ(editor.probeResult(), std::nullopt) << "not in the result line";
            EXPECT_TRUE(local.fetched.isEmpty()) << "nothing is fetched";
        } else {
            EXPECT_EQ(editor.probeResult(), u"0 models, 0 with a context limit."_s);
            EXPECT_EQ(local.fetched.size(), 1) << "the endpoint is asked";
        }
        // Saves only where the button would allow it. In these cases the problem from saving
        // replaces whatever the connection test left: the id of spaces had none before and gets
        // one now.
        if (c.canSave) {
            editor.save();
            EXPECT_EQ(editor.problem(), c.saveProblem) << "the store judges the whole source when saving";
        }
    }
}

TEST_F(ModelSourceEditorTest, TestsTheEndpointAndShowsWhatItLists)
{
    // The endpoint expects this key; the cases below with another key or none get HTTP 401.
    ModelEndpoint endpoint(u"sk-home"_s);
    // Three models but only one counted limit: the first gives a number, the second gives nothing,
    // and the third gives "4096" as a string, which doesn't count. That makes "3 models, 1 with a
    // context limit."
    QJsonArray models;
    models.append(QJsonObject{{u"id"_s, u"qwen-72b"_s}, {u"max_model_len"_s, 32768}});
    models.append(QJsonObject{{u"id"_s, u"llama-8b"_s}});
    models.append(QJsonObject{{u"id"_s, u"phi-mini"_s}, {u"context_length"_s, u"4096"_s}});
    endpoint.setModels(models);
    // A listing that is no JSON, as some proxies answer.
    endpoint.server.route("GET", u"/html/v1/models"_s, [](const FakeRequest &) {
        return FakeReply::text("<html>Sign in</html>");
    });

    ModelSourceEditorModel editor(store, std::nullopt);
    // Nothing is expected to listen on this port. The wording of a refused connection comes from
    // the network layer, so the check below asks only for some text.
    editor.setFields({u"vllm"_s, u"Home"_s, u"http://127.0.0.1:9/v1"_s, {}, {}});
    editor.testConnection();
    ASSERT_TRUE(finishes(editor));
    ASSERT_TRUE(editor.probeResult());
    EXPECT_FALSE(editor.probeResult()->isEmpty()) << "a refused connection says so in the result line";
    // An earlier problem goes once a test passes its validation.
    editor.setFields({u"vllm"_s, u"Home"_s, u"ftp://host"_s, {}, {}});
    // Leaves a problem behind on purpose; the first case of the loop must clear it when its test
    // starts.
    editor.testConnection();
    EXPECT_EQ(editor.problem(), u"The base URL must start with http:// or https://."_s);

    const struct {
        const char *name;
        QString baseURL;
        QString key;
        QString result;
    } cases[] = {
        {"listed", endpoint.baseURL(), u"sk-home"_s, u"3 models, 1 with a context limit."_s},
        {"refused key", endpoint.baseURL(), u"sk-wrong"_s, u"The endpoint answered HTTP 401."_s},
        {"no key", endpoint.baseURL(), {}, u"The endpoint answered HTTP 401."_s},
        {"not JSON", u"http://127.0.0.1:%1/html/v1"_s.arg(endpoint.server.port()), {},
         u"The endpoint didn't answer with JSON."_s},
    };
    // The same editor runs all the cases, so from the second one on there is an old result that
    // has to vanish when the next test begins.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        editor.setFields({u"vllm"_s, u"Home"_s, c.baseURL, c.key, {}});
        editor.testConnection();
        EXPECT_EQ(editor.problem(), std::nullopt);
        // Holds because the call returns before the endpoint has answered: no event loop runs
        // between starting the test and these checks.
        EXPECT_TRUE(editor.probing());
        EXPECT_EQ(editor.testTitle(), u"Testing…"_s);
        EXPECT_FALSE(editor.canTest()) << "one test at a time";
        EXPECT_EQ(editor.probeResult(), std::nullopt) << "the last result goes when a test starts";
        ASSERT_TRUE(finishes(editor));
        EXPECT_EQ(editor.testTitle(), u"Test Connection"_s);
        EXPECT_EQ(editor.probeResult(), c.result);
    }
    // The key went to the endpoint as a bearer token, and the test stored nothing.
    EXPECT_EQ(endpoint.listingRequests().first().header("authorization"), QByteArray("Bearer sk-home"));
    EXPECT_TRUE(store.upserts.isEmpty());
    EXPECT_TRUE(store.list.isEmpty());
}

TEST_F(ModelSourceEditorTest, EditingKeepsTheSourcesIdentityAndCheckResults)
{
    // Sets the fields that the sheet doesn't show as well, so that a value lost between loading
    // and saving would be noticed. Enabled is false because an unset value would also show as
    // enabled.
    ModelSource stored;
    stored.id = u"6F1C1D4C-9E2B-4C55-8F0B-3A7D0C1E2F34"_s;
    stored.providerID = u"vllm"_s;
    stored.name = u"Home"_s;
    stored.baseURL = u"http://gpu.lan:8000/v1"_s;
    stored.apiKey = u"sk-secret"_s;
    stored.enabled = false;
    stored.lastChecked = Date{800000000};
    stored.lastModelCount = 12;
    stored.lastError = u"The endpoint answered HTTP 500."_s;

    ModelSourceEditorModel editor(store, stored);
    EXPECT_EQ(editor.title(), u"Edit Source"_s);
    EXPECT_EQ(editor.fields(), (Fields{u"vllm"_s, u"Home"_s, u"http://gpu.lan:8000/v1"_s, u"sk-secret"_s, {}}))
        << "the package field is empty when the source names none";
    // Changes one field that is locked and one that isn't in the same call: the id must stay while
    // the new name is taken over.
    Fields changed = editor.fields();
    changed.providerID = u"other"_s;
    changed.name = u"Home GPU"_s;
    editor.setFields(changed);
    EXPECT_EQ(editor.fields().providerID, u"vllm"_s) << "a saved source keeps its provider id";

    // The source to save combines the edited fields with the stored ones. Id, enabled and the
    // check results come from the stored source, and an empty package field becomes an unset
    // value, not an empty string.
    const ModelSource candidate = editor.candidate();
    EXPECT_EQ(candidate.id, stored.id);
    EXPECT_EQ(candidate.name, u"Home GPU"_s);
    EXPECT_EQ(candidate.apiKey, u"sk-secret"_s);
    EXPECT_EQ(candidate.npm, std::nullopt);
    EXPECT_EQ(candidate.enabled, false);
    EXPECT_EQ(candidate.lastChecked, stored.lastChecked);
    EXPECT_EQ(candidate.lastError, stored.lastError);
    EXPECT_EQ(candidate.lastModelCount, 12);
    EXPECT_EQ(candidate.created, std::nullopt) << "the store keeps its own";

    // Clearing the key saves the source without one.
    changed = editor.fields();
    changed.apiKey.clear();
    editor.setFields(changed);
    EXPECT_EQ(editor.candidate().apiKey, std::nullopt);
}

TEST_F(ModelSourceEditorTest, ANewSourceGetsAFreshIdAndSavesThroughTheStore)
{
    ModelSourceEditorModel editor(store, std::nullopt);
    EXPECT_EQ(editor.title(), u"Add Source"_s);
    editor.setFields({u" vllm "_s, u"Home"_s, u"http://gpu.lan:8000/v1"_s, {}, u"@ai-sdk/openai"_s});
    const ModelSource first = editor.candidate();
    // For a new source each call makes another id, so two candidates of the same fields differ.
    // Code that needs a stable id has to keep the source it got.
    EXPECT_NE(first.id, editor.candidate().id);
    // Uppercase hex without braces, the same form as the stored id in the test above.
    static const QRegularExpression uuid(u"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"_s);
    EXPECT_TRUE(uuid.match(first.id).hasMatch()) << first.id.toStdString();
    EXPECT_EQ(first.providerID, u" vllm "_s) << "as typed; the store trims";
    EXPECT_EQ(first.npm, u"@ai-sdk/openai"_s);
    EXPECT_EQ(first.enabled, std::nullopt);

    int finished = 0;
    QObject::connect(&editor, &ModelSourceEditorModel::finished, [&] { ++finished; });
    // Makes the store refuse the first save. The editor must then show the message and not signal
    // that it is finished, or the sheet would close and lose the input.
    store.refuseUpsert = u"Another source already uses the provider id \"vllm\"."_s;
    editor.save();
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(editor.problem(), store.refuseUpsert) << "the sheet stays with the store's message";
    store.refuseUpsert.reset();
    editor.save();
    EXPECT_EQ(finished, 1);
    // The fake records the refused attempt too, so two saves leave two entries, and the second one
    // is the save that succeeded.
    ASSERT_EQ(store.upserts.size(), 2);
    EXPECT_NE(store.upserts[1].id, first.id) << "the id is made when Save is pressed";
}

TEST_F(ModelSourceEditorTest, HelpTextNamesTheProviderIdAsTyped)
{
    ModelSourceEditorModel editor(store, std::nullopt);
    const QString head = u"The provider id is the key under \"provider\" in opencode.json and the first half of every "
                         u"model id. Models show as "_s;
    // An empty id falls back to the "vllm" that the field shows in grey. Anything else is quoted
    // untouched, so the leading space of " my id" stays visible inside the quotes.
    for (const auto &[typed, shown] : {std::pair{u""_s, u"\"vllm/<model>\"."_s}, std::pair{u" my id"_s, u"\" my id/<model>\"."_s}}) {
        SCOPED_TRACE(typed.toStdString());
        editor.setFields({typed, {}, {}, {}, {}});
        EXPECT_EQ(editor.helpText(), head + shown);
    }
}

} // namespace
} // namespace kestrel::test
