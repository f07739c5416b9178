#include "host/files/gitstatuscache.h"
#include "host/files/projectfileserver.h"
#include "host/files/statusrefresher.h"
#include "projectfiles_support.h"

#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

TEST(GitConfigOrigins, NameEveryFileGitReadAndTheRuleFilesItPointsTo)
{
    const auto listing = [](std::initializer_list<const char *> pieces) {
        QByteArray out;
        for (const char *piece : pieces)
            out += QByteArray(piece) + '\0';
        return out;
    };
    const struct {
        const char *name;
        QByteArray listing;
        std::optional<QStringList> files;
    } cases[] = {
        {"files, relative to the working copy, once each",
         listing({"file:/etc/gitconfig", "a.b\nc", "file:.git/config", "core.bare\nfalse", "file:.git/config",
                  "x.y\nz", "file:.git/../inc.cfg", "core.x\n1", "command line:", "core.fsmonitor\nfalse"}),
         QStringList{u"/etc/gitconfig"_s, u"/w/.git/config"_s, u"/w/inc.cfg"_s}},
        {"ignore and attribute files, with the home expanded",
         listing({"file:/h/.gitconfig", "core.excludesFile\n~/global-ignore", "file:/h/.gitconfig",
                  "core.attributesfile\nrules/attrs", "file:/h/.gitconfig", "core.excludesfile\n"}),
         QStringList{u"/h/.gitconfig"_s, u"/h/global-ignore"_s, u"/w/rules/attrs"_s}},
        {"a key without a value", listing({"file:/h/.gitconfig", "core.excludesfile"}),
         QStringList{u"/h/.gitconfig"_s}},
        {"included files, even empty ones, relative to the file that names them",
         listing({"file:/h/.gitconfig", "include.path\nmore/extra.cfg", "file:.git/config",
                  "includeIf.onbranch:main.path\n~/branch.cfg", "file:.git/config", "includeif.gitdir:/x/.path\n/abs.cfg"}),
         QStringList{u"/h/.gitconfig"_s, u"/h/more/extra.cfg"_s, u"/w/.git/config"_s, u"/h/branch.cfg"_s,
                     u"/abs.cfg"_s}},
        {"a relative include from the command line", listing({"command line:", "include.path\nx.cfg"}), std::nullopt},
        {"configuration from somewhere else", listing({"blob:HEAD:.gitmodules", "a.b\nc"}), std::nullopt},
        {"another user's home", listing({"file:/h/.gitconfig", "core.excludesfile\n~bob/ignore"}), std::nullopt},
        {"nothing", QByteArray(), QStringList{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProjectGit::filesReadByGit(c.listing, u"/w"_s, u"/h"_s), c.files);
    }
}

// Listings through a cache of their own; its hit count tells whether it answered.
class StatusCacheTest : public ::testing::Test {
public:
    std::unique_ptr<test::ProjectFolder> folder;
    GitTool git;

    void SetUp() override { freshRepository(); }

    test::ProjectFolder &project() { return *folder; }
    QString home() const { return folder->dir.path(); }

    // A repository of two commits (the second changes src/a.txt) and an untracked file.
    void freshRepository()
    {
        folder = std::make_unique<test::ProjectFolder>();
        project().git({u"init"_s, u"-q"_s});
        project().write(u".gitignore"_s, "*.log\n");
        project().write(u"src/a.txt"_s, "a\n");
        project().write(u"src/c.txt"_s, "c\n");
        project().write(u"src/deep/b.txt"_s, "b\n");
        project().write(u"docs/d.txt"_s, "d\n");
        project().git({u"add"_s, u"-A"_s});
        project().git({u"commit"_s, u"-qm"_s, u"one"_s});
        project().git({u"branch"_s, u"first"_s});
        project().write(u"src/a.txt"_s, "a, then more\n");
        project().git({u"commit"_s, u"-qam"_s, u"two"_s});
        project().write(u"src/u.dat"_s, "untracked\n");
        git = cachingGit(std::chrono::nanoseconds(0));
    }

    static GitTool cachingGit(std::chrono::nanoseconds settle, qsizetype capacity = 64, qsizetype walkLimit = 1000)
    {
        GitTool tool;
        tool.statuses = std::make_shared<ProjectGit::StatusCache>(settle, capacity, walkLimit);
        return tool;
    }

    QList<FileEntry> list(const QString &path, const GitTool &tool)
    {
        const auto listed = ProjectFileServer::list(folder->root, path, home(), tool);
        EXPECT_TRUE(listed.ok()) << listed.error().message().toStdString();
        return listed.ok() ? listed->entries : QList<FileEntry>{};
    }

    // What git says now, with no cache in between.
    QList<FileEntry> truth(const QString &path)
    {
        GitTool plain;
        plain.statuses.reset();
        return list(path, plain);
    }

    // git behind a stand-in that notes every status run (after `delay`, a shell command, when
    // given) for `tool`; the count of runs so far.
    std::function<qsizetype()> notingGit(GitTool &tool, const QByteArray &delay = {})
    {
        const QString runs = folder->dir.filePath(u"status-runs"_s);
        const QString wrapper = folder->dir.filePath(u"noting-git"_s);
        QFile script(wrapper);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ncase \" $* \" in *\" status \"*) echo run >> '" + QFile::encodeName(runs) + "'; "
                     + delay + ";; esac\nexec /usr/bin/git \"$@\"\n");
        script.close();
        QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        tool.executable = wrapper;
        return [runs] {
            QFile file(runs);
            return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : qsizetype(0);
        };
    }

    // Whether one of `tries` listings is answered from the cache, which must then be right.
    bool cachedWithin(const QString &path, const GitTool &tool, int tries)
    {
        for (int attempt = 0; attempt < tries; ++attempt) {
            const quint64 before = tool.statuses->hits();
            const auto listed = list(path, tool);
            if (tool.statuses->hits() != before) {
                EXPECT_EQ(listed, truth(path));
                return true;
            }
        }
        return false;
    }

    // Lists until an answer comes from the cache. The first listing learns which configuration
    // git reads and a later one keeps the answer, but only once every stamp it read is older
    // than the listing, which a loaded machine may take a few more listings to reach: so it
    // waits for the answer, not for a count. A minute without one is a fault, not load.
    bool listUntilCached(const QString &path, const GitTool &tool)
    {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             std::chrono::steady_clock::now() < until;) {
            if (cachedWithin(path, tool, 1))
                return true;
        }
        return false;
    }
};

