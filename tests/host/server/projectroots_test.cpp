// A project root held open once: a folder above it renamed away and replaced by a link to
// another folder leads no request out of the project.
#include "host/server/projectroots.h"
#include "projectfiles_support.h"

#include <QProcess>
#include <QSet>

#include <functional>
#include <mutex>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using ProjectFileServer::Failure;

// …/parent/proj is the project; …/elsewhere/proj is a folder of the same shape outside it.
class ProjectRootsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString base = QFileInfo(dir.path()).canonicalFilePath();
    QString parent = base + u"/parent"_s;
    QString away = base + u"/parent.away"_s;
    QString elsewhere = base + u"/elsewhere"_s;
    QString root = parent + u"/proj"_s;
    const QString home = base;
    GitTool git;
    ProjectRoots roots;

    void SetUp() override
    {
        write(root + u"/a.txt"_s, "inside\n");
        write(root + u"/src/b.txt"_s, "inside\n");
        write(elsewhere + u"/proj/a.txt"_s, "SECRET\n");
        write(elsewhere + u"/proj/src/b.txt"_s, "SECRET\n");
        write(elsewhere + u"/proj/only-outside.txt"_s, "SECRET\n");
    }

    static void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(bytes);
    }
    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    static QByteArray native(const QString &path) { return QFile::encodeName(path); }

    // The parent renamed away and a link to the other folder put in its place, or undone.
    void swapOut(bool withLink) const
    {
        ASSERT_EQ(::rename(native(parent).constData(), native(away).constData()), 0);
        if (withLink) {
            ASSERT_EQ(::symlink(native(elsewhere).constData(), native(parent).constData()), 0);
        }
    }
    void swapBack() const
    {
        ::unlink(native(parent).constData());
        ASSERT_EQ(::rename(native(away).constData(), native(parent).constData()), 0);
    }

    // A read of `path` as a request makes it: the root held (or found held), then served.
    ProjectFileServer::Outcome<FileContent> read(const QString &path)
    {
        auto held = roots.root(root, root, path, home);
        if (!held)
            return held.error();
        return ProjectFileServer::read(*held, root, path, home);
    }
    ProjectFileServer::Outcome<ProjectFileServer::Listing> list(const QString &path)
    {
        auto held = roots.root(root, root, path, home);
        if (!held)
            return held.error();
        return ProjectFileServer::list(*held, root, path, home, git);
    }
};

TEST_F(ProjectRootsTest, ARootIsServedFromTheFolderItWasWhenFirstUsed)
{
    ASSERT_TRUE(read(u"a.txt"_s));
    ASSERT_EQ(roots.heldCount(), 1);
    const struct {
        const char *name;
        bool withLink;
        QString path;
        std::optional<QString> refusal; // else served from the project
    } cases[] = {
        {"a file below a parent swapped for a link", true, u"a.txt"_s, u"a.txt is outside the project."_s},
        {"a folder below a parent swapped for a link", true, u"src"_s, u"src is outside the project."_s},
        {"the root below a parent swapped for a link", true, QString(), root + u" is outside the project."_s},
        {"the parent renamed away, nothing in its place", false, u"a.txt"_s,
         root + u" doesn't exist on this Mac any more."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        swapOut(c.withLink);
        const auto listed = list(c.path);
        const auto opened = read(c.path.isEmpty() ? u"a.txt"_s : c.path);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().message(), *c.refusal);
        ASSERT_FALSE(opened);
        if (c.withLink) {
            EXPECT_EQ(opened.error().kind, Failure::Kind::outside);
        }
        swapBack();
        // Put back, the root is served again from the folder held.
        const auto again = read(u"a.txt"_s);
        ASSERT_TRUE(again) << again.error().message().toStdString();
        EXPECT_EQ(again->text, u"inside\n"_s);
    }
    EXPECT_EQ(contents(elsewhere + u"/proj/a.txt"_s), "SECRET\n");
}

