#include "host/files/projectfileserver.h"
#include "host/files/projectgit.h"
#include "kit/core/filemodes.h"
#include "kit/core/procfs.h"
#include "projectfiles_support.h"
#include "support/raisedlimit.h"

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sys/time.h>
#include <thread>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

QByteArray records(std::initializer_list<const char *> pieces)
{
    QByteArray out;
    for (const char *piece : pieces) {
        out += piece;
        out += '\0';
    }
    return out;
}

TEST(GitStatus, ParsesPorcelainRecordsIntoBadges)
{
    const QByteArray output = records({
        "?? new.txt", "?? build/", "UU both.txt", "AA added-twice.txt", "DD gone-twice.txt", "AU au.txt",
        "DU du.txt", "A  staged.txt", "R  renamed.txt", "old-name.txt", "C  copy.txt", "copied-from.txt",
        " D deleted.txt", "D  removed.txt", "MM both-modified.txt", " M src/a.c", "?",  "M  later.txt",
        "?? later.txt", "!! debug.log", "!! out/",
    });
    const ProjectGit::StatusMap expected{
        {u"new.txt"_s, u"untracked"_s},       {u"build/"_s, u"untracked"_s},
        {u"both.txt"_s, u"conflict"_s},       {u"added-twice.txt"_s, u"conflict"_s},
        {u"gone-twice.txt"_s, u"conflict"_s}, {u"au.txt"_s, u"conflict"_s},
        {u"du.txt"_s, u"conflict"_s},         {u"staged.txt"_s, u"added"_s},
        {u"renamed.txt"_s, u"renamed"_s},     {u"copy.txt"_s, u"renamed"_s},
        {u"deleted.txt"_s, u"deleted"_s},     {u"removed.txt"_s, u"deleted"_s},
        {u"both-modified.txt"_s, u"modified"_s}, {u"src/a.c"_s, u"modified"_s},
        {u"later.txt"_s, u"untracked"_s}, // a later record replaces an earlier one
        {u"debug.log"_s, u"ignored"_s},       {u"out/"_s, u"ignored"_s},
    };
    EXPECT_EQ(ProjectGit::parseStatus(output), expected);
}

TEST(GitStatus, BadgesFilesAndFoldersFromTheMap)
{
    const ProjectGit::StatusMap map{
        {u"app/src/a.c"_s, u"added"_s},    {u"app/build/"_s, u"untracked"_s},
        {u"app/docs/old.md"_s, u"deleted"_s}, {u"app/top.txt"_s, u"modified"_s},
        {u"other/x"_s, u"modified"_s},     {u"app/logs/"_s, u"ignored"_s},
        {u"app/src/a.o"_s, u"ignored"_s},  {u"app/cache/x.tmp"_s, u"ignored"_s},
        {u"app/build/out.log"_s, u"ignored"_s},
    };
    const ProjectGit::StatusIndex index(u"app/"_s, map);
    const struct {
        const char *path;
        bool folder;
        std::optional<QString> badge;
        bool ignored;
    } cases[] = {
        {"src/a.c", false, u"added"_s, false},
        {"src", true, u"modified"_s, false},          // whatever the badge below it
        {"docs", true, u"modified"_s, false},         // a deletion below it
        {"build", true, u"untracked"_s, false},
        {"build/out.o", false, u"untracked"_s, false},
        {"build/deep/x.o", false, u"untracked"_s, false},
        {"build/deep", true, u"untracked"_s, false},  // a folder inside an untracked one
        {"build/out.log", false, u"untracked"_s, true}, // ignored inside an untracked folder
        {"top.txt", false, u"modified"_s, false},
        {"clean.txt", false, std::nullopt, false},
        {"clean", true, std::nullopt, false},
        {"sr", true, std::nullopt, false},            // a name prefix is no folder prefix
        {"x", false, std::nullopt, false},            // other/x lies outside the prefix
        {"src/a.o", false, std::nullopt, true},
        {"logs", true, std::nullopt, true},
        {"logs", false, std::nullopt, false},         // a file named like the ignored folder
        {"logs/a.log", false, std::nullopt, true},    // inside an ignored folder
        {"logs/old", true, std::nullopt, true},
        {"logsx", true, std::nullopt, false},
        {"cache", true, std::nullopt, false},         // an ignored file changes no folder
        {"cache/x.tmp", false, std::nullopt, true},
    };
    // As a listing of the entry's folder shows it: an ignored entry shows no badge.
    const auto stateOf = [&](const QString &path, bool folder) {
        const qsizetype slash = path.lastIndexOf(u'/');
        return index.folder(slash < 0 ? QString() : path.left(slash)).stateOf(path.mid(slash + 1), folder);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const auto state = stateOf(QString::fromUtf8(c.path), c.folder);
        EXPECT_EQ(state.ignored, c.ignored);
        EXPECT_EQ(state.status, c.ignored ? std::nullopt : c.badge);
    }
    // Long paths, deep in the tree.
    const QString deep = QString(300, u'd');
    EXPECT_EQ(stateOf(u"build/"_s + deep + u"/x.o"_s, false).status, u"untracked"_s);
    EXPECT_EQ(stateOf(u"src/"_s + deep, true).status, std::nullopt);
    EXPECT_TRUE(stateOf(u"logs/"_s + deep, false).ignored);
    EXPECT_FALSE(stateOf(deep + u"/logs/a.log"_s, false).ignored);
}

