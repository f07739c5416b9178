/*
 * Runs the adapter's MCP calls against a fake OpenCode server and compares both the decoded
 * results and the requests that server recorded. Status decoding is lenient: a field of the wrong
 * type costs that field, not the whole answer. Switching a server's tools on or off has no
 * endpoint of its own here; the switches become session permission rules, which are merged into
 * the session's list with a read and a write, and reading the switches back decodes those same
 * rules.
 */
#include "adaptertesting.h"

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeReply;
using test::Sent;
using Status = OpenCodeAdapter::McpStatus;

TEST(OpenCodeMcp, StatusOfEveryServer)
{
    // Every named server keeps an entry, however odd its value. A status that is not a string, or
    // an entry that is not an object, reads as "unknown", and the error 5 of "web" is dropped
    // while its status survives.
    const QHash<QString, Status> expected{
        {u"fs"_s, Status{u"failed"_s, u"spawn ENOENT"_s}},
        {u"web"_s, Status{u"connected"_s, std::nullopt}},
        {u"odd"_s, Status{u"unknown"_s, std::nullopt}},
        {u"bare"_s, Status{u"unknown"_s, std::nullopt}},
    };
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/mcp"_s, FakeReply::json(test::object(R"({
        "fs":{"status":"failed","error":"spawn ENOENT"},
        "web":{"status":"connected","error":5},
        "odd":{"status":1},
        "bare":"connected"
    })")));
    const auto servers = test::await(fake.adapter.mcpServers(u"/p"_s));
    ASSERT_TRUE(servers.ok());
    EXPECT_EQ(*servers, expected);
    EXPECT_EQ(fake.server.requests().first().target, "/mcp?directory=/p");
    // An answer that is not an object at the top level has no server names to read, so it decodes
    // to an empty hash rather than to a failure.
    EXPECT_TRUE(OpenCodeAdapter::decodeMcpServers(test::json(R"([{"a":{}}])")).isEmpty());
}