TEST_F(StatusCacheTest, EveryChangeGitWouldSeeIsSeenBetweenTwoListings)
{
    const struct {
        const char *name;
        std::function<void(StatusCacheTest &)> before;
        std::function<void(StatusCacheTest &)> change;
    } cases[] = {
        {"a tracked file's contents, same size", {}, [](StatusCacheTest &t) { t.project().write(u"src/c.txt"_s, "C\n"); }},
        {"a file's contents with its modification time put back to the nanosecond",
         {},
         [](StatusCacheTest &t) {
             const QByteArray path = QFile::encodeName(t.project().at(u"src/c.txt"_s));
             struct stat was;
             ASSERT_EQ(::stat(path.constData(), &was), 0);
             t.project().write(u"src/c.txt"_s, "C\n");
             const timespec times[2] = {was.st_atim, was.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, 0), 0);
         }},
        {"a file's mode",
         {},
         [](StatusCacheTest &t) {
             QFile::setPermissions(t.project().at(u"src/c.txt"_s),
                                   QFile::permissions(t.project().at(u"src/c.txt"_s)) | QFile::ExeOwner);
         }},
        {"a file deep below", {}, [](StatusCacheTest &t) { t.project().write(u"src/deep/b.txt"_s, "B\n"); }},
        {"a new file deep below", {}, [](StatusCacheTest &t) { t.project().write(u"src/deep/new.txt"_s, "n"); }},
        {"a tracked file deleted deep below", {}, [](StatusCacheTest &t) { QFile::remove(t.project().at(u"src/deep/b.txt"_s)); }},
        {"a file staged (the index)", {}, [](StatusCacheTest &t) { t.project().git({u"add"_s, u"src/u.dat"_s}); }},
        {"a commit (the index and HEAD)",
         [](StatusCacheTest &t) {
             t.project().write(u"src/c.txt"_s, "committed later\n");
             t.project().git({u"add"_s, u"src/c.txt"_s});
         },
         [](StatusCacheTest &t) { t.project().git({u"commit"_s, u"-qm"_s, u"three"_s}); }},
        {"HEAD's branch moved back, the index kept",
         {},
         [](StatusCacheTest &t) { t.project().git({u"reset"_s, u"-q"_s, u"--soft"_s, u"first"_s}); }},
        {"HEAD pointed at another branch",
         {},
         [](StatusCacheTest &t) { t.project().git({u"symbolic-ref"_s, u"HEAD"_s, u"refs/heads/first"_s}); }},
        {"a packed branch rewritten",
         [](StatusCacheTest &t) { t.project().git({u"pack-refs"_s, u"--all"_s}); },
         [](StatusCacheTest &t) {
             const QByteArray first = t.project().git({u"rev-parse"_s, u"first"_s}).trimmed();
             const QByteArray main = t.project().git({u"rev-parse"_s, u"main"_s}).trimmed();
             QByteArray packed = t.project().contents(u".git/packed-refs"_s);
             packed.replace(QByteArray(main + " refs/heads/main"), QByteArray(first + " refs/heads/main"));
             t.project().write(u".git/packed-refs"_s, packed);
         }},
        {"an ignore rule above the folder",
         {},
         [](StatusCacheTest &t) { t.project().write(u".gitignore"_s, "*.log\n*.dat\n"); }},
        {"an ignore rule in the folder", {}, [](StatusCacheTest &t) { t.project().write(u"src/.gitignore"_s, "u.dat\n"); }},
        {"the repository's own ignore rules",
         {},
         [](StatusCacheTest &t) { t.project().write(u".git/info/exclude"_s, "*.dat\n"); }},
        {"the ignore file the configuration names",
         [](StatusCacheTest &t) {
             t.project().write(u"../global-ignore"_s, "");
             t.project().git({u"config"_s, u"core.excludesFile"_s, t.folder->dir.filePath(u"global-ignore"_s)});
         },
         [](StatusCacheTest &t) { t.project().write(u"../global-ignore"_s, "*.dat\n"); }},
        {"the configuration, through a file it includes while still empty",
         [](StatusCacheTest &t) {
             t.project().write(u"../global-ignore"_s, "*.dat\n");
             t.project().write(u"../included"_s, "");
             t.project().git({u"config"_s, u"include.path"_s, t.folder->dir.filePath(u"included"_s)});
         },
         [](StatusCacheTest &t) {
             t.project().write(u"../included"_s, "[core]\n\texcludesFile = "
                                                     + QFile::encodeName(t.folder->dir.filePath(u"global-ignore"_s))
                                                     + "\n");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshRepository();
        if (c.before)
            c.before(*this);
        // The top and src both answered from the cache, then the change.
        ASSERT_TRUE(listUntilCached(QString(), git));
        ASSERT_TRUE(listUntilCached(u"src"_s, git));
        const auto before = list(u"src"_s, git);

        c.change(*this);
        const auto expected = truth(u"src"_s);
        EXPECT_NE(expected, before) << "the change should move a badge";
        EXPECT_EQ(list(u"src"_s, git), expected);
        // The top's src folder carries what happens below it.
        EXPECT_EQ(list(QString(), git), truth(QString()));
    }
}

TEST_F(StatusCacheTest, AListingWhileItsFolderIsRefreshedTakesTheRefreshsAnswerRatherThanRunGitBesideIt)
{
    using namespace std::chrono_literals;
    GitTool tool = cachingGit(300ms);
    // A git that takes its time over every status run.
    const auto statusRuns = notingGit(tool, "sleep 1");
    tool.refresher = std::make_shared<ProjectGit::StatusRefresher>();
    quint64 done = tool.refresher->refreshes();
    EXPECT_EQ(list(u"src"_s, tool), truth(u"src"_s));
    ASSERT_TRUE(tool.refresher->waitForRefreshes(done, 20s));

    done = tool.refresher->refreshes();
    project().write(u"src/deep/b.txt"_s, "changed\n");
    const qsizetype before = statusRuns();
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         statusRuns() == before && std::chrono::steady_clock::now() < until;)
        QThread::msleep(10);
    ASSERT_GT(statusRuns(), before) << "the refresh began";
    EXPECT_EQ(list(u"src"_s, tool), truth(u"src"_s));
    EXPECT_EQ(statusRuns(), before + 1) << "the listing ran no git status of its own";
    EXPECT_GT(tool.refresher->refreshes(), done);
}

