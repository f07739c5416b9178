#include "kit/rules/permissionconfig.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(PermissionConfig, PathIsTheProjectsOwnFile)
{
    EXPECT_EQ(PermissionConfig::path(QStringLiteral("/Users/a/app")), QStringLiteral("/Users/a/app/.opencode/opencode.json"));
    EXPECT_EQ(PermissionConfig::path(QStringLiteral("/Users/a/app/")), QStringLiteral("/Users/a/app/.opencode/opencode.json"));
    EXPECT_EQ(PermissionConfig::path(QStringLiteral("/")), QStringLiteral("/.opencode/opencode.json"));
    EXPECT_EQ(PermissionConfig::path(QStringLiteral("app")), QStringLiteral("app/.opencode/opencode.json"));
}

TEST(PermissionConfig, AllowMergesTheGrantAndKeepsEverythingElse)
{
    struct Case {
        const char *name;
        const char *before;
        QStringList patterns;
        QString permission;
        const char *after;
    };
    const QString bash = QStringLiteral("bash");
    const Case cases[] = {
        {"empty file", R"({})", {QStringLiteral("git *")}, bash, R"({"permission":{"bash":{"git *":"allow"}}})"},
        {"other keys stay",
         R"({"$schema":"s","mcp":{"x":{"type":"local"}},"permission":{"edit":"ask"}})",
         {QStringLiteral("git *")}, bash,
         R"({"$schema":"s","mcp":{"x":{"type":"local"}},"permission":{"edit":"ask","bash":{"git *":"allow"}}})"},
        {"section as a string", R"({"permission":"ask"})", {QStringLiteral("a"), QStringLiteral("b")}, bash,
         R"({"permission":{"*":"ask","bash":{"a":"allow","b":"allow"}}})"},
        {"entry as a string", R"({"permission":{"bash":"deny"}})", {QStringLiteral("npm *")}, bash,
         R"({"permission":{"bash":{"*":"deny","npm *":"allow"}}})"},
        {"earlier action replaced, others kept", R"({"permission":{"bash":{"git *":"deny","ls":"ask"}}})",
         {QStringLiteral("git *")}, bash, R"({"permission":{"bash":{"git *":"allow","ls":"ask"}}})"},
        {"section of another type", R"({"permission":[1,2]})", {QStringLiteral("/p/**")}, QStringLiteral("edit"),
         R"({"permission":{"edit":{"/p/**":"allow"}}})"},
        {"entry of another type", R"({"permission":{"edit":3,"read":"allow"}})", {QStringLiteral("/p/**")},
         QStringLiteral("edit"), R"({"permission":{"edit":{"/p/**":"allow"},"read":"allow"}})"},
        {"no patterns still records the kind", R"({})", {}, bash, R"({"permission":{"bash":{}}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PermissionConfig::allow(c.patterns, c.permission, object(c.before)), object(c.after));
    }
}

} // namespace
} // namespace kestrel
