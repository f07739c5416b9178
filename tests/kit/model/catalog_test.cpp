/*
 * Checks how agents, commands, models and MCP servers are read from JSON, which objects the
 * readers refuse, and what the records derive from their own fields. The JSON tests pass literal
 * objects to the helpers in recordtest.h, while the others build records directly with designated
 * initialisers, so they do not depend on the readers. Absent fields matter throughout: leaving one
 * out has a meaning of its own, such as a server without a status counting as connected.
 */
#include "kit/model/agentcommand.h"
#include "kit/model/agentinfo.h"
#include "kit/model/agentmodel.h"
#include "kit/model/mcpserver.h"
#include "kit/model/mcpserverconfig.h"
#include "recordtest.h"

#include <QSet>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::decoded;

TEST(CatalogRecords, ReadStrictly)
{
    test::expectRoundTrip<AgentInfo>(R"({"name":"build","description":"Builds","mode":"primary"})");
    test::expectRoundTrip<AgentCommand>(
        R"({"name":"review","description":"Review","source":"command","hints":["$1"],"subtask":true})");
    test::expectRoundTrip<AgentModel>(
        R"({"providerID":"p","modelID":"m","name":"M","provider":"P","reasoning":true,"attachment":false})");
    test::expectRoundTrip<McpServer>(
        R"({"name":"fs","status":"connected","enabled":true,"defaultEnabled":false,"type":"local","summary":"npx fs",)"
        R"("configured":true,"builtin":false,"error":"boom","config":{"name":"fs","type":"local","command":["npx","fs"]}})");

    test::expectUnreadable<AgentInfo>(R"({"description":"no name"})");
    test::expectUnreadable<AgentCommand>(R"({"name":"x","hints":"$1"})");
    test::expectUnreadable<AgentModel>(R"({"providerID":"p","modelID":"m","name":"M"})");
    test::expectUnreadable<McpServer>(R"({"name":"fs"})"); // enabled is required
    test::expectUnreadable<McpServer>(R"({"name":"fs","enabled":null})");
    test::expectUnreadable<McpServer>(R"({"name":"fs","enabled":1})");
    // The nested config has a name but no type, which McpServerConfig refuses on its own as well.
    // One bad nested record makes the whole server unreadable instead of being dropped.
    test::expectUnreadable<McpServer>(R"({"name":"fs","enabled":true,"config":{"name":"fs"}})");
}

TEST(AgentModel, IdJoinsProviderAndModelOnce)
{
    // The model ID already contains a slash. Joining "p" and "a/b" must give "p/a/b", with that
    // slash neither escaped nor taken as a sign that the provider is already there.
    const AgentModel m{.providerID = u"p"_s, .modelID = u"a/b"_s, .name = u"n"_s, .provider = u"P"_s};
    EXPECT_EQ(m.id(), u"p/a/b"_s);
}

TEST(AgentCommand, HasHints)
{
    EXPECT_FALSE(AgentCommand{.name = u"undo"_s}.hasHints());
    // A list that is present but empty gives the same answer as an absent one, so hasHints() must
    // look at the contents and not just at whether the optional is set.
    EXPECT_FALSE((AgentCommand{.name = u"undo"_s, .hints = QStringList{}}.hasHints()));
    EXPECT_TRUE((AgentCommand{.name = u"review"_s, .hints = QStringList{u"$1"_s}}.hasHints()));
}

TEST(CatalogRecords, SameNameInDifferentKindsStaysApart)
{
    const AgentCommand command{.name = u"plan"_s};
    const AgentInfo agent{.name = u"plan"_s};
    // Both ids come from the name alone, so an id is unique only within one kind of record. Code
    // that mixes kinds in one container has to keep the kind beside the id.
    EXPECT_EQ(command.id(), agent.id());
    // This is checked at compile time: adding a comparison or an implicit conversion that lets the
    // two types be compared with each other stops the build.
    static_assert(!std::equality_comparable_with<AgentCommand, AgentInfo>);
}