// Where the refresher saw nothing change since it kept a folder's answer, a listing reads the
// fingerprint before it starts git, and starts none when the answer holds; a change the watch
// cannot see (a rule in .git/info/exclude) still reaches the listing, through git started then.
TEST_F(StatusCacheTest, AListingOfAFolderSeenUnchangedStartsNoGitYetSeesWhatTheWatchMissed)
{
    using namespace std::chrono_literals;
    // Enough below the folder that a git started beside the fingerprint has noted its run before
    // a hit stops it.
    for (int i = 0; i < 3000; ++i)
        project().write(u"src/bulk/f"_s + QString::number(i), "x");
    GitTool tool = cachingGit(300ms, 64, 10000);
    const auto statusRuns = notingGit(tool);
    tool.refresher = std::make_shared<ProjectGit::StatusRefresher>();
    const QString root = QFileInfo(folder->root).canonicalFilePath();
    const auto quiet = [&] {
        for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
             QThread::msleep(10)) {
            if (tool.statuses->holds(root + QChar(0) + u"src"_s) && tool.refresher->expectsNoChange(root, u"src"_s))
                return true;
        }
        return false;
    };
    EXPECT_EQ(list(u"src"_s, tool), truth(u"src"_s));
    ASSERT_TRUE(quiet()) << "the refresh kept the answer";

    qsizetype before = statusRuns();
    const quint64 hits = tool.statuses->hits();
    EXPECT_EQ(list(u"src"_s, tool), truth(u"src"_s));
    EXPECT_EQ(tool.statuses->hits(), hits + 1);
    EXPECT_EQ(statusRuns(), before) << "a listing answered from the cache started no git";

    project().write(u".git/info/exclude"_s, "u.dat\n");
    ASSERT_TRUE(tool.refresher->expectsNoChange(root, u"src"_s)) << "the watch does not see it";
    before = statusRuns();
    const auto listed = list(u"src"_s, tool);
    EXPECT_EQ(listed, truth(u"src"_s));
    EXPECT_EQ(statusRuns(), before + 1);
    const auto untracked = std::find_if(listed.cbegin(), listed.cend(), [](const FileEntry &e) { return e.name == u"u.dat"; });
    ASSERT_NE(untracked, listed.cend());
    EXPECT_EQ(untracked->ignored, true);

    // A change it sees: git starts at once, beside the fingerprint, as for any listing.
    project().write(u"src/deep/b.txt"_s, "changed\n");
    EXPECT_FALSE(tool.refresher->expectsNoChange(root, u"src"_s));
    EXPECT_EQ(list(u"src"_s, tool), truth(u"src"_s));
}

