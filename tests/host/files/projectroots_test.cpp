// A project root held open once: a folder above it renamed away and replaced by a link to
// another folder leads no request out of the project.
#include "host/files/projectroots.h"
#include "host/files/statusrefresher.h"
#include "projectfiles_support.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSet>

#include <functional>
#include <mutex>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>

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
        auto held = roots.root(root, root, home);
        if (!held)
            return held.error();
        return ProjectFileServer::read(*held, root, path, home);
    }
    QString replacedText() const
    {
        return root + u" is no longer the folder that was added to this Mac's projects: it was moved, or another "
                      u"folder took its place. If the folder there now is the project, remove the project and add "
                      u"it again."_s;
    }

    static void runGit(const QStringList &arguments, const QString &folder) { test::runGit(arguments, folder); }

    // A working copy whose own configuration names a clean filter that leaves a line in `mark`
    // each time it runs, committed before the filter was set: a later status runs it for every
    // file whose stamps are newer than the index's.
    void makeMarkingRepository(const QString &folder, const QString &mark)
    {
        runGit({u"init"_s, u"-q"_s}, folder);
        runGit({u"add"_s, u"."_s}, folder);
        runGit({u"commit"_s, u"-q"_s, u"-m"_s, u"x"_s}, folder);
        write(folder + u"/.gitattributes"_s, "* filter=mark\n");
        runGit({u"config"_s, u"filter.mark.clean"_s, u"echo ran >> '"_s + mark + u"'; cat"_s}, folder);
    }

    // What a request that already held the root goes on to do: nothing of another repository
    // is listed or indexed.
    void expectNothingOfAnotherRepository(const ProjectFileServer::HeldRoot &held)
    {
        const auto listing = ProjectFileServer::list(held, root, QString(), home, git);
        if (listing) {
            for (const FileEntry &entry : listing->entries)
                EXPECT_FALSE(entry.status) << entry.name.toStdString();
        }
        const auto index = ProjectFileServer::fileIndex(held, root, git);
        if (index) {
            EXPECT_FALSE(index->paths.contains(u"only-outside.txt"_s));
        }
    }

    ProjectFileServer::Outcome<ProjectFileServer::Listing> list(const QString &path)
    {
        auto held = roots.root(root, root, home);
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
        {"a file below a parent swapped for a link", true, u"a.txt"_s, replacedText()},
        {"a folder below a parent swapped for a link", true, u"src"_s, replacedText()},
        {"the root below a parent swapped for a link", true, QString(), replacedText()},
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
            EXPECT_EQ(opened.error().kind, Failure::Kind::replaced);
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

// git started for a listing runs in the folder held, never at the root's path: with the parent
// swapped for a link to a working copy whose own configuration names a clean filter, that
// filter must never run and none of that copy's badges may show.
TEST_F(ProjectRootsTest, GitNeverRunsInTheFolderAPathLeadsToNow)
{
    const QString outside = elsewhere + u"/proj"_s;
    const QString mark = base + u"/filter-ran"_s;
    makeMarkingRepository(outside, mark);
    ASSERT_EQ(::utimes(native(outside + u"/a.txt"_s).constData(), nullptr), 0);
    runGit({u"init"_s, u"-q"_s}, root);

    auto held = roots.root(root, root, home);
    ASSERT_TRUE(held) << held.error().message().toStdString();
    swapOut(true);
    // For each listing, and for the refreshes it asks for.
    GitTool watched = git;
    watched.refresher = std::make_shared<ProjectGit::StatusRefresher>();
    for (const QString &folder : {QString(), u"src"_s}) {
        SCOPED_TRACE(folder.toStdString());
        const auto listed = ProjectFileServer::list(*held, root, folder, home, watched);
        ASSERT_TRUE(listed) << listed.error().message().toStdString();
        for (const FileEntry &entry : listed->entries) {
            EXPECT_NE(entry.name, u"only-outside.txt"_s);
            EXPECT_NE(entry.status, std::optional<QString>(u"modified"_s)) << entry.name.toStdString();
        }
        const auto index = ProjectFileServer::fileIndex(*held, root, watched);
        ASSERT_TRUE(index);
        EXPECT_FALSE(index->paths.contains(u"only-outside.txt"_s));
    }
    watched.refresher->waitForRefreshes(0, std::chrono::seconds(3));
    watched.refresher.reset();
    swapBack();
    EXPECT_FALSE(QFile::exists(mark)) << "git ran the outside repository's filter";
}

// git takes its folder's name and opens its repository by names built on it: a folder held
// open is not enough. While another thread exchanges the root (or its parent) with a working
// copy elsewhere whose own configuration names a clean filter, over and over, the listings and
// indexes of the project never run that filter, however git is kept to its working copy.
TEST_F(ProjectRootsTest, AFolderExchangedWhileGitRunsNeverRunsTheOtherRepositorysFilter)
{
    const QString outside = elsewhere + u"/proj"_s;
    const QString mark = base + u"/filter-ran"_s;
    makeMarkingRepository(outside, mark);
    runGit({u"init"_s, u"-q"_s}, root);
    runGit({u"add"_s, u"."_s}, root);
    runGit({u"commit"_s, u"-q"_s, u"-m"_s, u"x"_s}, root);
    // The project's own change: a listing that shows it heard from git in the project.
    write(root + u"/fresh.txt"_s, "new\n");
    const QString link = base + u"/link-to-outside"_s;
    ASSERT_EQ(::symlink(native(outside).constData(), native(link).constData()), 0);
    // The filter runs for a file whose stamps differ from the index's: status cannot tell it
    // unchanged otherwise, and writes no index that would settle it.
    const auto stale = [&] {
        for (const char *file : {"/a.txt", "/src/b.txt", "/only-outside.txt"})
            ::utimes(native(outside + QLatin1StringView(file)).constData(), nullptr);
    };

    const struct {
        const char *name;
        QString one;
        QString other;
    } shapes[] = {
        {"the root exchanged with another working copy", root, outside},
        {"the root exchanged with a link to it", root, link},
        {"the root's parent exchanged with another's", parent, elsewhere},
    };
    QList<ProjectGit::Pinning> pinnings;
    for (const ProjectGit::Pinning pinning : {ProjectGit::Pinning::mountNamespace, ProjectGit::Pinning::userNamespace}) {
        if (ProjectGit::pinningWorks(pinning))
            pinnings.append(pinning);
    }
    if (pinnings.isEmpty())
        GTEST_SKIP() << "this system lets no process make a mount namespace of its own";
    for (const ProjectGit::Pinning pinning : std::as_const(pinnings)) {
        GitTool pinned = git;
        pinned.pinning = pinning;
        pinned.statuses.reset(); // git runs for every listing
        for (const auto &shape : shapes) {
            SCOPED_TRACE(std::string(shape.name) + (pinning == ProjectGit::Pinning::mountNamespace ? ", as root"
                                                                                                  : ", in a user namespace"));
            QFile::remove(mark);
            stale();
            ProjectRoots fresh;
            auto held = fresh.root(root, root, home);
            ASSERT_TRUE(held) << held.error().message().toStdString();

            std::atomic<bool> running = true;
            std::atomic<int> exchanges = 0;
            std::thread exchanger([&] {
                const QByteArray a = native(shape.one), b = native(shape.other);
                while (running) {
                    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0)
                        ++exchanges;
                }
                // Put back the way it was.
                if (exchanges % 2)
                    ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
            });
            constexpr int rounds = 60;
            std::atomic<int> ran = 0;
            std::atomic<int> leaks = 0;
            std::vector<std::thread> clients;
            for (int client = 0; client < 3; ++client) {
                clients.emplace_back([&, client] {
                    for (int i = 0; i < rounds; ++i) {
                        if (client == 0) {
                            if (const auto got = ProjectFileServer::fileIndex(*held, root, pinned)) {
                                ran += int(got->paths.contains(u"fresh.txt"_s));
                                leaks += int(got->paths.contains(u"only-outside.txt"_s));
                            }
                            continue;
                        }
                        if (const auto got = ProjectFileServer::list(*held, root, QString(), home, pinned)) {
                            for (const FileEntry &entry : got->entries) {
                                if (entry.name == u"fresh.txt"_s)
                                    ran += int(entry.status == std::optional<QString>(u"untracked"_s));
                                else
                                    leaks += int(entry.name == u"only-outside.txt"_s || entry.status.has_value());
                            }
                        }
                    }
                });
            }
            for (std::thread &client : clients)
                client.join();
            running = false;
            exchanger.join();
            EXPECT_GT(exchanges, 100) << "the folders were hardly exchanged";
            EXPECT_EQ(ran, 3 * rounds) << "every git run answered, and from the project";
            EXPECT_EQ(leaks, 0);
            EXPECT_FALSE(QFile::exists(mark)) << "git ran the other repository's filter: " << contents(mark).count('\n')
                                              << " times";
        }
    }
}

