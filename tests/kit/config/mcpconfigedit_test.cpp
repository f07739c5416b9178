#include "kit/config/mcpconfigedit.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

namespace kestrel {
namespace {

QJsonObject object(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

TEST(McpConfigEdit, ToolPrefixReplacesEveryOtherScalarByOneUnderscore)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("my.server"), QStringLiteral("my_server")},
        {QStringLiteral("Web-Search_2"), QStringLiteral("Web-Search_2")},
        {QStringLiteral("kestrel"), QStringLiteral("kestrel")},
        {QStringLiteral("caf\u00e9"), QStringLiteral("caf_")},             // one precomposed scalar
        {QStringLiteral("cafe\u0301"), QStringLiteral("cafe_")},           // letter + combining accent
        {QStringLiteral("a\U0001F600b"), QStringLiteral("a_b")},           // outside the BMP: still one
        {QStringLiteral("a b/c"), QStringLiteral("a_b_c")},
        {QString(), QString()},
    };
    for (const auto &[name, prefix] : cases) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(McpConfigEdit::toolPrefix(name), prefix);
    }
}

TEST(McpConfigEdit, NewEntriesCarryOnlyWhatTheTypeUses)
{
    McpServerConfig local{QStringLiteral("fs"), QStringLiteral("local")};
    local.command = QStringList{QStringLiteral("npx"), QStringLiteral("server")};
    local.cwd = QString();
    local.environment = QMap<QString, QString>{{QStringLiteral("K"), QStringLiteral("v")}};
    local.url = QStringLiteral("http://ignored");
    local.oauthDisabled = true;
    local.timeout = 0;
    EXPECT_EQ(McpConfigEdit::configEntry(local),
              object(R"({"type": "local", "command": ["npx", "server"], "environment": {"K": "v"}})"));

    McpServerConfig remote{QStringLiteral("web"), QStringLiteral("remote")};
    remote.url = QString();
    remote.headers = QMap<QString, QString>{};
    remote.command = QStringList{QStringLiteral("ignored")};
    remote.oauthDisabled = true;
    remote.timeout = 30;
    remote.enabled = false;
    EXPECT_EQ(McpConfigEdit::configEntry(remote),
              object(R"({"type": "remote", "url": "", "oauth": false, "timeout": 30, "enabled": false})"));

    remote.enabled = true;
    EXPECT_FALSE(McpConfigEdit::configEntry(remote).contains(QStringLiteral("enabled")));
}