// With a refresher, each change the watch sees is computed again once it has settled, so the
// listing after that is answered from the cache; one before that waits for git and never gets
// the answer from before the change.
TEST_F(StatusCacheTest, ChangesAreRefreshedInTheBackgroundAndNeverServedStale)
{
    using namespace std::chrono_literals;
    const auto refresher = std::make_shared<ProjectGit::StatusRefresher>();
    const struct {
        const char *name;
        QString path;
        std::function<void(StatusCacheTest &)> before;
        std::vector<std::function<void(StatusCacheTest &)>> changes; // one after another
    } cases[] = {
        {"a file deep below", u"src"_s, {}, {[](StatusCacheTest &t) { t.project().write(u"src/deep/b.txt"_s, "B\n"); }}},
        {"a new folder committed, then a file changed in it (a folder watched since)",
         u"src"_s,
         {},
         {[](StatusCacheTest &t) {
              t.project().write(u"src/fresh/x.txt"_s, "x");
              t.project().git({u"add"_s, u"src/fresh/x.txt"_s});
              t.project().git({u"commit"_s, u"-qm"_s, u"fresh"_s});
          },
          [](StatusCacheTest &t) { t.project().write(u"src/fresh/x.txt"_s, "y"); }}},
        {"a file staged (the index)", u"src"_s, {},
         {[](StatusCacheTest &t) { t.project().git({u"add"_s, u"src/u.dat"_s}); }}},
        {"a commit (the index and the branch)", u"src"_s,
         [](StatusCacheTest &t) { t.project().write(u"src/c.txt"_s, "committed later\n"); },
         {[](StatusCacheTest &t) { t.project().git({u"commit"_s, u"-qam"_s, u"three"_s}); }}},
        {"HEAD pointed at another branch", u"src"_s, {},
         {[](StatusCacheTest &t) { t.project().git({u"symbolic-ref"_s, u"HEAD"_s, u"refs/heads/first"_s}); }}},
        {"an ignore rule above the folder", u"src"_s, {},
         {[](StatusCacheTest &t) { t.project().write(u".gitignore"_s, "*.log\n*.dat\n"); }}},
        {"another folder of the top", QString(), {},
         {[](StatusCacheTest &t) { t.project().write(u"docs/d.txt"_s, "D\n"); }}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        freshRepository();
        GitTool tool = cachingGit(300ms);
        tool.refresher = refresher;
        if (c.before)
            c.before(*this);

        // What the fixture just wrote is too young to keep: the first listing waits for git, and
        // the refresh after it keeps the answer.
        quint64 done = refresher->refreshes();
        EXPECT_EQ(list(c.path, tool), truth(c.path));
        ASSERT_TRUE(refresher->waitForRefreshes(done, 10s));
        quint64 hits = tool.statuses->hits();
        const auto before = list(c.path, tool);
        EXPECT_EQ(before, truth(c.path));
        EXPECT_GT(tool.statuses->hits(), hits) << "the refresh's answer";

        QList<FileEntry> previous = before;
        for (std::size_t step = 0; step < c.changes.size(); ++step) {
            SCOPED_TRACE(step);
            done = refresher->refreshes();
            c.changes[step](*this);
            const auto expected = truth(c.path);
            EXPECT_NE(expected, previous) << "the change should move a badge";
            EXPECT_EQ(list(c.path, tool), expected) << "never the answer from before the change";
            ASSERT_TRUE(refresher->waitForRefreshes(done, 10s)) << "the watch saw the change";
            hits = tool.statuses->hits();
            EXPECT_EQ(list(c.path, tool), expected);
            EXPECT_GT(tool.statuses->hits(), hits) << "answered by the refresh, without waiting for git";
            previous = expected;
        }
    }
}

TEST_F(StatusCacheTest, AListingFromTheWalksEntriesEqualsOneThatReadsTheFolder)
{
    project().write(u"src/.hidden"_s, "h");
    project().write(u"src/.DS_Store"_s, "d");
    project().write(u"src/empty"_s, "");
    QDir().mkpath(project().at(u"src/void"_s));
    for (const auto &[target, name] : {std::pair{"deep", "to-folder"}, {"c.txt", "to-file"}, {"nowhere", "dangling"}})
        ASSERT_TRUE(QFile::link(QString::fromUtf8(target), project().at(u"src/"_s + QString::fromUtf8(name))));
    // The top skips .git; src carries every kind of entry; deep is a plain folder below.
    for (const QString &path : {QString(), u"src"_s, u"src/deep"_s}) {
        SCOPED_TRACE(path.toStdString());
        const auto walked = list(path, git);
        EXPECT_EQ(walked, truth(path));
        EXPECT_FALSE(walked.isEmpty());
    }
}

TEST_F(StatusCacheTest, FreshTimeStampsAreNotTrusted)
{
    // With the usual settling time, everything the fixture just wrote is too young to keep.
    const GitTool wary = cachingGit(ProjectGit::StatusCache().settle());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list(u"src"_s, wary), truth(u"src"_s));
    EXPECT_EQ(wary.statuses->hits(), 0u);
}