// Where no namespace can be made, git runs on the held folder and the folder's identity is
// checked around each run: a root swapped while git ran (here by git itself, as a filter or a
// hook could) answers the clear refusal, not what git read.
TEST_F(ProjectRootsTest, UnpinnedARunWhoseRootWasReplacedMeanwhileIsNotBelieved)
{
    runGit({u"init"_s, u"-q"_s}, root);
    write(root + u"/fresh.txt"_s, "new\n");
    const QString swapping = base + u"/swapping-git"_s;
    write(swapping, "#!/bin/sh\nif [ ! -L '" + native(root) + "' ]; then mv '" + native(root) + "' '" + native(away)
                        + "' && ln -s '" + native(elsewhere) + "/proj' '" + native(root) + "'; fi\nexec git \"$@\"\n");
    QFile::setPermissions(swapping, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    GitTool unpinned{swapping, git.timeout};
    unpinned.pinning = ProjectGit::Pinning::none;
    unpinned.statuses.reset();

    auto held = roots.root(root, root, home);
    ASSERT_TRUE(held);
    const auto listed = ProjectFileServer::list(*held, root, QString(), home, unpinned);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), replacedText());
    ASSERT_EQ(::unlink(native(root).constData()), 0);
    ASSERT_EQ(::rename(native(away).constData(), native(root).constData()), 0);
    const auto indexed = ProjectFileServer::fileIndex(*held, root, unpinned);
    ASSERT_FALSE(indexed);
    EXPECT_EQ(indexed.error().message(), replacedText());
    ASSERT_EQ(::unlink(native(root).constData()), 0);
    ASSERT_EQ(::rename(native(away).constData(), native(root).constData()), 0);

    // Left where it is, the same run is believed.
    unpinned.executable = git.executable;
    const auto again = ProjectFileServer::list(*held, root, QString(), home, unpinned);
    ASSERT_TRUE(again) << again.error().message().toStdString();
    const auto fresh = std::find_if(again->entries.cbegin(), again->entries.cend(),
                                    [](const FileEntry &entry) { return entry.name == u"fresh.txt"_s; });
    ASSERT_NE(fresh, again->entries.cend());
    EXPECT_EQ(fresh->status, std::optional<QString>(u"untracked"_s));
}