TEST(McpConfigEdit, RewritingKeepsTheUsersOwnKeys)
{
    McpServerConfig remote{QStringLiteral("web"), QStringLiteral("remote")};
    remote.url = QStringLiteral("https://h/mcp");
    struct Case {
        const char *name;
        const char *existing;
        const char *expected;
    };
    const Case cases[] = {
        {"oauth settings and an own key stay",
         R"({"type": "remote", "url": "x", "oauth": {"clientId": "c"}, "mine": 1})",
         R"({"type": "remote", "url": "https://h/mcp", "oauth": {"clientId": "c"}, "mine": 1})"},
        {"our own oauth off is taken back", R"({"type": "remote", "oauth": false})",
         R"({"type": "remote", "url": "https://h/mcp"})"},
        {"absent fields disappear", R"({"type": "remote", "timeout": 30, "enabled": false, "headers": {"a": "b"}})",
         R"({"type": "remote", "url": "https://h/mcp"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(McpConfigEdit::configEntry(remote, object(c.existing)), object(c.expected));
    }

    McpServerConfig local{QStringLiteral("fs"), QStringLiteral("local")};
    local.command = QStringList{QStringLiteral("run")};
    EXPECT_EQ(McpConfigEdit::configEntry(local, object(R"({"oauth": {"clientId": "c"}, "mine": true})")),
              object(R"({"type": "local", "command": ["run"], "mine": true})"));
}

McpServerConfig local(const char *name, QStringList command)
{
    McpServerConfig c{QString::fromUtf8(name), QStringLiteral("local")};
    c.command = std::move(command);
    return c;
}

McpServerConfig remote(const char *name, QString url)
{
    McpServerConfig c{QString::fromUtf8(name), QStringLiteral("remote")};
    c.url = std::move(url);
    return c;
}

TEST(McpConfigEdit, EntriesAreReadTolerantly)
{
    McpServerConfig full = remote("s", QStringLiteral("https://h"));
    full.headers = QMap<QString, QString>{{QStringLiteral("A"), QStringLiteral("b")}};
    full.timeout = 30;
    full.enabled = false;
    full.oauthDisabled = true;
    McpServerConfig loose = local("s", {QStringLiteral("run")});
    loose.cwd = QStringLiteral("/w");
    loose.environment = QMap<QString, QString>{{QStringLiteral("K"), QStringLiteral("v")}};
    McpServerConfig huge = remote("s", QStringLiteral("u"));
    huge.timeout = std::numeric_limits<qint64>::max() - 1023;
    McpServerConfig negative = remote("s", QStringLiteral("u"));
    negative.timeout = -2;

    const struct {
        const char *name;
        const char *entry;
        std::optional<McpServerConfig> expected;
    } cases[] = {
        {"only a command is local", R"({"command": ["run"]})", local("s", {QStringLiteral("run")})},
        {"a command of another type still makes it local", R"({"command": 5})",
         McpServerConfig{QStringLiteral("s"), QStringLiteral("local")}},
        {"only a url is remote", R"({"url": "https://h"})", remote("s", QStringLiteral("https://h"))},
        {"a type that is not a string is implied", R"({"type": 1, "url": "u"})", remote("s", QStringLiteral("u"))},
        {"every field of its JSON type",
         R"({"type": "remote", "url": "https://h", "headers": {"A": "b"}, "timeout": 30.7, "enabled": false,
             "oauth": false})",
         full},
        {"fields of another JSON type are absent",
         R"({"type": "remote", "url": "u", "headers": {"A": 1}, "timeout": "30", "enabled": "no", "oauth": true})",
         remote("s", QStringLiteral("u"))},
        {"oauth settings are not oauth off", R"({"url": "u", "oauth": {"clientId": "c"}})",
         remote("s", QStringLiteral("u"))},
        {"a list with one non-string is no command", R"({"type": "local", "command": ["run", 2], "cwd": "/w"})",
         [] {
             McpServerConfig c{QStringLiteral("s"), QStringLiteral("local")};
             c.cwd = QStringLiteral("/w");
             return c;
         }()},
        {"local keeps cwd and environment", R"({"type": "local", "command": ["run"], "cwd": "/w", "environment": {"K": "v"}})",
         loose},
        {"a timeout past any integer is held at the edge", R"({"url": "u", "timeout": 1e300})", huge},
        {"a negative timeout is cut towards zero", R"({"url": "u", "timeout": -2.9})", negative},
        {"empty", "{}", std::nullopt},
        {"only enabled", R"({"enabled": true})", std::nullopt},
        {"another type word", R"({"type": "sse", "url": "u"})", std::nullopt},
        {"case matters", R"({"type": "Local", "command": ["run"]})", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(McpConfigEdit::fromEntry(QStringLiteral("s"), object(c.entry)), c.expected);
    }
}

TEST(McpConfigEdit, ServersAreTheReadableEntriesByName)
{
    const QJsonObject config = object(R"({"mcp": {
        "zeta": {"url": "https://z"},
        "alpha": {"type": "local", "command": ["a"]},
        "Beta": {"url": "https://b"},
        "text": "not an entry",
        "odd": {"type": "sse"},
        "empty": {}
    }})");
    QStringList names;
    for (const McpServerConfig &server : McpConfigEdit::servers(config))
        names.append(server.name);
    EXPECT_EQ(names, (QStringList{QStringLiteral("Beta"), QStringLiteral("alpha"), QStringLiteral("zeta")}));
    EXPECT_EQ(McpConfigEdit::servers(config).at(1), local("alpha", {QStringLiteral("a")}));

    for (const char *none : {"{}", R"({"mcp": []})", R"({"mcp": "x"})"}) {
        SCOPED_TRACE(none);
        EXPECT_TRUE(McpConfigEdit::servers(object(none)).isEmpty());
    }
}

TEST(McpConfigEdit, OnlyAnExactDenyInThePermissionObjectDenies)
{
    const struct {
        const char *config;
        bool denied;
    } cases[] = {
        {R"({"permission": {"web_*": "deny"}})", true},
        {R"({"permission": {"web_*": "allow"}})", false},
        {R"({"permission": {"web_*": "Deny"}})", false},
        {R"({"permission": {"web_*": {"*": "deny"}}})", false},
        {R"({"permission": {"web": "deny", "web*": "deny"}})", false},
        {R"({"permission": "deny"})", false},
        {"{}", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(McpConfigEdit::isDenied(QStringLiteral("web"), object(c.config)), c.denied);
    }
}

} // namespace
} // namespace kestrel
