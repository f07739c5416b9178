#include "kit/config/mcpconfigedit.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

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

} // namespace
} // namespace kestrel