// The process id a helper wrote to `path`, waited for up to five seconds; 0 when none came.
qint64 pidWrittenTo(const QString &path)
{
    for (int i = 0; i < 250; ++i) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            if (const qint64 pid = file.readAll().trimmed().toLongLong(); pid > 0)
                return pid;
        }
        QThread::msleep(20);
    }
    return 0;
}

class ProjectGitTest : public ::testing::Test {
protected:
    test::ProjectFolder project;
    QString &root = project.root;
    QString home = project.dir.path();
    GitTool git;

    // Where git runs for the project's root, a working copy now, held as the file server holds it.
    std::optional<ProjectRoot> heldRoot;
    ProjectGit::GitPlace placeOfRoot()
    {
        if (!QFileInfo::exists(project.at(u".git"_s)))
            project.git({u"init"_s, u"-q"_s});
        auto held = ProjectRoot::hold(QFileInfo(root).canonicalFilePath());
        EXPECT_TRUE(held);
        heldRoot.emplace(std::move(held).value());
        const auto place = ProjectGit::GitPlace::of(*heldRoot, git.pinningInForce());
        EXPECT_TRUE(place);
        return *place;
    }

    QHash<QString, FileEntry> listing(const QString &path, const QString &inRoot = QString())
    {
        const auto listed = ProjectFileServer::list(inRoot.isEmpty() ? root : inRoot, path, home, git);
        EXPECT_TRUE(listed.ok()) << listed.error().message().toStdString();
        QHash<QString, FileEntry> byName;
        if (listed.ok()) {
            for (const FileEntry &e : listed->entries)
                byName.insert(e.name, e);
        }
        return byName;
    }

    // A repository with one change of every kind.
    void makeRepository()
    {
        project.git({u"init"_s, u"-q"_s});
        project.write(u".gitignore"_s, "ignored-dir/\n*.log\n");
        project.write(u"tracked/a.txt"_s, "a");
        project.write(u"tracked/b.txt"_s, "b");
        project.write(u"old.txt"_s, "old");
        project.write(u"keep/k.txt"_s, "k");
        project.write(u"clean/c.txt"_s, "c");
        project.write(u"clash.txt"_s, "base\n");
        project.git({u"add"_s, u"-A"_s});
        project.git({u"commit"_s, u"-qm"_s, u"base"_s});

        project.git({u"checkout"_s, u"-qb"_s, u"other"_s});
        project.write(u"clash.txt"_s, "theirs\n");
        project.git({u"commit"_s, u"-qam"_s, u"theirs"_s});
        project.git({u"checkout"_s, u"-q"_s, u"main"_s});
        project.write(u"clash.txt"_s, "ours\n");
        project.git({u"commit"_s, u"-qam"_s, u"ours"_s});
        project.git({u"merge"_s, u"-q"_s, u"other"_s}, {}, true);

        project.git({u"mv"_s, u"old.txt"_s, u"new.txt"_s});
        project.write(u"tracked/a.txt"_s, "changed");
        QFile::remove(project.at(u"keep/k.txt"_s));
        project.write(u"keep/other.txt"_s, "not tracked, but its folder is");
        project.write(u"staged.txt"_s, "s");
        project.git({u"add"_s, u"staged.txt"_s});
        project.write(u"build/out.o"_s, "o");
        project.write(u"build/deep/x.o"_s, "x");
        project.write(u"ignored-dir/secret"_s, "i");
        project.write(u"debug.log"_s, "l");
        project.write(u"tracked/trace.log"_s, "t");
        project.write(u"logs/a.log"_s, "a");
        project.write(u"logs/old/b.log"_s, "b");
    }
};

