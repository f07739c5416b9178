/*
 * Checks that a path asked for below a project root is opened only where it really lies inside
 * that root, and is refused otherwise. The first test holds a root and opens a table of paths
 * through both openers, comparing where the descriptor ended up or why it was refused. The others
 * go through the file server's read, list and save, once with names holding a zero byte and once
 * while a thread keeps exchanging a folder with a link. The fixture puts the outside folder beside
 * the project, so "../outside" from the root reaches it.
 */
#include "host/files/projectfileserver.h"
#include "host/files/projectroot.h"
#include "projectfiles_support.h"

#include <QSet>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using Refusal = ProjectRoot::Refusal;

class ProjectRootTest : public ::testing::Test {
protected:
    test::ProjectFolder project;
    // Resolved first because the tests compare it with the path of an open descriptor, and a link
    // in the temporary folder's own path would make equal places look different. It is built from
    // `project`, so it must stay declared after it.
    QString root = QFileInfo(project.root).canonicalFilePath();
    QString outside = project.dir.filePath(u"outside"_s);

    // The target is stored as given and need not exist, which is what lets loops and dangling
    // links be made. A failed assertion returns only from this helper, not from the test that
    // called it.
    void link(const QByteArray &target, const QString &relative) const
    {
        ASSERT_EQ(::symlink(target.constData(), QFile::encodeName(project.at(relative)).constData()), 0)
            << relative.toStdString();
    }
};

// Both ways of opening, the kernel's in one call and the walk a kernel without it takes, agree
// on every kind of link.
TEST_F(ProjectRootTest, OpensBeneathTheRootFollowingOnlyLinksThatStayInside)
{
    project.write(u"src/deep/main.c"_s, "main");
    project.write(u"top.txt"_s, "top");
    QDir().mkpath(outside);
    project.write(u"../outside/secret"_s, "secret");
    const QByteArray rootBytes = QFile::encodeName(root);
    link("deep/main.c", u"src/relative"_s);
    // A relative target counts from the link's own folder: from src, "../top.txt" is top.txt in
    // the root, while "../../outside/secret" goes one step further and leaves it.
    link("../top.txt", u"src/up"_s);
    link("../../outside/secret", u"src/climbs-out"_s);
    link(rootBytes + "/src/deep", u"absolute-inside"_s);
    link(QFile::encodeName(outside) + "/secret", u"absolute-outside"_s);
    // The target begins with the root's own path, so comparing prefixes alone would take it for a
    // path inside; only following the ".." shows that it leaves.
    link(rootBytes + "/../outside/secret", u"absolute-back-out"_s);
    link(rootBytes, u"to-root"_s);
    link("relative", u"src/chain"_s);
    link("loop-b", u"loop-a"_s);
    link("loop-a", u"loop-b"_s);
    // The target would lie inside the root but doesn't exist. The table expects `outside` for it,
    // unlike a plain missing name, which is `missing`.
    link("nowhere", u"dangling"_s);
    link(".", u"src/here"_s);

    const struct {
        const char *name;
        QByteArray path;
        std::optional<QByteArray> real; // where it lies below the root, or:
        // Read only when `real` is empty; rows that open leave it at its default.
        Refusal refusal = Refusal::system;
    } cases[] = {
        {"a plain file", "src/deep/main.c", "src/deep/main.c"},
        {"a relative link beside it", "src/relative", "src/deep/main.c"},
        {"a relative link up, still inside", "src/up", "top.txt"},
        {"a chain of links", "src/chain", "src/deep/main.c"},
        {"an absolute link inside", "absolute-inside/main.c", "src/deep/main.c"},
        {"a link to the root", "to-root/top.txt", "top.txt"},
        {"a link to its own folder", "src/here/relative", "src/deep/main.c"},
        {"a relative link out", "src/climbs-out", std::nullopt, Refusal::outside},
        {"an absolute link out", "absolute-outside", std::nullopt, Refusal::outside},
        {"an absolute link that climbs back out", "absolute-back-out", std::nullopt, Refusal::outside},
        {"a dangling link", "dangling", std::nullopt, Refusal::outside},
        {"a missing file", "src/none.c", std::nullopt, Refusal::missing},
        {"a missing folder on the way", "none/none.c", std::nullopt, Refusal::missing},
        {"a loop", "loop-a", std::nullopt, Refusal::system},
    };
    const auto held = ProjectRoot::hold(root);
    ASSERT_TRUE(held.ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One held root serves both ways for every row, so an open must not disturb the ones after
        // it.
        for (const bool walked : {false, true}) {
            SCOPED_TRACE(walked ? "walked" : "opened whole");
            auto opened = walked ? held->walk(c.path, O_RDONLY) : held->open(c.path, O_RDONLY);
            if (!c.real) {
                ASSERT_FALSE(opened.ok());
                EXPECT_EQ(opened.error().refusal, c.refusal);
                continue;
            }
            ASSERT_TRUE(opened.ok()) << int(opened.error().refusal) << " " << opened.error().error;
            EXPECT_EQ(ProjectRoot::pathOf(opened->fd.get()), root + u'/' + QString::fromUtf8(*c.real));
            if (walked) {
                EXPECT_EQ(opened->real, *c.real);
                // For "top.txt" lastIndexOf gives -1, so mid(0) keeps the whole name; for
                // "src/deep/main.c" it leaves "main.c".
                EXPECT_EQ(opened->name, c.real->mid(c.real->lastIndexOf('/') + 1));
                // The folder is the one the file really lies in, not the link's: for "src/up" it
                // is the root, not src.
                EXPECT_EQ(ProjectRoot::pathOf(opened->folder.get()) + u'/' + QString::fromUtf8(opened->name),
                          root + u'/' + QString::fromUtf8(*c.real));
            }
        }
    }

    // A root is held only where no link leads to it.
    EXPECT_TRUE(ProjectRoot::hold(root + u"/src"_s).ok());
    // Refused even though the link leads back to the very root that was held above.
    EXPECT_EQ(ProjectRoot::hold(root + u"/to-root"_s).error(), ELOOP);
    EXPECT_EQ(ProjectRoot::hold(root + u"/top.txt"_s).error(), ENOTDIR);
}