TEST_F(StatusCacheTest, StampsAreTrustedOnlyWellBeforeGitStartedAndOnlyFromThisMachinesClock)
{
    // git starts before the walk: a stamp after that moment may be a change git missed.
    using namespace std::chrono_literals;
    const auto layout = ProjectGit::discoverLayout(project().root);
    ASSERT_TRUE(layout);
    const auto src = project().at(u"src"_s);
    const auto now = std::chrono::system_clock::now();
    const struct {
        const char *name;
        std::chrono::system_clock::time_point since;
        std::chrono::nanoseconds settle;
        bool settled;
    } cases[] = {
        {"every stamp settled before git started", now + 1s, 500ms, true},
        {"a stamp within the settling time", now + 1s, 2s, false},
        {"a stamp after git started", now - 1s, 500ms, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto print = ProjectGit::fingerprint(*layout, src, {}, c.since, c.settle, 1000);
        ASSERT_TRUE(print);
        EXPECT_EQ(print->settled, c.settled);
    }

    EXPECT_TRUE(ProjectGit::stampsFromThisClock(*layout, src));
    ProjectGit::Layout elsewhere = *layout;
    elsewhere.commonDir = u"/proc/self"_s;
    EXPECT_FALSE(ProjectGit::stampsFromThisClock(elsewhere, src));
}

// The walk reads folders on several threads; what it gives must not depend on how they fell.
// Stopped at the first young stamp it gives an unsettled print of no digest, and given up it
// gives nothing.
TEST_F(StatusCacheTest, TheWalkGivesOneDigestHoweverItsReadsFellAndStopsWhenItIsOfNoUse)
{
    using namespace std::chrono_literals;
    for (int i = 0; i < 20; ++i)
        QDir().mkpath(project().at(u"wide/d"_s + QString::number(i) + u"/e"_s));
    const auto layout = ProjectGit::discoverLayout(project().root);
    ASSERT_TRUE(layout);
    const auto settledSince = std::chrono::system_clock::now() + 1s;
    const auto first = ProjectGit::fingerprint(*layout, project().root, {}, settledSince, 0ms, 100000);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->digest.isEmpty());
    for (int i = 0; i < 10; ++i) {
        const auto again = ProjectGit::fingerprint(*layout, project().root, {}, settledSince, 0ms, 100000);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->digest, first->digest);
    }
    // Everything the fixture wrote is young against a settling time of a minute.
    const auto young = ProjectGit::fingerprint(*layout, project().root, {}, std::chrono::system_clock::now(), 60s,
                                               100000, nullptr, nullptr, -1, true);
    ASSERT_TRUE(young);
    EXPECT_FALSE(young->settled);
    EXPECT_TRUE(young->digest.isEmpty());
    std::atomic<int> asked = 0;
    EXPECT_FALSE(ProjectGit::fingerprint(*layout, project().root, {}, settledSince, 0ms, 100000, nullptr, nullptr, -1,
                                         false, [&asked] { return ++asked > 2; }));
}