TEST_F(ProjectRootsTest, ARootIsResolvedAfreshWhenTheListChangesOrItsFolderIsGone)
{
    ASSERT_TRUE(read(u"a.txt"_s));
    const struct {
        const char *name;
        std::function<void()> change;
        QByteArray served;
    } cases[] = {
        {"the folder deleted and made anew",
         [&] {
             ASSERT_TRUE(QDir(root).removeRecursively());
             write(root + u"/a.txt"_s, "made anew\n");
         },
         "made anew\n"},
        {"the root dropped from the list and listed again, leading elsewhere now",
         [&] {
             swapOut(true);
             roots.keepOnly({base + u"/unrelated"_s}, home);
             EXPECT_EQ(roots.heldCount(), 0);
         },
         "SECRET\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto opened = read(u"a.txt"_s);
        ASSERT_TRUE(opened) << opened.error().message().toStdString();
        EXPECT_EQ(opened->text, QString::fromUtf8(c.served));
    }
    // Kept while listed, in any spelling the list has it.
    roots.keepOnly({u"~/parent/proj/"_s}, home);
    EXPECT_EQ(roots.heldCount(), 1);
}

// The attack, as the issue found it from outside: while clients read, list, save and index,
// another thread renames the project's parent away and puts a link to a folder holding a
// "proj" of its own in its place, over and over. Nothing may be read, listed or written there,
// and what is refused is refused as outside the project (or missing, while nothing stands
// there), never with a system error.
TEST_F(ProjectRootsTest, AParentSwappedForALinkNeverLeadsARequestOutside)
{
    // A working copy there: an index by its name would ask git about the other folder.
    ASSERT_EQ(QProcess::execute(u"git"_s, {u"init"_s, u"-q"_s, elsewhere + u"/proj"_s}), 0);
    // As a plain folder, then as a working copy of its own, whose index comes from git.
    for (const bool workingCopy : {false, true}) {
        SCOPED_TRACE(workingCopy ? "a working copy" : "a plain folder");
        if (workingCopy) {
            ASSERT_EQ(QProcess::execute(u"git"_s, {u"init"_s, u"-q"_s, root}), 0);
        }
        ASSERT_TRUE(read(u"a.txt"_s));
        struct stat before;
        ASSERT_EQ(::stat(native(elsewhere + u"/proj/a.txt"_s).constData(), &before), 0);

        constexpr int swaps = 1000;
        std::atomic<bool> swapping = true;
        std::atomic<int> leaks = 0;
        std::atomic<int> served = 0;
        std::atomic<int> refusedOutside = 0;
        std::mutex oddLock;
        QStringList odd;
        std::thread swapper([&] {
            const QByteArray p = native(parent), a = native(away), e = native(elsewhere);
            for (int i = 0; i < swaps; ++i) {
                ::rename(p.constData(), a.constData());
                ::symlink(e.constData(), p.constData());
                ::unlink(p.constData());
                ::rename(a.constData(), p.constData());
            }
            swapping = false;
        });
        const auto refused = [&](const Failure &failure) {
            if (failure.kind == Failure::Kind::outside) {
                ++refusedOutside;
                return;
            }
            // Missing while nothing stands there; two saves of one file at once: one of them
            // finds the file replaced underneath.
            if (failure.kind == Failure::Kind::missing || failure.kind == Failure::Kind::conflict)
                return;
            const std::lock_guard lock(oddLock);
            odd.append(failure.message());
        };
        std::vector<std::thread> clients;
        for (int client = 0; client < 8; ++client) {
            clients.emplace_back([&, client] {
                while (swapping) {
                    const QString path = client % 2 ? u"a.txt"_s : u"src/b.txt"_s;
                    auto held = roots.root(root, root, path, home);
                    if (!held) {
                        refused(held.error());
                        continue;
                    }
                    switch (client % 4) {
                    case 0:
                        if (const auto got = ProjectFileServer::read(*held, root, path, home)) {
                            got->text == u"inside\n"_s ? ++served : ++leaks;
                        } else {
                            refused(got.error());
                        }
                        break;
                    case 1:
                        if (const auto got = ProjectFileServer::list(*held, root, QString(), home, git)) {
                            for (const FileEntry &entry : got->entries)
                                entry.name == u"only-outside.txt"_s ? ++leaks : ++served;
                        } else {
                            refused(got.error());
                        }
                        break;
                    case 2:
                        if (const auto got = ProjectFileServer::save(*held, root, path, u"inside\n"_s, std::nullopt,
                                                                     true, home)) {
                            ++served;
                        } else {
                            refused(got.error());
                        }
                        break;
                    default:
                        if (const auto got = ProjectFileServer::fileIndex(*held, git)) {
                            for (const QString &found : got->paths)
                                found == u"only-outside.txt"_s ? ++leaks : ++served;
                        } else {
                            refused(got.error());
                        }
                        break;
                    }
                }
            });
        }
        swapper.join();
        for (std::thread &client : clients)
            client.join();

        EXPECT_EQ(leaks, 0);
        EXPECT_GT(served, 0) << "no request got through while the parent was swapped";
        EXPECT_GT(refusedOutside, 0) << "no request met the link";
        EXPECT_TRUE(odd.isEmpty()) << odd.mid(0, 5).join(u'\n').toStdString();
        struct stat after;
        ASSERT_EQ(::stat(native(elsewhere + u"/proj/a.txt"_s).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file elsewhere was replaced";
        EXPECT_EQ(contents(elsewhere + u"/proj/a.txt"_s), "SECRET\n");
        EXPECT_EQ(contents(elsewhere + u"/proj/src/b.txt"_s), "SECRET\n");
        EXPECT_EQ(QDir(elsewhere + u"/proj"_s).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                  (QStringList{u"a.txt"_s, u"only-outside.txt"_s}));
    }
}

} // namespace
} // namespace kestrel