// Status is compared exactly, and only when it is present: absent counts as connected, while
// "unknown" and "Connected" do not. The display name follows the builtin flag and not the name, so
// a server called "anything" becomes "Kestrel tools" when the flag is true, and one called
// "kestrel" keeps its name when it is false. An absent defaultEnabled means true.
TEST(McpServer, DerivedValues)
{
    struct Case {
        const char *name;
        McpServer server;
        QString displayName;
        bool connected;
        bool defaultEnabled;
    } cases[] = {
        {"plain", {.name = u"fs"_s}, u"fs"_s, true, true},
        {"connected", {.name = u"fs"_s, .status = u"connected"_s}, u"fs"_s, true, true},
        {"unknown status", {.name = u"fs"_s, .status = u"unknown"_s}, u"fs"_s, false, true},
        {"capitalised", {.name = u"fs"_s, .status = u"Connected"_s}, u"fs"_s, false, true},
        {"builtin", {.name = u"anything"_s, .builtin = true}, u"Kestrel tools"_s, true, true},
        {"not builtin", {.name = u"kestrel"_s, .builtin = false}, u"kestrel"_s, true, true},
        {"default off", {.name = u"fs"_s, .defaultEnabled = false}, u"fs"_s, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.server.displayName(), c.displayName);
        EXPECT_EQ(c.server.isConnected(), c.connected);
        EXPECT_EQ(c.server.isDefaultEnabled(), c.defaultEnabled);
    }
}

TEST(McpServerConfig, ReadsStrictly)
{
    test::expectRoundTrip<McpServerConfig>(
        R"({"name":"fs","type":"local","command":["npx","-y","fs"],"cwd":"/w","environment":{"A":"1","B":""},)"
        R"("timeout":30,"enabled":false})");
    test::expectRoundTrip<McpServerConfig>(
        R"({"name":"web","type":"remote","url":"https://x.test/mcp","headers":{"Authorization":"Bearer t"},)"
        R"("oauthDisabled":true})");
    // Optional fields are still checked for type when present. A command must be a list and not
    // one string, map values must be strings, and a timeout must be a whole number, so 30.5 is
    // refused instead of rounded.
    for (const char *text : {
             R"({"type":"local"})",
             R"({"name":"fs"})",
             R"({"name":"fs","type":"local","command":"npx fs"})",
             R"({"name":"fs","type":"local","environment":{"A":1}})",
             R"({"name":"fs","type":"local","environment":["A=1"]})",
             R"({"name":"fs","type":"remote","headers":{"A":null}})",
             R"({"name":"fs","type":"local","timeout":30.5})",
             R"({"name":"fs","type":"local","timeout":"30"})",
             R"({"name":"fs","type":"local","oauthDisabled":0})",
         }) {
        test::expectUnreadable<McpServerConfig>(text);
    }
}

// A "local" config is summarised by its command joined with spaces, and its url is ignored even
// when there is no command. Other types use the url, and the type is case sensitive: "Local" takes
// the url branch, finds none and gives an empty text although a command is set.
TEST(McpServerConfig, Summary)
{
    struct Case {
        const char *name;
        McpServerConfig config;
        QString summary;
    } cases[] = {
        {"local", {.name = u"a"_s, .type = u"local"_s, .command = QStringList{u"npx"_s, u"-y"_s, u"fs"_s}}, u"npx -y fs"_s},
        {"local without command", {.name = u"a"_s, .type = u"local"_s}, QString()},
        {"local with a url", {.name = u"a"_s, .type = u"local"_s, .url = u"http://x"_s}, QString()},
        {"remote", {.name = u"a"_s, .type = u"remote"_s, .url = u"https://x.test"_s}, u"https://x.test"_s},
        {"remote without url", {.name = u"a"_s, .type = u"remote"_s}, QString()},
        {"other type uses the url", {.name = u"a"_s, .type = u"Local"_s, .command = QStringList{u"x"_s}}, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.summary(), c.summary);
    }
    EXPECT_TRUE((McpServerConfig{.name = u"a"_s, .type = u"local"_s}.isEnabled()));
    EXPECT_FALSE((McpServerConfig{.name = u"a"_s, .type = u"local"_s, .enabled = false}.isEnabled()));
}

TEST(McpServerConfig, HashCoversMaps)
{
    const McpServerConfig a{.name = u"a"_s, .type = u"local"_s, .environment = QMap<QString, QString>{{u"K"_s, u"1"_s}}};
    McpServerConfig b = a;
    b.environment->insert(u"K"_s, u"2"_s);
    McpServerConfig c = a;
    // The map has to be copied before environment is reset, or headers would end up absent too.
    c.headers = c.environment; // same pairs, other field
    c.environment.reset();
    // QSet looks up by hash and then by equality, so the repeated a collapses only if equal
    // configs also hash alike. b differs in one map value and c only in which field holds the
    // pairs, which leaves three entries.
    EXPECT_EQ((QSet<McpServerConfig>{a, a, b, c}).size(), 3);
    EXPECT_EQ((QSet<McpServer>{{.name = u"a"_s, .config = a}, {.name = u"a"_s, .config = a}}).size(), 1);
}

} // namespace
} // namespace kestrel