TEST_F(ProjectGitTest, BadgesStayWhenTheCacheFolderIsEmptiedWhileKestrelRuns)
{
    if (git.pinningInForce() == ProjectGit::Pinning::none)
        GTEST_SKIP() << "git runs unpinned here, with no folder to bind on";
    project.git({u"init"_s, u"-q"_s});
    project.write(u"a.txt"_s, "a");
    project.git({u"add"_s, u"-A"_s});
    project.git({u"commit"_s, u"-qm"_s, u"base"_s});
    project.write(u"a.txt"_s, "changed");
    EXPECT_EQ(listing(u""_s)[u"a.txt"_s].status, u"modified"_s);

    ASSERT_TRUE(QDir(ProjectGit::GitPlace::mountFolder()).removeRecursively());
    project.write(u"b.txt"_s, "new");
    const auto top = listing(u""_s);
    EXPECT_EQ(top[u"a.txt"_s].status, u"modified"_s);
    EXPECT_EQ(top[u"b.txt"_s].status, u"untracked"_s);
}

TEST_F(ProjectGitTest, ListingsCarryBadgesAndIgnoredFlags)
{
    makeRepository();
    auto top = listing(u""_s);
    const struct {
        const char *name;
        std::optional<QString> status;
        std::optional<bool> ignored;
    } cases[] = {
        {"new.txt", u"renamed"_s, {}},       {"old.txt", {}, {}}, // gone from disk, so not listed
        {"clash.txt", u"conflict"_s, {}},    {"tracked", u"modified"_s, {}},
        {"keep", u"modified"_s, {}},         {"clean", {}, {}},
        {"staged.txt", u"added"_s, {}},      {"build", u"untracked"_s, {}},
        {"ignored-dir", {}, true},           {"debug.log", {}, true},
        {".gitignore", {}, {}},              {"logs", {}, true}, // nothing in it but ignored files
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        if (name == u"old.txt") {
            EXPECT_FALSE(top.contains(name));
            continue;
        }
        ASSERT_TRUE(top.contains(name));
        EXPECT_EQ(top[name].status, c.status);
        EXPECT_EQ(top[name].ignored, c.ignored);
    }
    EXPECT_FALSE(top.contains(u".git"_s));

    auto build = listing(u"build"_s);
    EXPECT_EQ(build[u"out.o"_s].status, u"untracked"_s);
    EXPECT_EQ(build[u"deep"_s].status, u"untracked"_s);
    auto tracked = listing(u"tracked"_s);
    EXPECT_EQ(tracked[u"a.txt"_s].status, u"modified"_s);
    EXPECT_FALSE(tracked[u"b.txt"_s].status);
    EXPECT_EQ(tracked[u"trace.log"_s].ignored, true);
    EXPECT_FALSE(tracked[u"b.txt"_s].ignored);
    auto keep = listing(u"keep"_s);
    EXPECT_EQ(keep[u"other.txt"_s].status, u"untracked"_s);

    // Inside an ignored folder, everything is ignored, however deep the listing.
    for (const QString &folder : {u"ignored-dir"_s, u"logs"_s, u"logs/old"_s}) {
        SCOPED_TRACE(folder.toStdString());
        const auto inside = listing(folder);
        EXPECT_FALSE(inside.isEmpty());
        for (const FileEntry &e : inside) {
            EXPECT_EQ(e.ignored, true) << e.name.toStdString();
            EXPECT_FALSE(e.status) << e.name.toStdString();
        }
    }
}