TEST_F(StatusCacheTest, NestedRepositoriesAndFoldersTooLargeToWalkAreNeverKept)
{
    project().git({u"init"_s, u"-q"_s}, project().at(u"src/deep"_s));
    // Never kept, however often listed: a few listings show it.
    EXPECT_FALSE(cachedWithin(u"src"_s, git, 3));
    EXPECT_FALSE(cachedWithin(u"src/deep"_s, git, 3));
    // Elsewhere in the same repository the cache still answers.
    EXPECT_TRUE(listUntilCached(u"docs"_s, git));

    // Two entries below docs, one past a limit of one.
    project().write(u"docs/e.txt"_s, "e\n");
    const GitTool narrow = cachingGit(std::chrono::nanoseconds(0), 64, 1);
    EXPECT_FALSE(cachedWithin(u"docs"_s, narrow, 3));
    project().write(u"docs/d.txt"_s, "D\n");
    EXPECT_EQ(list(u"docs"_s, narrow), truth(u"docs"_s));
}

TEST_F(StatusCacheTest, EachFolderKeepsItsOwnAnswerUpToTheCapacity)
{
    const GitTool small = cachingGit(std::chrono::nanoseconds(0), 1);
    ASSERT_TRUE(listUntilCached(u"src"_s, small));
    // Another folder takes the only place; src must ask git again.
    ASSERT_TRUE(listUntilCached(u"docs"_s, small));
    const quint64 before = small.statuses->hits();
    EXPECT_EQ(list(u"src"_s, small), truth(u"src"_s));
    EXPECT_EQ(small.statuses->hits(), before);
}

} // namespace
} // namespace kestrel