// A NUL ends a name for the system: "README.md\0.txt" must not read README.md.
TEST_F(ProjectRootTest, APathHoldingANulByteIsRefused)
{
    project.write(u"README.md"_s, "readme");
    // QString keeps its length apart from its contents, so the zero byte survives here; it would
    // cut the name short only once passed on as a C string.
    const QString withNul = u"README.md"_s + QChar(0) + u".txt"_s;
    const auto read = ProjectFileServer::read(project.root, withNul, project.dir.path());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), u"README.md\\0.txt can't name a file: it holds a zero byte."_s);
    const auto rootWithNul = ProjectFileServer::list(project.root + QChar(0) + u"x"_s, QString(), project.dir.path(),
                                                     GitTool{});
    ASSERT_FALSE(rootWithNul.ok());
    EXPECT_EQ(rootWithNul.error().kind, ProjectFileServer::Failure::Kind::zeroByte);
    const auto save = ProjectFileServer::save(project.root, withNul, u"x"_s, std::nullopt, true, project.dir.path());
    ASSERT_FALSE(save.ok());
    // A name cut at the zero byte would have left "x" here.
    EXPECT_EQ(project.contents(u"README.md"_s), "readme");
}

// A process inside the project (the agent's shell, say) swaps a folder with a link to elsewhere
// over and over while clients read, list and save through it: nothing from elsewhere may be read,
// listed or written.
TEST_F(ProjectRootTest, AFolderSwappedForALinkNeverLeadsOutside)
{
    project.write(u"dir/file.txt"_s, "inside\n");
    project.write(u"../outside/file.txt"_s, "SECRET\n");
    project.write(u"../outside/only-outside.txt"_s, "SECRET\n");
    link(QFile::encodeName(outside), u"swap"_s);
    const QByteArray dir = QFile::encodeName(project.at(u"dir"_s));
    const QByteArray swap = QFile::encodeName(project.at(u"swap"_s));
    // Exchanging two names is not supported by every file system, so one trial decides whether the
    // test can run. The next exchange undoes it, and "dir" starts out as the real folder.
    if (::renameat2(AT_FDCWD, dir.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE) != 0)
        GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
    ASSERT_EQ(::renameat2(AT_FDCWD, dir.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE), 0);
    struct stat before;
    // The inode is kept because a save that puts a new file in the old one's place changes it,
    // whatever the contents.
    ASSERT_EQ(::stat(QFile::encodeName(outside + u"/file.txt"_s).constData(), &before), 0);

    constexpr int swaps = 4000;
    std::atomic<bool> swapping = true;
    std::atomic<int> leaks = 0;
    std::atomic<int> servedInside = 0;
    // The swapper does a fixed number of exchanges and then clears the flag; the clients have no
    // count of their own and run until it does.
    std::thread swapper([&] {
        for (int i = 0; i < swaps; ++i)
            ::renameat2(AT_FDCWD, dir.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE);
        swapping = false;
    });
    const QString home = project.dir.path();
    const GitTool git;
    std::vector<std::thread> clients;
    // Two clients for each kind of request: 0 and 3 read, 1 and 4 list, 2 and 5 save.
    for (int client = 0; client < 6; ++client) {
        clients.emplace_back([&, client] {
            while (swapping) {
                switch (client % 3) {
                case 0:
                    // A refusal counts as neither leak nor success, since it is a fair answer
                    // while the link stands at "dir".
                    if (const auto read = ProjectFileServer::read(project.root, u"dir/file.txt"_s, home)) {
                        if (read->text != u"inside\n"_s)
                            ++leaks;
                        else
                            ++servedInside;
                    }
                    break;
                case 1:
                    if (const auto listed = ProjectFileServer::list(project.root, u"dir"_s, home, git)) {
                        // (A save's temporary file may show beside file.txt.)
                        for (const FileEntry &entry : listed->entries) {
                            // file.txt is in both folders and tells nothing; only this name gives
                            // the other folder away.
                            if (entry.name == u"only-outside.txt"_s)
                                ++leaks;
                        }
                        ++servedInside;
                    }
                    break;
                default:
                    // Saves the text the file already has, so the readers can compare exactly
                    // however saves and reads interleave.
                    if (ProjectFileServer::save(project.root, u"dir/file.txt"_s, u"inside\n"_s, std::nullopt, true,
                                                home))
                        ++servedInside;
                    break;
                }
            }
        });
    }
    // Joined first, as it is the swapper that ends the clients' loops. The counters are final once
    // the clients are joined too.
    swapper.join();
    for (std::thread &client : clients)
        client.join();

    EXPECT_EQ(leaks, 0);
    // Without this the test would pass if every request were refused.
    EXPECT_GT(servedInside, 0) << "no request got through while the folder was swapped";
    QFile secret(outside + u"/file.txt"_s);
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    EXPECT_EQ(secret.readAll(), "SECRET\n");
    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(outside + u"/file.txt"_s).constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file outside was replaced";
    // Hidden names are included so that a temporary file a save left outside would show as well.
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{u"file.txt"_s, u"only-outside.txt"_s}));
}

} // namespace
} // namespace kestrel