TEST_F(ProjectGitTest, AProjectInsideARepositoryUsesItsPrefix)
{
    project.git({u"init"_s, u"-q"_s});
    project.write(u"app/src/main.c"_s, "int x;");
    project.write(u"app/README"_s, "r");
    project.write(u"app/näme d/kept.c"_s, "k");
    project.write(u"lib/l.c"_s, "l");
    project.git({u"add"_s, u"-A"_s});
    project.git({u"commit"_s, u"-qm"_s, u"one"_s});
    project.write(u"app/src/main.c"_s, "int y;");
    project.write(u"app/fresh.txt"_s, "f");
    project.write(u"app/näme d/kept.c"_s, "changed");
    project.write(u"app/näme d/new.c"_s, "n");

    // Pinned, the prefix comes from where the root lies; unpinned, git is asked for it.
    QList<std::optional<ProjectGit::Pinning>> ways{std::nullopt, ProjectGit::Pinning::none};
    for (const auto &way : ways) {
        SCOPED_TRACE(way ? "unpinned" : "the system's way");
        git.pinning = way;
        const QString app = project.at(u"app"_s);
        auto top = listing(u""_s, app);
        EXPECT_EQ(top[u"src"_s].status, u"modified"_s);
        EXPECT_EQ(top[u"fresh.txt"_s].status, u"untracked"_s);
        EXPECT_EQ(top[u"näme d"_s].status, u"modified"_s);
        EXPECT_FALSE(top[u"README"_s].status);
        // A root whose own name is not ASCII, one folder further down.
        auto deeper = listing(u""_s, project.at(u"app/näme d"_s));
        EXPECT_EQ(deeper[u"kept.c"_s].status, u"modified"_s);
        EXPECT_EQ(deeper[u"new.c"_s].status, u"untracked"_s);

        auto index = ProjectFileServer::fileIndex(app, home, git);
        ASSERT_TRUE(index.ok());
        QStringList paths = index->paths;
        paths.sort();
        EXPECT_EQ(paths, (QStringList{u"README"_s, u"fresh.txt"_s, u"näme d/kept.c"_s, u"näme d/new.c"_s,
                                      u"src/main.c"_s}));
        EXPECT_FALSE(index->truncated);
    }
}

TEST_F(ProjectGitTest, TheIndexComesFromGitInsideARepositoryAndFromAWalkOutside)
{
    for (const char *path : {"src/a.c", ".hidden/h", "node_modules/m/index.js", "build", "lib/build/x", "debug.log",
                             "venv/bin/python", "docs/readme.md"})
        project.write(QString::fromUtf8(path), "x");
    auto walked = ProjectFileServer::fileIndex(root, home, git);
    ASSERT_TRUE(walked.ok());
    QStringList paths = walked->paths;
    paths.sort();
    // Hidden entries and the dependency and build names are neither listed nor entered.
    EXPECT_EQ(paths, (QStringList{u"debug.log"_s, u"docs/readme.md"_s, u"src/a.c"_s}));

    project.git({u"init"_s, u"-q"_s});
    project.write(u".gitignore"_s, "*.log\nnode_modules/\n");
    project.git({u"add"_s, u"src"_s});
    auto fromGit = ProjectFileServer::fileIndex(root, home, git);
    ASSERT_TRUE(fromGit.ok());
    paths = fromGit->paths;
    paths.sort();
    // git lists what it does not ignore, hidden or not, tracked or not.
    EXPECT_EQ(paths, (QStringList{u".gitignore"_s, u".hidden/h"_s, u"build"_s, u"docs/readme.md"_s,
                                  u"lib/build/x"_s, u"src/a.c"_s, u"venv/bin/python"_s}));

    // Without git at all, the badges go and the index walks.
    const GitTool missing{u"/nonexistent/git"_s, git.timeout};
    auto unbadged = ProjectFileServer::list(root, u""_s, home, missing);
    ASSERT_TRUE(unbadged.ok());
    for (const FileEntry &e : unbadged->entries)
        EXPECT_FALSE(e.status || e.ignored) << e.name.toStdString();
    auto walkedAgain = ProjectFileServer::fileIndex(root, home, missing);
    ASSERT_TRUE(walkedAgain.ok());
    EXPECT_TRUE(walkedAgain->paths.contains(u"debug.log"_s));
}