// What a root is, recorded when it entered the list, holds across a restart: a swap made while
// Kestrel was not running, before the first request, leads nowhere.
TEST_F(ProjectRootsTest, ARootIsHeldOnlyWhenItIsTheFolderRecordedWhenItWasListed)
{
    const QString records = base + u"/records/project-roots.json"_s;
    {
        ProjectRoots first(records);
        first.keepOnly({root}, home);
        ASSERT_TRUE(first.recorded(root, home));
        EXPECT_EQ(first.heldCount(), 0) << "recorded, not yet held";
    }
    const struct {
        const char *name;
        std::function<void()> change;
        std::function<void()> undo;
    } cases[] = {
        {"the parent swapped for a link", [&] { swapOut(true); }, [&] { swapBack(); }},
        {"the root renamed away, a new folder made at its path",
         [&] {
             ASSERT_EQ(::rename(native(root).constData(), native(root + u".old"_s).constData()), 0);
             write(root + u"/a.txt"_s, "a new folder\n");
         },
         [&] {
             ASSERT_TRUE(QDir(root).removeRecursively());
             ASSERT_EQ(::rename(native(root + u".old"_s).constData(), native(root).constData()), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        {
            ProjectRoots restarted(records);
            restarted.keepOnly({root}, home);
            const auto held = restarted.root(root, root, home);
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().kind, Failure::Kind::replaced);
            EXPECT_EQ(held.error().message(), replacedText());
            EXPECT_EQ(restarted.heldCount(), 0);
        }
        c.undo();
        ProjectRoots restarted(records);
        const auto held = restarted.root(root, root, home);
        ASSERT_TRUE(held) << held.error().message().toStdString();
        const auto opened = ProjectFileServer::read(*held, root, u"a.txt"_s, home);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->text, u"inside\n"_s);
    }
    EXPECT_EQ(contents(elsewhere + u"/proj/a.txt"_s), "SECRET\n");
}

// The device number alone does not tell file systems apart. A tmpfs unmounted while Kestrel is
// stopped and another mounted at its path gets the same number, and its first folder the same
// inode: that root is not the project's. A drive mounted again on another device is the same
// file system and the same root, and another file system on the same device is not.
TEST_F(ProjectRootsTest, AnotherFileSystemAtTheRootsPathIsRefusedAndARemountIsNot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a file system takes root";
    const auto sh = [](const QString &command) {
        QProcess shell;
        shell.start(u"sh"_s, {u"-c"_s, command});
        shell.waitForFinished(60000);
        return shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0 ? shell.readAllStandardOutput().trimmed()
                                                                                  : std::optional<QByteArray>();
    };
    const QString at = base + u"/mnt"_s;
    const QString project = at + u"/proj"_s;
    const QString records = base + u"/records.json"_s;
    QDir().mkpath(at);
    QStringList loops;
    const auto cleanUp = qScopeGuard([&] {
        sh(u"umount '"_s + at + u"' 2>/dev/null"_s);
        for (const QString &loop : std::as_const(loops))
            sh(u"losetup -d "_s + loop);
    });
    const auto record = [&] {
        write(project + u"/a.txt"_s, "the project\n");
        QFile::remove(records);
        ProjectRoots first(records);
        first.keepOnly({project}, home);
        return ProjectRoots::identify(project);
    };
    const auto served = [&] {
        ProjectRoots restarted(records);
        restarted.keepOnly({project}, home);
        auto held = restarted.root(project, project, home);
        if (!held)
            return held.error().message();
        const auto opened = ProjectFileServer::read(*held, project, u"a.txt"_s, home);
        return opened ? opened->text.value_or(QString()) : opened.error().message();
    };
    const QString refused = project + u" is no longer the folder that was added to this Mac's projects: it was "
                                      u"moved, or another folder took its place. If the folder there now is the "
                                      u"project, remove the project and add it again."_s;

    if (!sh(u"mount -t tmpfs kestrel-test '"_s + at + u"'"_s))
        GTEST_SKIP() << "this system lets no tmpfs be mounted here";
    const auto first = record();
    ASSERT_TRUE(first);
    ASSERT_TRUE(sh(u"umount '"_s + at + u"' && mount -t tmpfs kestrel-test '"_s + at + u"'"_s));
    write(project + u"/a.txt"_s, "another file system's\n");
    const auto second = ProjectRoots::identify(project);
    ASSERT_TRUE(second);
    RecordProperty("tmpfs_same_device_and_inode", first->device == second->device && first->inode == second->inode);
    EXPECT_EQ(served(), refused) << "another tmpfs at the path";
    ASSERT_TRUE(sh(u"umount '"_s + at + u"'"_s));

    if (!sh(u"command -v mkfs.ext4 && command -v losetup"_s))
        GTEST_SKIP() << "no mkfs.ext4 or losetup to make a drive of";
    const QString drive = base + u"/drive.img"_s;
    const QString other = base + u"/other.img"_s;
    ASSERT_TRUE(sh(u"truncate -s 8M '"_s + drive + u"' '"_s + other + u"' && mkfs.ext4 -q -F '"_s + drive
                   + u"' && mkfs.ext4 -q -F '"_s + other + u"'"_s));
    const auto attach = [&](const QString &image) -> QString {
        const auto loop = sh(u"losetup -f --show '"_s + image + u"'"_s);
        if (!loop)
            return {};
        loops.append(QString::fromUtf8(*loop));
        return loops.last();
    };
    const QString firstLoop = attach(drive);
    if (firstLoop.isEmpty())
        GTEST_SKIP() << "no loop device to attach a drive to";
    ASSERT_TRUE(sh(u"mount "_s + firstLoop + u" '"_s + at + u"'"_s));
    const auto onDrive = record();
    ASSERT_TRUE(onDrive);
    ASSERT_TRUE(sh(u"umount '"_s + at + u"'"_s));

    // The same drive on another device: the same root.
    const QString secondLoop = attach(drive);
    ASSERT_FALSE(secondLoop.isEmpty());
    ASSERT_TRUE(sh(u"mount "_s + secondLoop + u" '"_s + at + u"'"_s));
    const auto remounted = ProjectRoots::identify(project);
    ASSERT_TRUE(remounted);
    EXPECT_NE(remounted->device, onDrive->device);
    EXPECT_EQ(served(), u"the project\n"_s) << "the same drive, mounted again";
    ASSERT_TRUE(sh(u"umount '"_s + at + u"'"_s));

    // Another drive on the first device, its folder of the same inode: not the project.
    ASSERT_TRUE(sh(u"losetup -d "_s + firstLoop + u" && losetup "_s + firstLoop + u" '"_s + other + u"' && mount "_s
                   + firstLoop + u" '"_s + at + u"'"_s));
    write(project + u"/a.txt"_s, "another drive's\n");
    const auto another = ProjectRoots::identify(project);
    ASSERT_TRUE(another);
    EXPECT_EQ(another->inode, remounted->inode) << "the drives' first folders should share an inode";
    EXPECT_EQ(served(), refused) << "another drive at the path";
}

// The one check a request that names a folder makes: refused when it lies in no project of the
// list, or when that project's path leads to another folder than the one recorded.
TEST_F(ProjectRootsTest, AFolderIsRefusedWhenItLiesInNoProjectOrTheProjectWasReplaced)
{
    const QString records = base + u"/records/project-roots.json"_s;
    const QString unlisted = base + u"/unlisted"_s;
    QDir().mkpath(unlisted);
    const QString outside = base + u"/outside"_s;
    QDir().mkpath(outside + u"/.git"_s);
    const auto refusalOf = [&](ProjectRoots &roots, const QString &folder) {
        const auto refused = roots.refusal(folder, home);
        return refused ? refused->message() : QString();
    };
    const QString replaced = replacedText();
    {
        ProjectRoots listed(records);
        listed.keepOnly({root}, home);
        EXPECT_EQ(refusalOf(listed, root), QString()) << "in place";
        EXPECT_EQ(refusalOf(listed, root + u"/src"_s), QString());
        // A folder inside is taken as a file read takes it: through links that stay inside.
        ASSERT_EQ(::symlink(native(elsewhere).constData(), native(root + u"/out"_s).constData()), 0);
        ASSERT_EQ(::symlink("src", native(root + u"/in"_s).constData()), 0);
        ASSERT_EQ(::symlink(native(root + u"/src"_s).constData(), native(root + u"/absolute"_s).constData()), 0);
        EXPECT_EQ(refusalOf(listed, root + u"/out"_s), root + u"/out is outside the project."_s);
        EXPECT_EQ(refusalOf(listed, root + u"/out/proj"_s), root + u"/out/proj is outside the project."_s);
        EXPECT_EQ(refusalOf(listed, root + u"/in"_s), QString());
        EXPECT_EQ(refusalOf(listed, root + u"/absolute"_s), QString());
        for (const char *name : {"/out", "/in", "/absolute"})
            ::unlink(native(root + QLatin1StringView(name)).constData());
        swapOut(true);
        const struct {
            const char *name;
            QString folder;
            QString refusal;
        } cases[] = {
            {"the project itself", root, replaced},
            {"the project as the client spelt it", root + u"/"_s, QString(replaced).replace(root, root + u"/"_s)},
            {"a folder inside it: the project is named", root + u"/src"_s, replaced},
            {"a folder the list does not hold", unlisted, unlisted + u" isn't one of this Mac's projects."_s},
            {"the folder above the project", parent, parent + u" isn't one of this Mac's projects."_s},
            {"a path that leads nowhere: nothing there to read or run", base + u"/nowhere"_s, QString()},
            // OpenCode would take the repository above it as a project.
            {"a path that leads nowhere inside a repository the list does not hold", outside + u"/gone/deeper"_s,
             outside + u"/gone/deeper isn't one of this Mac's projects."_s},
            {"a name with a zero byte", root + QChar(0), root + u"\\0 can't name a file: it holds a zero byte."_s},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(refusalOf(listed, c.folder), c.refusal);
        }
        swapBack();
    }
    // Not yet held after a restart, swapped before the first request: still refused.
    swapOut(true);
    {
        ProjectRoots restarted(records);
        EXPECT_EQ(refusalOf(restarted, root), replaced);
    }
    swapBack();
    // Its path leading nowhere: nothing there to read or run, so nothing to refuse.
    ASSERT_EQ(::rename(native(parent).constData(), native(away).constData()), 0);
    {
        ProjectRoots restarted(records);
        EXPECT_EQ(refusalOf(restarted, root), QString());
    }
    ASSERT_EQ(::rename(native(away).constData(), native(parent).constData()), 0);
}

// A project that is a folder inside a working copy (or inside none) moved into another
// working copy whose own configuration names a clean filter: linked back from its path, or
// not, held before the move or not, nothing of that repository is listed or indexed, its filter
// never runs, and a request that names the project is refused as replaced.
TEST_F(ProjectRootsTest, AFolderMovedIntoAnotherRepositoryIsNeverServedFromIt)
{
    const QString outsideRepo = base + u"/lb/repo"_s;
    const QString mark = base + u"/filter-ran"_s;
    write(outsideRepo + u"/only-outside.txt"_s, "SECRET\n");
    makeMarkingRepository(outsideRepo, mark);
    const struct {
        const char *name;
        bool inRepository; // the project's parent is a working copy of its own
        bool heldFirst;
        bool linkedBack;
    } cases[] = {
        {"nested, held, moved and linked back", true, true, true},
        {"nested, not yet held, moved and linked back", true, false, true},
        {"nested, held, moved away", true, true, false},
        {"plain, held, moved and linked back", false, true, true},
        {"plain, held, moved away", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString moved = outsideRepo + u"/proj"_s;
        ASSERT_TRUE(QDir(parent).removeRecursively());
        write(root + u"/a.txt"_s, "inside\n");
        if (c.inRepository) {
            write(parent + u"/top.txt"_s, "top\n");
            runGit({u"init"_s, u"-q"_s}, parent);
            runGit({u"add"_s, u"."_s}, parent);
            runGit({u"commit"_s, u"-q"_s, u"-m"_s, u"x"_s}, parent);
        }
        ProjectRoots listed;
        listed.keepOnly({root}, home);
        std::optional<ProjectFileServer::HeldRoot> held;
        if (c.heldFirst) {
            auto first = listed.root(root, root, home);
            ASSERT_TRUE(first) << first.error().message().toStdString();
            held = *first;
        }
        ASSERT_EQ(::rename(native(root).constData(), native(moved).constData()), 0);
        ASSERT_EQ(::utimes(native(moved + u"/a.txt"_s).constData(), nullptr), 0);
        if (c.linkedBack) {
            ASSERT_EQ(::symlink(native(moved).constData(), native(root).constData()), 0);
        }

        // Moved away, its path leads nowhere: nothing there to run, so nothing to refuse.
        const auto refused = listed.refusal(root, home);
        EXPECT_EQ(refused ? refused->message() : QString(), c.linkedBack ? replacedText() : QString());
        // What a request that already holds the root goes on to do.
        if (held)
            expectNothingOfAnotherRepository(*held);
        EXPECT_FALSE(QFile::exists(mark)) << "git ran the outside repository's filter";
        ::unlink(native(root).constData());
        ASSERT_TRUE(QDir(moved).removeRecursively());
    }
}

// Every spelling of a folder is reduced as the system reduces it before it is compared: a ".."
// at the top is the top itself, so "/..<project>/lnk" is the project's link, which leads out.
// A folder not named from the top is no project's.
TEST_F(ProjectRootsTest, EverySpellingOfAFolderIsTheFolderTheSystemOpens)
{
    const QString outsideRepo = base + u"/lb/repo"_s;
    const QString mark = base + u"/filter-ran"_s;
    write(outsideRepo + u"/only-outside.txt"_s, "SECRET\n");
    makeMarkingRepository(outsideRepo, mark);
    ASSERT_EQ(::symlink(native(outsideRepo).constData(), native(root + u"/lnk"_s).constData()), 0);
    roots.keepOnly({root}, home);
    const QString outside = u" is outside the project."_s;
    const QString unknown = u" isn't one of this Mac's projects."_s;
    const struct {
        QString folder;
        QString refusal; // empty: served
    } cases[] = {
        {root, QString()},
        {u"/.."_s + root, QString()},
        {u"/../.."_s + root + u"/src"_s, QString()},
        {u"/.."_s + root + u"/lnk"_s, u"/.."_s + root + u"/lnk"_s + outside},
        {u"/../../.."_s + root + u"/lnk/"_s, u"/../../.."_s + root + u"/lnk/"_s + outside},
        {u"//.."_s + root + u"/./lnk/."_s, u"//.."_s + root + u"/./lnk/."_s + outside},
        {u"/.."_s + root + u"/src/../lnk"_s, u"/.."_s + root + u"/src/../lnk"_s + outside},
        {u"proj/lnk"_s, u"proj/lnk"_s + unknown},
        {u"../lnk"_s, u"../lnk"_s + unknown},
        {QString(), unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        const auto refused = roots.refusal(c.folder, home);
        EXPECT_EQ(refused ? refused->message() : QString(), c.refusal);
    }
    EXPECT_FALSE(QFile::exists(mark));
}

// The working copy and repository a project lies in are recorded when it enters the list and
// kept across restarts. A ".git" file naming a repository elsewhere planted in a plain project
// (before its first request, or while Kestrel was down), a repository's ".git" folder swapped for
// such a file, a folder above a plain project made a repository: each is refused in words, for
// Kestrel's git and for what would be handed to OpenCode alike, and the other repository's
// filter never runs. A working copy of the project's own inside it stays the project's.
TEST_F(ProjectRootsTest, AProjectWhoseRepositoryIsNoLongerTheOneRecordedIsRefused)
{
    const QString outsideRepo = base + u"/lb/repo"_s;
    const QString mark = base + u"/filter-ran"_s;
    const QString records = base + u"/records/project-roots.json"_s;
    write(outsideRepo + u"/a.txt"_s, "outside\n");
    write(outsideRepo + u"/src/b.txt"_s, "outside\n");
    makeMarkingRepository(outsideRepo, mark);
    const QByteArray planted = "gitdir: " + native(outsideRepo) + "/.git\n";
    const QString changed = root + u" now lies in another git repository than when it was added to this Mac's "
                                   u"projects (a .git was added, replaced or changed there or in a folder above it), "
                                   u"so nothing is read, run or sent to the agent there. If the repository there now "
                                   u"is the project's, remove the project and add it again."_s;
    enum class When { beforeFirstRequest, whileDown, whileHeld };
    const struct {
        const char *name;
        bool repository; // the project is a repository of its own when added
        When when;
        std::function<void()> change;
    } cases[] = {
        {"a .git file planted before the first request", false, When::beforeFirstRequest,
         [&] { write(root + u"/.git"_s, planted); }},
        {"a .git file planted while Kestrel was down", false, When::whileDown, [&] { write(root + u"/.git"_s, planted); }},
        {"a .git file planted while held", false, When::whileHeld, [&] { write(root + u"/.git"_s, planted); }},
        {"a .git folder swapped for such a file", true, When::whileHeld,
         [&] {
             ASSERT_TRUE(QDir(root + u"/.git"_s).removeRecursively());
             write(root + u"/.git"_s, planted);
         }},
        {"a .git folder swapped while Kestrel was down", true, When::whileDown,
         [&] {
             ASSERT_TRUE(QDir(root + u"/.git"_s).removeRecursively());
             write(root + u"/.git"_s, planted);
         }},
        {"the parent made a repository", false, When::whileHeld,
         [&] { runGit({u"init"_s, u"-q"_s}, parent); }},
        {"the parent made a repository while Kestrel was down", false, When::whileDown,
         [&] { runGit({u"init"_s, u"-q"_s}, parent); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir(parent).removeRecursively());
        QFile::remove(records);
        QFile::remove(mark);
        write(root + u"/a.txt"_s, "inside\n");
        write(root + u"/src/b.txt"_s, "inside\n");
        if (c.repository) {
            runGit({u"init"_s, u"-q"_s}, root);
            runGit({u"add"_s, u"."_s}, root);
            runGit({u"commit"_s, u"-q"_s, u"-m"_s, u"x"_s}, root);
        }
        auto listed = std::make_unique<ProjectRoots>(records);
        listed->keepOnly({root}, home);
        std::optional<ProjectFileServer::HeldRoot> held;
        if (c.when == When::whileHeld) {
            auto first = listed->root(root, root, home);
            ASSERT_TRUE(first) << first.error().message().toStdString();
            held = *first;
        }
        if (c.when == When::whileDown)
            listed.reset();
        c.change();
        if (c.when == When::whileDown) {
            listed = std::make_unique<ProjectRoots>(records);
            listed->keepOnly({root}, home);
        }
        ASSERT_TRUE(QFile::exists(records));
        // What the wire's check says for a prompt, a schedule or the changes.
        for (const QString &folder : QStringList{root, root + u"/src"_s}) {
            const auto refused = listed->refusal(folder, home);
            EXPECT_EQ(refused ? refused->message() : QString(), changed) << "the project is named";
        }
        // What a file request gets.
        const auto again = listed->root(root, root, home);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), changed);
        // A request already holding the root goes on: git finds no repository of its own there.
        if (held) {
            ASSERT_EQ(::utimes(native(root + u"/a.txt"_s).constData(), nullptr), 0);
            expectNothingOfAnotherRepository(*held);
        }
        EXPECT_FALSE(QFile::exists(mark)) << "git ran the outside repository's filter";
        // Removed and added again, the repository there now is the project's.
        listed->renew(root, home);
        EXPECT_FALSE(listed->refusal(root, home));
    }

    // A working copy of the project's own inside it (a nested clone) is the project's; a
    // folder inside whose ".git" file names a repository elsewhere is not.
    ASSERT_TRUE(QDir(parent).removeRecursively());
    write(root + u"/a.txt"_s, "inside\n");
    write(root + u"/nested/n.txt"_s, "inside\n");
    write(root + u"/planted/p.txt"_s, "inside\n");
    runGit({u"init"_s, u"-q"_s}, root + u"/nested"_s);
    write(root + u"/planted/.git"_s, planted);
    ProjectRoots listed;
    listed.keepOnly({root}, home);
    EXPECT_FALSE(listed.refusal(root + u"/nested"_s, home));
    const auto refused = listed.refusal(root + u"/planted"_s, home);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, ProjectFileServer::Failure::Kind::repositoryChanged);
}

// Renamed away while held, a new folder at its path: told as replaced, not as outside itself.
// Removing the project lets the held root go at once, and adding it anew takes the folder
// there then, with no request in between.
TEST_F(ProjectRootsTest, ARemovedAndAddedProjectTakesTheFolderThereThen)
{
    roots.keepOnly({root}, home);
    ASSERT_TRUE(read(u"a.txt"_s));
    ASSERT_EQ(::rename(native(root).constData(), native(base + u"/proj.old"_s).constData()), 0);
    write(root + u"/a.txt"_s, "a new folder\n");
    const auto refused = read(u"a.txt"_s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), replacedText());

    roots.renew(root, home); // removed
    EXPECT_EQ(roots.heldCount(), 0);
    roots.renew(root, home); // and added again
    const auto served = read(u"a.txt"_s);
    ASSERT_TRUE(served) << served.error().message().toStdString();
    EXPECT_EQ(served->text, u"a new folder\n"_s);
}


