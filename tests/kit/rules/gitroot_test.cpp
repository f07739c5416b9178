/*
 * Checks the upward search from a folder to the nearest ancestor that holds a .git entry. The
 * first test hands in a fake existence check, so it can also record which paths were probed. The
 * second leaves that argument out and runs on a real temporary tree, where .git is a folder in one
 * place and a file in another.
 */
#include "kit/rules/gitroot.h"

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(GitRoot, FindsTheNearestFolderHoldingGit)
{
    const QSet<QString> entries{QStringLiteral("/Users/a/app/.git"), QStringLiteral("/Users/a/app/vendor/lib/.git"),
                                QStringLiteral("/.git"), QStringLiteral("rel/.git"),
                                QDir::homePath() + QStringLiteral("/code/.git")};
    QStringList asked;
    const EntryExists exists = [&](const QString &path) {
        asked.append(path);
        return entries.contains(path);
    };
    struct Case {
        QString path;
        std::optional<QString> expected;
    };
    // The path is normalised as text before the walk: vendor/lib/../other becomes vendor/other, so
    // the .git in vendor/lib is no longer on the way up. A relative path gives a relative root.
    const Case cases[] = {
        {QStringLiteral("/Users/a/app/src/deep"), QStringLiteral("/Users/a/app")},
        {QStringLiteral("/Users/a/app"), QStringLiteral("/Users/a/app")},
        {QStringLiteral("/Users/a/app/"), QStringLiteral("/Users/a/app")},
        {QStringLiteral("/Users/a/app//src/./x/"), QStringLiteral("/Users/a/app")},
        {QStringLiteral("/Users/a/app/vendor/lib/src"), QStringLiteral("/Users/a/app/vendor/lib")},
        {QStringLiteral("/Users/a/app/vendor/lib/../other"), QStringLiteral("/Users/a/app")},
        {QStringLiteral("/Users/b/site"), std::nullopt}, // "/" is never tested, though "/.git" exists
        {QStringLiteral("/"), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("~/code/tool"), QDir::homePath() + QStringLiteral("/code")},
        {QStringLiteral("rel/sub"), QStringLiteral("rel")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(gitRoot(c.path, exists), c.expected);
    }
    // The list isn't cleared between cases, so this covers all their probes. Joining "/" and
    // "/.git" would give the second spelling.
    EXPECT_FALSE(asked.contains(QStringLiteral("/.git")));
    EXPECT_FALSE(asked.contains(QStringLiteral("//.git")));
}

TEST(GitRoot, AcceptsAGitFileAsWellAsAFolderOnDisk)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString root = QDir::cleanPath(home.path());
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("repo/.git")));
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("repo/worktree/src")));
    QFile gitFile(root + QStringLiteral("/repo/worktree/.git"));
    ASSERT_TRUE(gitFile.open(QIODevice::WriteOnly));
    gitFile.write("gitdir: ../.git/worktrees/w\n");
    gitFile.close();
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("plain/src")));

    EXPECT_EQ(gitRoot(root + QStringLiteral("/repo/worktree/src")), root + QStringLiteral("/repo/worktree"));
    // This folder was never created: the walk goes by the path's text, and the start need not
    // exist.
    EXPECT_EQ(gitRoot(root + QStringLiteral("/repo/other")), root + QStringLiteral("/repo"));
    const auto outside = gitRoot(root + QStringLiteral("/plain/src"));
    // The temporary folder may itself lie inside a repository, so a root above it is accepted. The
    // message reads the optional only on failure, when it holds a value.
    EXPECT_TRUE(!outside || !outside->startsWith(root)) << outside->toStdString();
}

} // namespace
} // namespace kestrel