// A save writes its temporary beside the file and renames it over: while one is under way, the
// listing, the badges and the index show the project as it is, not the save's temporary.
TEST_F(ProjectGitTest, KestrelsOwnTemporariesAreNeverShown)
{
    project.write(u"clean/c.txt"_s, "c");
    project.write(u"top.txt"_s, "t");
    project.git({u"init"_s, u"-q"_s});
    project.git({u"add"_s, u"-A"_s});
    project.git({u"commit"_s, u"-qm"_s, u"base"_s});
    // Ours, and names a person gives that stay.
    project.write(u"clean/"_s + files::temporaryName(u"c.txt"_s), "half a save");
    project.write(files::temporaryName(u"top.txt"_s), "half a save");
    project.write(u"notes.kestrel-draft"_s, "mine");

    auto top = listing(u""_s);
    QStringList names = top.keys();
    names.sort();
    EXPECT_EQ(names, (QStringList{u"clean"_s, u"notes.kestrel-draft"_s, u"top.txt"_s}));
    EXPECT_FALSE(top[u"clean"_s].status) << "a temporary is no change of the folder's";
    EXPECT_FALSE(top[u"top.txt"_s].status);
    EXPECT_EQ(top[u"notes.kestrel-draft"_s].status, u"untracked"_s);
    EXPECT_EQ(listing(u"clean"_s).keys(), QStringList{u"c.txt"_s});

    auto index = ProjectFileServer::fileIndex(root, home, git);
    ASSERT_TRUE(index.ok());
    QStringList paths = index->paths;
    paths.sort();
    EXPECT_EQ(paths, (QStringList{u"clean/c.txt"_s, u"notes.kestrel-draft"_s, u"top.txt"_s}));

    // Outside a working copy the walk leaves them out too.
    QDir(project.at(u".git"_s)).removeRecursively();
    auto walked = ProjectFileServer::fileIndex(root, home, git);
    ASSERT_TRUE(walked.ok());
    paths = walked->paths;
    paths.sort();
    EXPECT_EQ(paths, (QStringList{u"clean/c.txt"_s, u"notes.kestrel-draft"_s, u"top.txt"_s}));
}