// The attack, as the issue found it from outside: while clients read, list, save and index,
// another thread renames the project's parent away and puts a link to a folder holding a
// "proj" of its own in its place, over and over. Nothing may be read, listed or written there,
// and what is refused is refused as outside the project or replaced (or missing, while
// nothing stands there), never with a system error.
TEST_F(ProjectRootsTest, AParentSwappedForALinkNeverLeadsARequestOutside)
{
    // A working copy there: an index by its name would ask git about the other folder.
    ASSERT_EQ(QProcess::execute(u"git"_s, {u"init"_s, u"-q"_s, elsewhere + u"/proj"_s}), 0);
    // As a plain folder, then as a working copy of its own, whose index comes from git.
    for (const bool workingCopy : {false, true}) {
        SCOPED_TRACE(workingCopy ? "a working copy" : "a plain folder");
        if (workingCopy) {
            ASSERT_EQ(QProcess::execute(u"git"_s, {u"init"_s, u"-q"_s, root}), 0);
            roots.renew(root, home); // a repository now: added again as one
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
            if (failure.kind == Failure::Kind::outside || failure.kind == Failure::Kind::replaced) {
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
                    auto held = roots.root(root, root, home);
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
                        if (const auto got = ProjectFileServer::fileIndex(*held, root, git)) {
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
