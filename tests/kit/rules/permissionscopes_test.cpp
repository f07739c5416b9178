/*
 * Fixes which wider grants are offered for a permission request, and the patterns each would
 * grant. File kinds get the folder and, when a repository root is found above it, the whole
 * project; shell commands get the command itself and possibly every command of the same program.
 * The root lookup is passed in as a function, so the tests need no disk and can check which folder
 * was asked about, or that no lookup took place. Other kinds and requests without patterns get an
 * empty list.
 */
#include "kit/rules/permissionscopes.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Patterns and the always list are optional so that a missing list can be told from an empty one;
// the tests below use both.
PermissionRequest request(std::optional<QString> kind, std::optional<QStringList> patterns,
                          std::optional<QStringList> always = std::nullopt)
{
    PermissionRequest r;
    r.id = QStringLiteral("per_1");
    r.permission = std::move(kind);
    r.patterns = std::move(patterns);
    r.always = std::move(always);
    return r;
}

PermissionScope scope(const char *id, const QString &label, QStringList patterns)
{
    return PermissionScope{QString::fromLatin1(id), label, std::move(patterns)};
}

TEST(PermissionScopes, OffersFolderAndProjectForFileKinds)
{
    QStringList asked;
    // Stands in for the repository search and notes each folder it is asked about. Folders that
    // begin with /Users/a/app belong to that root, and others have none.
    const PermissionScopes::RepositoryRoot rootOf = [&](const QString &folder) -> std::optional<QString> {
        asked.append(folder);
        if (folder.startsWith(QStringLiteral("/Users/a/app")))
            return QStringLiteral("/Users/a/app");
        return std::nullopt;
    };
    const QString read = QStringLiteral("read");
    const auto folder = [](QStringList p) { return scope("folder", QStringLiteral("This folder"), std::move(p)); };
    const auto project = scope("project", QStringLiteral("Whole project: app"), {QStringLiteral("/Users/a/app/**")});
    struct Case {
        const char *name;
        PermissionRequest request;
        QList<PermissionScope> expected;
        QString folderAsked;
    };
    const Case cases[] = {
        {"inside a repository", request(read, QStringList{QStringLiteral("/Users/a/app/src/*")}),
         {folder({QStringLiteral("/Users/a/app/src/*")}), project}, QStringLiteral("/Users/a/app/src")},
        {"always list preferred", request(QStringLiteral("edit"), QStringList{QStringLiteral("/Users/a/app/src/x.c")}, QStringList{QStringLiteral("/Users/a/app/src/*")}),
         {folder({QStringLiteral("/Users/a/app/src/*")}), project}, QStringLiteral("/Users/a/app/src")},
        {"empty always ignored", request(read, QStringList{QStringLiteral("/Users/a/app/src/**")}, QStringList{}),
         {folder({QStringLiteral("/Users/a/app/src/**")}), project}, QStringLiteral("/Users/a/app/src")},
        {"the folder is the root", request(read, QStringList{QStringLiteral("/Users/a/app/")}),
         {folder({QStringLiteral("/Users/a/app/")})}, QStringLiteral("/Users/a/app")},
        {"outside any repository", request(QStringLiteral("external_directory"), QStringList{QStringLiteral("/x/y/file.txt")}),
         {folder({QStringLiteral("/x/y/file.txt")})}, QStringLiteral("/x/y")},
        {"first pattern decides", request(QStringLiteral("glob"), QStringList{QStringLiteral("/x/*"), QStringLiteral("/Users/a/app/*")}),
         {folder({QStringLiteral("/x/*"), QStringLiteral("/Users/a/app/*")})}, QStringLiteral("/x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The lookup keeps a reference to this list, so it must be emptied before each case for
        // the exact comparison below.
        asked.clear();
        EXPECT_EQ(PermissionScopes::scopes(c.request, rootOf), c.expected);
        // Comparing with a one-element list also proves that the lookup runs exactly once, even
        // with two patterns.
        EXPECT_EQ(asked, QStringList{c.folderAsked});
    }
}

TEST(PermissionScopes, OffersCommandAndPrefixForHarmlessShellCommands)
{
    const PermissionScopes::RepositoryRoot noRoot = [](const QString &) { return std::optional<QString>(); };
    const QString bash = QStringLiteral("bash");
    const auto command = [](QStringList p) { return scope("command", QStringLiteral("This command"), std::move(p)); };
    struct Case {
        const char *name;
        PermissionRequest request;
        QList<PermissionScope> expected;
    };
    // The command scope grants the always list when there is one, here "git commit *", while the
    // prefix scope is built from the command's first word: "npm run build" gives "npm *". A
    // command of one word gets no prefix scope, and neither does one of spaces only, which has no
    // word to name. Risky commands get nothing at all, not even the command scope: a lone "chmod"
    // gives an empty list where a lone "ls" doesn't.
    const Case cases[] = {
        {"two words", request(bash, QStringList{QStringLiteral("npm run build")}),
         {command({QStringLiteral("npm run build")}), scope("prefix", QStringLiteral("Every npm command"), {QStringLiteral("npm *")})}},
        {"always list granted, first pattern named", request(bash, QStringList{QStringLiteral("git commit -m x")}, QStringList{QStringLiteral("git commit *")}),
         {command({QStringLiteral("git commit *")}), scope("prefix", QStringLiteral("Every git command"), {QStringLiteral("git *")})}},
        {"one word", request(bash, QStringList{QStringLiteral("ls")}), {command({QStringLiteral("ls")})}},
        {"risky program word", request(bash, QStringList{QStringLiteral("chmod")}), {}},
        {"risky word with medium risk", request(bash, QStringList{QStringLiteral("reboot")}), {}},
        {"high risk: sudo", request(bash, QStringList{QStringLiteral("sudo make install")}), {}},
        {"high risk: ssh", request(bash, QStringList{QStringLiteral("ssh host")}), {}},
        {"high risk: kill", request(bash, QStringList{QStringLiteral("pkill -f x; kill 3")}), {}},
        {"only spaces", request(bash, QStringList{QStringLiteral("   ")}), {command({QStringLiteral("   ")})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PermissionScopes::scopes(c.request, noRoot), c.expected);
    }
}

TEST(PermissionScopes, OffersNothingForOtherKindsOrMissingPatterns)
{
    int asked = 0;
    const PermissionScopes::RepositoryRoot rootOf = [&](const QString &) {
        ++asked;
        return std::optional<QString>(QStringLiteral("/r"));
    };
    const QStringList one{QStringLiteral("/r/x")};
    // The last row has an always list but no patterns and still gets nothing, so the always list
    // can replace patterns but not stand in for missing ones. Kinds are case-sensitive here too,
    // hence "Read".
    const PermissionRequest cases[] = {
        request(QStringLiteral("webfetch"), QStringList{QStringLiteral("https://example.com")}),
        request(QStringLiteral("lsp"), one),
        request(QStringLiteral("websearch"), one),
        request(QStringLiteral("Read"), one),
        request(std::nullopt, one),
        request(QStringLiteral("read"), QStringList{}),
        request(QStringLiteral("read"), std::nullopt, one),
    };
    for (const PermissionRequest &r : cases) {
        SCOPED_TRACE(r.permission.value_or(QStringLiteral("<absent>")).toStdString());
        EXPECT_TRUE(PermissionScopes::scopes(r, rootOf).isEmpty());
    }
    // The lookup would report a root for any folder, so a zero count shows that these requests are
    // turned away before it is called.
    EXPECT_EQ(asked, 0);
}

} // namespace
} // namespace kestrel
