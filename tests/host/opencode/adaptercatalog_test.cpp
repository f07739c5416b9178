/*
 * Drives the adapter's model, context-limit and agent queries against a fake server and compares
 * the decoded results with literal expectations. Each test builds its own fake, routes canned
 * replies, then awaits adapter calls, so routes must be in place before the call they serve. The
 * model tests revolve around two endpoints: /config, which may name a model, and
 * /config/providers, which supplies the model list, the per-provider defaults and the context
 * limits. A few tests also inspect the recorded requests, because how often and in what order the
 * adapter asks is part of the expected behaviour.
 */
#include "adaptertesting.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::Sent;
using ModelRef = OpenCodeAdapter::ModelRef;

// The configured value splits at its first slash after any leading ones, so
// "openrouter/vendor/model-x" gives provider "openrouter" and model "vendor/model-x". If either
// half is empty, or there is no slash, the value is ignored and the provider defaults decide.
TEST(OpenCodeModels, DefaultModelFromTheConfigurationElseTheProviderDefaults)
{
    // Provider "b" is listed before "a", so the answer a/m2 proves that the smallest id wins
    // rather than the first entry.
    const char *providers = R"({"providers":[{"id":"b"},{"id":"a"},{"name":"no id"}],"default":{"b":"m1","a":"m2"}})";
    const struct {
        const char *name;
        FakeReply config;
        const char *providers;
        // An empty value means a successful call that found no model. In the "no defaults" case
        // the only default belongs to "z", which is not a listed provider, so it does not count.
        std::optional<ModelRef> expected;
        // False where the configuration alone settles the model; the provider list must then not
        // be requested at all.
        bool asksProviders;
    } cases[] = {
        {"configured", FakeReply::json(test::object(R"({"model":"anthropic/claude-x"})")), providers,
         ModelRef{u"anthropic"_s, u"claude-x"_s}, false},
        {"split once", FakeReply::json(test::object(R"({"model":"openrouter/vendor/model-x"})")), providers,
         ModelRef{u"openrouter"_s, u"vendor/model-x"_s}, false},
        {"leading slashes skipped", FakeReply::json(test::object(R"({"model":"//p/m"})")), providers,
         ModelRef{u"p"_s, u"m"_s}, false},
        {"no slash: smallest provider id with a default", FakeReply::json(test::object(R"({"model":"gpt-x"})")),
         providers, ModelRef{u"a"_s, u"m2"_s}, true},
        {"nothing after the slash", FakeReply::json(test::object(R"({"model":"a/"})")), providers,
         ModelRef{u"a"_s, u"m2"_s}, true},
        {"nothing before the slash", FakeReply::json(test::object(R"({"model":"/b"})")), providers,
         ModelRef{u"a"_s, u"m2"_s}, true},
        {"config fails", FakeReply::empty(500), providers, ModelRef{u"a"_s, u"m2"_s}, true},
        {"config empty", FakeReply::empty(200), providers, ModelRef{u"a"_s, u"m2"_s}, true},
        {"no defaults", FakeReply::json(QJsonObject{}), R"({"providers":[{"id":"a"}],"default":{"z":"m"}})",
         std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeOpenCode fake;
        fake.server.route("GET", u"/config"_s, c.config);
        fake.server.route("GET", u"/config/providers"_s, FakeReply::json(test::object(c.providers)));
        const auto model = test::await(fake.adapter.defaultModel());
        // Success is required even where /config answers 500 or has an empty body: a failing
        // configuration only triggers the fallback.
        ASSERT_TRUE(model.ok());
        EXPECT_EQ(*model, c.expected);
        EXPECT_EQ(fake.server.requestsTo(u"/config/providers"_s).size(), c.asksProviders ? 1 : 0);
        EXPECT_EQ(fake.server.requests().first().target, "/config");
    }
}

// A model is left out only when toolcall is literally false. "m2", which lacks the flag, and
// "plain", whose flag is the string "yes", both stay. An entry that is not an object ("bad":7) and
// a provider without an id are skipped.
TEST(OpenCodeModels, ListsToolCapableModelsInDisplayOrder)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/config"_s, FakeReply::json(test::object(R"({"model":"z/notools"})")));
    // An explicit attachment flag outranks image input: "m1" says false and stays false despite
    // accepting images, while "m2" has no flag and gets true from its image input. The string "no"
    // for reasoning is not a boolean, so that field keeps its default.
    fake.server.route("GET", u"/config/providers"_s, FakeReply::json(test::object(R"({"providers":[
        {"id":"a","name":"alpha","models":{
            "m1":{"name":"Beta","capabilities":{"toolcall":true,"reasoning":true,"attachment":false,"input":{"image":true}}},
            "m2":{"name":"alpha","capabilities":{"input":{"image":true}}},
            "m3":{}, "bad":7}},
        {"id":"z","name":"Zeta","models":{
            "notools":{"capabilities":{"toolcall":false}},
            "plain":{"capabilities":{"toolcall":"yes","reasoning":"no"}}}},
        {"id":"nomodels","name":"N"},
        {"name":"no id","models":{"x":{}}}
    ]})")));
    const auto list = test::await(fake.adapter.models());
    ASSERT_TRUE(list.ok());
    // "Zeta" precedes "alpha" because 'Z' has a lower code than 'a'. Inside "alpha" the order is
    // alpha, Beta, m3; a case-sensitive comparison would have put Beta first. "plain" and "m3"
    // carry no name, so their ids serve as names.
    const QList<AgentModel> expected{
        // Upper case sorts first; within a provider, names compare lower-cased.
        AgentModel{.providerID = u"z"_s, .modelID = u"plain"_s, .name = u"plain"_s, .provider = u"Zeta"_s},
        AgentModel{.providerID = u"a"_s, .modelID = u"m2"_s, .name = u"alpha"_s, .provider = u"alpha"_s,
                   .attachment = true},
        AgentModel{.providerID = u"a"_s, .modelID = u"m1"_s, .name = u"Beta"_s, .provider = u"alpha"_s,
                   .reasoning = true, .attachment = false},
        AgentModel{.providerID = u"a"_s, .modelID = u"m3"_s, .name = u"m3"_s, .provider = u"alpha"_s},
    };
    EXPECT_EQ(list->models, expected);
    // The configured default cannot call tools, so the first listed model stands in.
    EXPECT_EQ(list->defaultModel, u"z/plain"_s);
}

// The configured model is second in the list, so p/b shows that the configuration is honoured and
// not merely the first entry taken.
TEST(OpenCodeModels, DefaultIdIsTheListedDefault)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/config"_s, FakeReply::json(test::object(R"({"model":"p/b"})")));
    fake.server.route("GET", u"/config/providers"_s, FakeReply::json(test::object(
        R"({"providers":[{"id":"p","models":{"a":{},"b":{}}}]})")));
    const auto list = test::await(fake.adapter.models());
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->defaultModel, u"p/b"_s);

    // Routing the path again replaces its earlier reply. The configuration still names p/b, but
    // with nothing listed the default must be absent, and the call still succeeds.
    fake.server.route("GET", u"/config/providers"_s, FakeReply::json(test::object(R"({"providers":[]})")));
    const auto empty = test::await(fake.adapter.models());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->models.isEmpty());
    EXPECT_FALSE(empty->defaultModel.has_value());
}