TEST(OpenCodeMcp, AddSendsTheConfigurationEntry)
{
    McpServerConfig config{.name = u"my tools"_s, .type = u"local"_s};
    config.command = QStringList{u"npx"_s, u"tools"_s};
    config.enabled = false;
    test::FakeOpenCode fake;
    // The answer lists two servers, so the adapter has to pick the status under the name it sent,
    // "my tools", and leave "x" aside.
    fake.server.route("POST", u"/mcp"_s, FakeReply::json(test::object(R"({"my tools":{"status":"disabled"},"x":{}})")));
    const auto added = test::await(fake.adapter.addMcp(config, std::nullopt));
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(*added, (Status{u"disabled"_s, std::nullopt}));
    EXPECT_EQ(test::sent(fake.server),
              (QList<Sent>{Sent{"POST", "/mcp", test::json(R"({"name":"my tools",
                  "config":{"type":"local","command":["npx","tools"],"enabled":false}})")}}));

    // Setting the route again replaces the earlier answer. This one lacks the added name, which
    // still counts as a success, with the status "unknown".
    fake.server.route("POST", u"/mcp"_s, FakeReply::json(test::object(R"({"other":{"status":"connected"}})")));
    EXPECT_EQ(test::await(fake.adapter.addMcp(config, std::nullopt)).value(), (Status{u"unknown"_s, std::nullopt}));
}

TEST(OpenCodeMcp, DisconnectNamesTheServerAsOneSegment)
{
    test::FakeOpenCode fake;
    // The name holds both a path separator and a query mark; they must arrive as %2F and %3F, or
    // the server would see a different path and query.
    ASSERT_TRUE(test::await(fake.adapter.disconnectMcp(u"a/b?c"_s, u"/p"_s)).ok());
    EXPECT_EQ(test::sent(fake.server),
              (QList<Sent>{Sent{"POST", "/mcp/a%2Fb%3Fc/disconnect?directory=/p", test::json("{}")}}));
    // Percent-encoding leaves ".." as it is, and as a path segment it means the parent. The
    // adapter fails without sending anything, so the request count below stays at 1.
    EXPECT_FALSE(test::await(fake.adapter.disconnectMcp(u".."_s, u"/p"_s)).ok());
    EXPECT_EQ(fake.server.requests().size(), 1);
}

TEST(OpenCodeMcp, ToolSwitchesBecomeSessionRules)
{
    const struct {
        const char *name;
        // A QMap iterates in key order, so the rules come out as "a" then "c" although the first
        // case lists "b" first.
        QMap<QString, bool> switches;
        // The servers that are denied by configuration. Switching one of these on takes an
        // explicit allow rule; for any other server, on is expressed by having no rule.
        QSet<QString> denied;
        const char *rules;
    } cases[] = {
        {"off gives deny, on gives nothing", {{u"b"_s, true}, {u"a"_s, false}, {u"c"_s, false}}, {},
         R"([{"permission":"a_*","pattern":"*","action":"deny"},{"permission":"c_*","pattern":"*","action":"deny"}])"},
        {"on lifts a configured deny", {{u"web"_s, true}}, {u"web"_s},
         R"([{"permission":"web_*","pattern":"*","action":"allow"}])"},
        {"the prefix names the rule", {{u"my.server"_s, false}}, {},
         R"([{"permission":"my_server_*","pattern":"*","action":"deny"}])"},
        {"none", {}, {}, "[]"},
        {"the builtin on still asks before adding or removing", {{u"kestrel"_s, true}}, {u"kestrel"_s},
         R"([{"permission":"kestrel_*","pattern":"*","action":"allow"},)"
         R"({"permission":"kestrel_mcp_add","pattern":"*","action":"ask"},)"
         R"({"permission":"kestrel_mcp_remove","pattern":"*","action":"ask"}])"},
        {"the builtin off needs no asking", {{u"kestrel"_s, false}}, {u"kestrel"_s},
         R"([{"permission":"kestrel_*","pattern":"*","action":"deny"}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonArray rules;
        for (const QJsonObject &rule : OpenCodeAdapter::toolSwitchRules(c.switches, c.denied))
            rules.append(rule);
        EXPECT_EQ(rules, test::json(c.rules).toArray());
    }
}

TEST(OpenCodeMcp, ApplyingSwitchesKeepsOtherRulesAndReadsBack)
{
    test::FakeOpenCode fake;
    test::FakeSessionRules session(fake.server, u"ses_1"_s, test::json(R"([
        {"permission":"bash","pattern":"*","action":"ask"},
        {"permission":"x_*","pattern":"*","action":"deny"},
        {"permission":"y_*","pattern":"/folder","action":"deny"}
    ])").toArray());
    // "x" is switched on with no configured deny, so its old deny rule goes and nothing replaces
    // it. The "y_*" rule stays because its pattern is "/folder", and a switch rule has the pattern
    // "*".
    ASSERT_TRUE(test::await(fake.adapter.applyMcpTools(u"ses_1"_s, u"/p"_s, {{u"my.server"_s, false}, {u"x"_s, true}}, {}))
                    .ok());
    EXPECT_EQ(session.rules(), test::json(R"([
        {"permission":"bash","pattern":"*","action":"ask"},
        {"permission":"y_*","pattern":"/folder","action":"deny"},
        {"permission":"my_server_*","pattern":"*","action":"deny"}
    ])").toArray());

    const auto switches = test::await(fake.adapter.mcpToolSwitches(u"ses_1"_s, u"/p"_s));
    ASSERT_TRUE(switches.ok());
    // The name is read from the rule's prefix, so "my.server" comes back as "my_server"; a caller
    // has to match on the converted form.
    EXPECT_EQ(*switches, (QHash<QString, bool>{{u"my_server"_s, false}}));

    // A later rule for the same prefix wins.
    test::FakeSessionRules twice(fake.server, u"ses_2"_s, test::json(R"([
        {"permission":"k_*","pattern":"*","action":"deny"},{"permission":"k_*","pattern":"*","action":"allow"}
    ])").toArray());
    EXPECT_EQ(test::await(fake.adapter.mcpToolSwitches(u"ses_2"_s, std::nullopt)).value(),
              (QHash<QString, bool>{{u"k"_s, true}}));
}

TEST(OpenCodeMcp, AFailedRuleReadWritesNothing)
{
    test::FakeOpenCode fake;
    fake.server.route("GET", u"/session/ses_1"_s, FakeReply::empty(404));
    const auto applied = test::await(fake.adapter.applyMcpTools(u"ses_1"_s, u"/p"_s, {{u"a"_s, false}}, {}));
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().description(), u"OpenCode /session/ses_1: HTTP 404, no details"_s);
    // The single request is the read. Writing after it failed would replace the session's list
    // with one that lacks the rules it already had.
    EXPECT_TRUE(fake.server.requestsTo(u"/session/ses_1"_s).size() == 1);
    EXPECT_FALSE(test::await(fake.adapter.mcpToolSwitches(u"ses_1"_s, u"/p"_s)).ok());
}

} // namespace
} // namespace kestrel