TEST_F(ProjectGitTest, TheIndexStopsAtSixtyThousand)
{
    // 60,000 files in 60 folders.
    for (int folder = 0; folder < 60; ++folder) {
        const QString dir = project.at(u"d"_s + QString::number(folder));
        QDir().mkpath(dir);
        for (int file = 0; file < 1000; ++file) {
            QFile f(dir + u"/f"_s + QString::number(file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    }
    // A walk that reaches the limit cannot tell whether more would follow.
    auto walked = ProjectFileServer::fileIndex(root, home, git);
    ASSERT_TRUE(walked.ok());
    EXPECT_EQ(walked->paths.size(), 60000);
    EXPECT_TRUE(walked->truncated);

    // git can: exactly the limit is whole, one more is cut.
    project.git({u"init"_s, u"-q"_s});
    auto exact = ProjectFileServer::fileIndex(root, home, git);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->paths.size(), 60000);
    EXPECT_FALSE(exact->truncated);
    project.write(u"one-more"_s, "");
    auto over = ProjectFileServer::fileIndex(root, home, git);
    ASSERT_TRUE(over.ok());
    EXPECT_EQ(over->paths.size(), 60000);
    EXPECT_TRUE(over->truncated);
}

TEST_F(ProjectGitTest, GitRunsOnlyOnTheProjectAndRunsNoHooks)
{
    makeRepository();
    // A repository may name a program as its file-system monitor; git must not start it for us.
    const QString marker = project.dir.filePath(u"monitor-ran"_s);
    const QString monitor = project.dir.filePath(u"monitor.sh"_s);
    project.write(u"../monitor.sh"_s, "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
    QFile::setPermissions(monitor, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    project.git({u"config"_s, u"core.fsmonitor"_s, monitor});
    EXPECT_EQ(listing(u""_s)[u"clash.txt"_s].status, u"conflict"_s);
    EXPECT_FALSE(QFileInfo::exists(marker));

    // Variables meant for some other git must not steer ours to another repository.
    test::ProjectFolder elsewhere;
    elsewhere.git({u"init"_s, u"-q"_s});
    qputenv("GIT_DIR", QFile::encodeName(elsewhere.at(u".git"_s)));
    qputenv("GIT_WORK_TREE", QFile::encodeName(elsewhere.root));
    auto top = listing(u""_s);
    qunsetenv("GIT_DIR");
    qunsetenv("GIT_WORK_TREE");
    EXPECT_EQ(top[u"clash.txt"_s].status, u"conflict"_s);
}

TEST_F(ProjectGitTest, AGitThatHangsIsEndedAtItsTimeout)
{
    const QString fake = project.dir.filePath(u"slow-git"_s);
    project.write(u"../slow-git"_s, "#!/bin/sh\nexec sleep 30\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QElapsedTimer timer;
    timer.start();
    const auto output = ProjectGit::run(GitTool{fake, std::chrono::milliseconds(200)}, placeOfRoot(), {u"status"_s});
    EXPECT_FALSE(output);
    EXPECT_LT(timer.elapsed(), 10000);
}

TEST_F(ProjectGitTest, GitGetsTheDescriptorLimitKestrelWasGivenNotTheOneItRaised)
{
    test::RaisedFromLowLimit limit;
    if (limit.low() == 0)
        GTEST_SKIP() << "the hard limit on open descriptors leaves no room to lower the soft one";
    const QString fake = project.dir.filePath(u"limit-git"_s);
    project.write(u"../limit-git"_s, "#!/bin/sh\nulimit -Sn\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const auto output = ProjectGit::run(GitTool{fake}, placeOfRoot(), {u"status"_s});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->trimmed(), QByteArray::number(limit.low()));
}

// A listing whose git sits in a clean filter that sleeps: at the quit the filter goes with git,
// the listing returns at once, and no git starts after.
TEST_F(ProjectGitTest, TheQuitEndsGitAndTheFilterItStarted)
{
    const QString filterPid = project.dir.filePath(u"filter.pid"_s);
    project.git({u"init"_s, u"-q"_s});
    project.write(u"a.txt"_s, "a\n");
    project.git({u"add"_s, u"."_s});
    project.git({u"commit"_s, u"-q"_s, u"-m"_s, u"a"_s});
    project.write(u".gitattributes"_s, "* filter=slow\n");
    project.git({u"config"_s, u"filter.slow.clean"_s, u"echo $$ > '"_s + filterPid + u"'; exec sleep 25"_s});
    ASSERT_EQ(::utimes(QFile::encodeName(project.at(u"a.txt"_s)).constData(), nullptr), 0);

    git.statuses.reset();
    std::optional<ProjectFileServer::Outcome<ProjectFileServer::Listing>> listed;
    std::thread listing([&] { listed.emplace(ProjectFileServer::list(root, QString(), home, git)); });
    const qint64 filter = pidWrittenTo(filterPid);
    ASSERT_GT(filter, 0) << "the filter never ran";
    ASSERT_EQ(::kill(pid_t(filter), 0), 0);

    git.runs->endAll();
    listing.join();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(*listed) << "the listing stands without its badges";
    // Ended and collected by git's own end: nothing of the group is left to signal.
    for (int i = 0; i < 100 && ::kill(pid_t(filter), 0) == 0; ++i)
        QThread::msleep(20);
    EXPECT_NE(::kill(pid_t(filter), 0), 0) << "the filter outlived the quit";
    EXPECT_FALSE(ProjectGit::run(git, placeOfRoot(), {u"rev-parse"_s, u"--show-prefix"_s}))
        << "a git started after the quit";
}

// A run's group is the quit's to end from the moment git exists, while its caller still reads
// the folder and has not waited for git yet; once git is collected, its id is no longer ours.
TEST_F(ProjectGitTest, ARunsGroupIsRecordedAtItsStartAndForgottenOnceCollected)
{
    const QString pidFile = project.dir.filePath(u"git.pid"_s);
    const QString fake = project.dir.filePath(u"sleepy-git"_s);
    project.write(u"../sleepy-git"_s, "#!/bin/sh\necho $$ > '" + QFile::encodeName(pidFile) + "'\nexec sleep 25\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const ProjectGit::GitPlace place = placeOfRoot();

    GitTool sleepy{fake};
    ProjectGit::Run quick(git, place, {u"rev-parse"_s, u"--show-prefix"_s});
    ASSERT_TRUE(quick.finish());
    EXPECT_EQ(git.runs->size(), 0) << "a collected git's group stays recorded";

    ProjectGit::Run running(sleepy, place, {u"status"_s});
    EXPECT_EQ(sleepy.runs->size(), 1);
    const qint64 pid = pidWrittenTo(pidFile);
    ASSERT_GT(pid, 0) << "git never started";
    sleepy.runs->endAll();
    // A zombie until collected: it no longer runs, which is what the quit is for.
    const auto ended = [&] {
        const auto stat = ProcFs().stat(pid);
        return !stat || !stat->running();
    };
    for (int i = 0; i < 200 && !ended(); ++i)
        QThread::msleep(10);
    EXPECT_TRUE(ended()) << "git outlived the quit while nobody waited for it";
    EXPECT_FALSE(running.finish());
}

} // namespace
} // namespace kestrel
