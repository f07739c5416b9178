/*
 * Fixes how a granted permission is written into a project's JSON settings without disturbing what
 * is already there. One test covers where the file lives, one the merge of new "allow" patterns
 * into the permission section, and one the lookup of the action a kind already has in the
 * effective settings. That action is what the merge takes as its optional last argument, where it
 * becomes the "*" entry beside the new patterns.
 */
#include "kit/rules/permissionconfig.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Malformed text, or a top level that isn't an object, gives an empty object. QJsonObject compares
// by key and value, so the order of keys in the expected text carries no meaning.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// A trailing slash must not double the separator, which also covers the root folder, and a
// relative project path stays relative.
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
        std::optional<QString> inherited = std::nullopt;
    };
    const QString bash = QStringLiteral("bash");
    const QString ask = QStringLiteral("ask");
    // A bare string is widened to a table with that action under "*" before the grant is added, at
    // the level where it stood: "permission":"ask" becomes a "*" for the whole section,
    // "bash":"deny" one for bash alone. Values that are neither string nor table are dropped. The
    // inherited action fills "*" only when the kind has none of its own, so a file with "*":"deny"
    // keeps it even though "ask" is passed in.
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
        // A table with the grant alone would replace the action the layers below give the kind.
        {"what the kind had stays for every other pattern", R"({})", {QStringLiteral("echo *")}, bash,
         R"({"permission":{"bash":{"*":"ask","echo *":"allow"}}})", ask},
        {"beside other kinds", R"({"permission":{"edit":"deny"}})", {QStringLiteral("echo *")}, bash,
         R"({"permission":{"edit":"deny","bash":{"*":"ask","echo *":"allow"}}})", ask},
        {"the table's own catch-all stays", R"({"permission":{"bash":{"*":"deny","ls":"ask"}}})",
         {QStringLiteral("echo *")}, bash, R"({"permission":{"bash":{"*":"deny","ls":"ask","echo *":"allow"}}})", ask},
        {"so does the file's own bare action", R"({"permission":{"bash":"allow"}})", {QStringLiteral("echo *")}, bash,
         R"({"permission":{"bash":{"*":"allow","echo *":"allow"}}})", ask},
    };
    // Rows that leave out the last member pass nullopt, meaning that nothing is inherited, and
    // then no "*" is added to the kind's table.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PermissionConfig::allow(c.patterns, c.permission, object(c.before), c.inherited), object(c.after));
    }
}

// The kind's own entry is looked at first. A string is the answer, and a table answers with its
// "*" or with nothing, which shuts out the section's "*" as well. Only a kind that is absent or of
// another type, such as 3, falls through to the section's "*". A section that is itself a string
// applies to every kind.
TEST(PermissionConfig, TheInheritedActionIsTheKindsOwnCatchAllElseTheSections)
{
    const struct {
        const char *name;
        QJsonValue effective;
        std::optional<QString> action;
    } cases[] = {
        {"a bare section", QStringLiteral("ask"), QStringLiteral("ask")},
        {"a bare kind", object(R"({"bash":"deny","*":"allow"})"), QStringLiteral("deny")},
        {"the kind's catch-all", object(R"({"bash":{"git *":"allow","*":"ask"}})"), QStringLiteral("ask")},
        // OpenCode merges the project's table into this one and keeps its rules where they stand:
        // a "*" the project brought would come after "rm *" and, the last match winning, ask
        // about what the user denied.
        {"no catch-all under a table without one", object(R"({"bash":{"rm *":"deny"},"*":"ask"})"), std::nullopt},
        {"nor the section's under a table of the kind", object(R"({"bash":{"echo *":"allow"},"*":"ask"})"), std::nullopt},
        {"the section's catch-all for a kind no layer names", object(R"({"edit":"deny","*":"ask"})"),
         QStringLiteral("ask")},
        {"a kind of another type", object(R"({"bash":3,"*":"allow"})"), QStringLiteral("allow")},
        {"only other kinds", object(R"({"edit":"ask"})"), std::nullopt},
        {"a table without a catch-all", object(R"({"bash":{"echo *":"allow"}})"), std::nullopt},
        {"nothing", QJsonValue(), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PermissionConfig::inheritedAction(c.effective, QStringLiteral("bash")), c.action);
    }
}

} // namespace
} // namespace kestrel