// The default map points at the second model, so falling back to the first entry would be caught.
// Taking list and default from one reply also keeps the two consistent.
TEST(OpenCodeModels, WithoutAConfiguredModelTheProviderDefaultComesFromTheSameList)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/config"_s, FakeReply::json(test::object(R"({})")));
    fake.server.route("GET", u"/config/providers"_s, FakeReply::json(test::object(
        R"({"providers":[{"id":"p","models":{"a":{},"b":{}}}],"default":{"p":"b"}})")));
    const auto list = test::await(fake.adapter.models());
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->defaultModel, u"p/b"_s);
    EXPECT_EQ(fake.server.requestsTo(u"/config/providers"_s).size(), 1) << "the list is fetched once";
}

// Keys join provider and model id with a slash. Unlike the model list, models without tool calling
// are kept. Only positive whole numbers count, so 0, -1, 1.5 and a missing limit leave no entry.
TEST(OpenCodeModels, ContextLimitsOfEveryModel)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/config/providers"_s, FakeReply::json(test::object(R"({"providers":[
        {"id":"p","models":{"a":{"limit":{"context":200000}},"notools":{"capabilities":{"toolcall":false},"limit":{"context":8}},
                            "zero":{"limit":{"context":0}},"neg":{"limit":{"context":-1}},"frac":{"limit":{"context":1.5}},
                            "none":{}}}
    ]})")));
    const auto limits = test::await(fake.adapter.contextLimits());
    ASSERT_TRUE(limits.ok());
    const QHash<QString, qint64> expected{{u"p/a"_s, 200000}, {u"p/notools"_s, 8}};
    EXPECT_EQ(*limits, expected);
}

// A failing provider list reaches the caller as an error, unlike a failing /config. No model is
// configured here, so defaultModel() has to ask for the list too.
TEST(OpenCodeModels, AFailingProviderListFailsAllThree)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/config/providers"_s, FakeReply::text("<html>", 502));
    // The description joins the path and the reply's body text; the status 502 does not appear in
    // it.
    const QString error = u"OpenCode /config/providers: <html>"_s;
    EXPECT_EQ(test::await(fake.adapter.defaultModel()).error().description(), error);
    EXPECT_EQ(test::await(fake.adapter.models()).error().description(), error);
    EXPECT_EQ(test::await(fake.adapter.contextLimits()).error().description(), error);
}

// Subagents, agents whose hidden flag is literally true, and entries without a name are dropped.
// The string "yes" does not hide an agent, and a missing mode does not exclude one. Sorting is
// case-sensitive, which puts "Build" before "build".
TEST(OpenCodeAgents, PrimaryAgentsByName)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/agent"_s, FakeReply::json(test::json(R"([
        {"name":"plan","mode":"primary","description":"Plans"},
        {"name":"explore","mode":"subagent"},
        {"name":"compaction","mode":"primary","hidden":true},
        {"name":"build","mode":"all","hidden":false},
        {"name":"Build","hidden":"yes"},
        {"description":"no name"}
    ])")));
    const auto agents = test::await(fake.adapter.agents());
    ASSERT_TRUE(agents.ok());
    const QList<AgentInfo> expected{
        AgentInfo{.name = u"Build"_s},
        AgentInfo{.name = u"build"_s, .mode = u"all"_s},
        AgentInfo{.name = u"plan"_s, .description = u"Plans"_s, .mode = u"primary"_s},
    };
    EXPECT_EQ(*agents, expected);
    EXPECT_EQ(test::sent(fake.server), (QList<Sent>{Sent{"GET", "/agent"}}));

    // An answer that is not an array decodes to an empty list instead of failing.
    for (const char *answer : {"{}", "null"})
        EXPECT_TRUE(OpenCodeAdapter::decodeAgents(test::json(answer)).isEmpty());
}

} // namespace
} // namespace kestrel
