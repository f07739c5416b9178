/*
 * Exercises where the host's project list comes from and how the parts are merged: the chats
 * project, folders added by hand, and working copies found on disk. The folder and discovery tests
 * build small trees in a temporary directory that serves as the home folder, while the chats tests
 * use the folder under the XDG data home itself and clear it first. Discovery runs on a clock that
 * the test moves by hand, and its coroutines are run to their end with QCoro::waitFor. The merge
 * tests touch no disk: they pass made-up lists to projectList and compare the resulting ids in
 * order.
 */
#include "host/files/projectfolders.h"
#include "host/files/projectlist.h"
#include "host/files/repodiscovery.h"
#include "kit/core/paths.h"
#include "kit/core/settings.h"
#include "support/logcapture.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// A fatal assertion leaves only this helper, not the test that called it, so the test runs on
// after a failure here. ASSERT_TRUE also requires the helper to return void.
void makeFolder(const QString &path) { ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString(); }
void makeFile(const QString &path)
{
    // Opening for writing is what creates the empty file. QFile makes no parent folders, so the
    // folder must exist first.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

Project known(const QString &id, const QString &worktree)
{
    Project p;
    p.id = id;
    p.worktree = worktree;
    p.known = true;
    return p;
}

// An event without a project list gives an empty result, so a comparison fails cleanly instead of
// reading an empty optional.
QStringList ids(const Wire::Event &event)
{
    QStringList out;
    for (const Project &p : event.projects.value_or(QList<Project>{}))
        out.append(p.id);
    return out;
}

// --- Chats ----------------------------------------------------------------------------------

TEST(ChatsProject, LivesInTheDataFolderAndIsMadeOnUse)
{
    const QString folder = Project::chatsFolder();
    EXPECT_EQ(folder, paths::xdgDataHome() + QStringLiteral("/Kestrel/Chats"));
    // Clears what an earlier run left behind, so the folder found below can only have been made by
    // chats().
    QDir(folder).removeRecursively();

    const Project chats = Project::chats();
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(chats.id, QStringLiteral("chats"));
    EXPECT_EQ(chats.worktree, folder);
    EXPECT_EQ(chats.name, QStringLiteral("Chats"));
    EXPECT_EQ(chats.known, true);
    EXPECT_EQ(chats.scratch, true);
    // At least added is an optional, so this asks whether a value is present: a stored false would
    // count as set and fail the check.
    EXPECT_FALSE(chats.updated || chats.added);
    // The bytes are compared exactly: keys stand in alphabetical order, and fields without a value
    // are left out rather than written as null.
    EXPECT_EQ(json::encode(chats).value(),
              QByteArray(R"({"id":"chats","known":true,"name":"Chats","scratch":true,"worktree":")")
                  + folder.toUtf8() + "\"}");
}

TEST(ChatsProject, AFileInTheWayIsLoggedAndTheProjectStillReturned)
{
    const QString folder = Project::chatsFolder();
    QDir(folder).removeRecursively();
    // The parent may not exist yet if this test runs alone, and the blocking file could not be
    // created without it.
    makeFolder(QFileInfo(folder).path());
    makeFile(folder);
    test::LogCapture logs;
    const Project chats = Project::chats();
    // Removed before the first check, because a failed ASSERT leaves the test at once and the file
    // would then block later tests.
    QFile::remove(folder);

    EXPECT_EQ(chats.worktree, folder);
    const QStringList lines = logs.messages(QStringLiteral("kestrel.chats"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("could not create the chat folder: ")));
}

// --- hand-added folders ---------------------------------------------------------------------

class ProjectFoldersTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared: home and settings need dir, and folders
    // needs both settings and home. Destruction runs the other way, so the temporary directory
    // goes last.
    QTemporaryDir dir;
    QString home = dir.filePath(QStringLiteral("home"));
    Settings settings{dir.filePath(QStringLiteral("s.ini"))};
    ProjectFolders folders{settings, home};

    void SetUp() override
    {
        // The home folder itself does not exist until this call, which makes the missing parents
        // too.
        makeFolder(home + QStringLiteral("/code/app"));
        makeFile(home + QStringLiteral("/notes.txt"));
    }
};

TEST_F(ProjectFoldersTest, AddNormalisesTheTypedPath)
{
    // Shows the steps one by one: surrounding blanks and the trailing slash go, "~" becomes the
    // home folder, "." and ".." are resolved on the text (there is no folder x on disk), and a
    // relative path counts from the home folder.
    const struct {
        const char *typed;
        QString stored;
    } cases[] = {
        {"  ~/code/app/ \n", home + QStringLiteral("/code/app")},
        {"~/code/./x/../app", home + QStringLiteral("/code/app")},
        {"code/app", home + QStringLiteral("/code/app")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(folders.normalise(QString::fromUtf8(c.typed)), c.stored);
    }
    const QString typed = QStringLiteral("  ~/code/app/ ");
    auto added = folders.add(typed);
    ASSERT_TRUE(added.ok());
    // The caller gets back the stored form, not what was typed.
    EXPECT_EQ(*added, home + QStringLiteral("/code/app"));
    EXPECT_EQ(folders.folders(), QStringList{home + QStringLiteral("/code/app")});

    // The second time nothing is written and nothing logged.
    QSignalSpy writes(&settings, &Settings::changed);
    test::LogCapture logs;
    // Adding a folder that is already listed counts as success, not as an error.
    EXPECT_TRUE(folders.add(typed).ok());
    EXPECT_EQ(writes.count(), 0);
    EXPECT_TRUE(logs.messages(QStringLiteral("kestrel.folders")).isEmpty());
}

TEST_F(ProjectFoldersTest, AddRefusesWhatIsNotAFolder)
{
    // The messages quote the path after normalising, so "~/nowhere/" appears without its slash.
    // Blanks shrink to an empty path, which leaves two spaces in the message and must not be taken
    // for the home folder.
    const struct {
        QString typed;
        ProjectFolders::FolderError::Kind kind;
        QString message;
    } cases[] = {
        {QStringLiteral("~/notes.txt"), ProjectFolders::FolderError::Kind::notAFolder,
         home + QStringLiteral("/notes.txt is a file, not a folder.")},
        {QStringLiteral("~/nowhere/"), ProjectFolders::FolderError::Kind::missing,
         QStringLiteral("There's no folder at ") + home + QStringLiteral("/nowhere on this Mac.")},
        {QStringLiteral("   "), ProjectFolders::FolderError::Kind::missing,
         QStringLiteral("There's no folder at  on this Mac.")},
        // The file calls would see only the home folder before the NUL.
        {home + QChar(u'\0') + QStringLiteral("x"), ProjectFolders::FolderError::Kind::missing,
         QStringLiteral("There's no folder at ") + home + QChar(u'\0') + QStringLiteral("x on this Mac.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        const auto result = folders.add(c.typed);
        // Must be fatal, since the next lines read the error, which exists only on failure.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_TRUE(folders.folders().isEmpty());
}

TEST_F(ProjectFoldersTest, RemoveDropsExactMatchesAndAlwaysLogs)
{
    // add() refuses folders that do not exist, so this one is made first.
    makeFolder(home + QStringLiteral("/b"));
    ASSERT_TRUE(folders.add(home + QStringLiteral("/code/app")).ok());
    ASSERT_TRUE(folders.add(home + QStringLiteral("/b")).ok());

    test::LogCapture logs;
    folders.remove(home + QStringLiteral("/b/")); // not normalised: no match
    EXPECT_EQ(folders.folders().size(), 2);
    folders.remove(home + QStringLiteral("/b"));
    EXPECT_EQ(folders.folders(), QStringList{home + QStringLiteral("/code/app")});
    // Two removals give two lines: the one that matched nothing is logged as well. The capture
    // starts after the adds, so their lines do not count.
    EXPECT_EQ(logs.messages(QStringLiteral("kestrel.folders")).size(), 2);
}

TEST_F(ProjectFoldersTest, AClientPathCannotForgeALogLine)
{
    test::LogCapture logs;
    // The path carries a line break followed by text that looks like a log entry of its own. It
    // has to come out as one message without the break, with the rest of the text still readable.
    folders.remove(home + QStringLiteral("/x\nkestrel.server: authenticated 'Mallory'"));
    const QStringList lines = logs.messages(QStringLiteral("kestrel.folders"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_FALSE(lines.first().contains(QLatin1Char('\n')));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("authenticated 'Mallory'")));
}

TEST_F(ProjectFoldersTest, AnUnreadableStoredValueIsAnEmptyList)
{
    // The three values fail in different ways: no JSON at all, JSON that is not an array, and an
    // array with one item that is not a string. In the last case the good "/a" is dropped too, so
    // a list is taken whole or not at all.
    for (const QByteArray &stored : {QByteArray("not json"), QByteArray(R"({"a":1})"), QByteArray(R"(["/a", 2])")}) {
        SCOPED_TRACE(stored.toStdString());
        // Writes under the key directly, since add() would never store such values.
        settings.setData(QString(ProjectFolders::settingsKey), stored);
        EXPECT_TRUE(folders.folders().isEmpty());
    }
}

// --- discovery ------------------------------------------------------------------------------

class RepoDiscoveryTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString home = dir.path();
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The clock is read through this at each call, so moving now in a test takes effect on the
    // next discover(). now is declared before discovery so that it is there first.
    RepoDiscovery discovery{home, [this] { return now; }};

    void repo(const QString &relative, bool gitFile = false)
    {
        makeFolder(home + u'/' + relative);
        if (gitFile)
            makeFile(home + u'/' + relative + QStringLiteral("/.git"));
        else
            makeFolder(home + u'/' + relative + QStringLiteral("/.git"));
    }
};

TEST_F(RepoDiscoveryTest, FindsWorkingCopiesUnderTheRootsWithinThreeLevels)
{
    // Levels are counted below the root: under Projects, a is one, b two and c three.
    repo(QStringLiteral("Projects/a/b/c"));                 // three levels: found
    repo(QStringLiteral("Projects/a/b/c2/d"));              // four levels: not found
    repo(QStringLiteral("src/tool"), true);                 // ".git" as a file (a worktree)
    repo(QStringLiteral("Code/node_modules/pkg"));          // below a skip name
    repo(QStringLiteral("Code/Library/thing"));             // below a skip name
    repo(QStringLiteral("Code/.hidden/thing"));             // below a hidden folder
    repo(QStringLiteral("Code/outer"));                     // a working copy ...
    repo(QStringLiteral("Code/outer/inner"));               // ... is never entered
    repo(QStringLiteral("www"));                            // a root that is itself one
    repo(QStringLiteral("www/nested"));
    repo(QStringLiteral("elsewhere/repo"));                 // not under a root
    // x lies only three levels deep, so the name build alone keeps it out.
    repo(QStringLiteral("Developer/a/build/x"));            // skip names apply at every depth

    QStringList found = QCoro::waitFor(discovery.discover());
    found.sort();
    EXPECT_EQ(found, (QStringList{home + QStringLiteral("/Code/outer"), home + QStringLiteral("/Projects/a/b/c"),
                                  home + QStringLiteral("/src/tool"), home + QStringLiteral("/www")}));
}

TEST_F(RepoDiscoveryTest, ScansTheDiskOncePerMinute)
{
    repo(QStringLiteral("src/one"));
    test::LogCapture logs;
    EXPECT_EQ(QCoro::waitFor(discovery.discover()).size(), 1);
    // Made right after the first scan, so that the next answer shows whether the disk was read
    // again.
    repo(QStringLiteral("src/two"));
    now += std::chrono::seconds(59);
    EXPECT_EQ(QCoro::waitFor(discovery.discover()).size(), 1);
    // That makes 60 seconds in all. At 59 the old answer still stands, and at exactly 60 the disk
    // is scanned anew.
    now += std::chrono::seconds(1);
    EXPECT_EQ(QCoro::waitFor(discovery.discover()).size(), 2);
    // Three calls but two lines: the answer from memory logs nothing.
    EXPECT_EQ(logs.messages(QStringLiteral("kestrel.discovery")),
              (QStringList{QStringLiteral("discovered 1 repos"), QStringLiteral("discovered 2 repos")}));
}

TEST_F(RepoDiscoveryTest, CallersDuringAScanShareIt)
{
    repo(QStringLiteral("src/one"));
    test::LogCapture logs;
    // Both start before either finishes: the scan runs off this thread, once.
    auto first = discovery.discover();
    auto second = discovery.discover();
    // The second caller is awaited first on purpose: it must get the full result without the first
    // one having been collected.
    EXPECT_EQ(QCoro::waitFor(second), QStringList{home + QStringLiteral("/src/one")});
    EXPECT_EQ(QCoro::waitFor(first), QStringList{home + QStringLiteral("/src/one")});
    EXPECT_EQ(logs.messages(QStringLiteral("kestrel.discovery")), QStringList{QStringLiteral("discovered 1 repos")});
}

// --- the merged list ------------------------------------------------------------------------

TEST(ProjectList, MergesTheFourSourcesInOrderWithoutRepeats)
{
    Project chats;
    chats.id = QStringLiteral("chats");
    chats.worktree = QStringLiteral("/data/Kestrel/Chats");
    // "inchats" has an id of its own but the same worktree as the chats project, so it is dropped:
    // repeats are recognised by path, not by id.
    const QList<Project> opencode{known(QStringLiteral("p2"), QStringLiteral("/w/zeta")),
                                  known(QStringLiteral("inchats"), QStringLiteral("/data/Kestrel/Chats")),
                                  known(QStringLiteral("p1"), QStringLiteral("/w/alpha"))};
    const QStringList folders{QStringLiteral("/f/b"), QStringLiteral("/w/alpha"), QStringLiteral("/f/B"),
                              QStringLiteral("/f/a")};
    // "/f/a" is already a hand-added folder and "/w/zeta" an OpenCode project, so the earlier
    // source wins and neither appears as a repo.
    const QStringList repos{QStringLiteral("/r/z"), QStringLiteral("/f/a"), QStringLiteral("/r/a"),
                            QStringLiteral("/w/zeta")};

    const Wire::Event event = projectList(chats, opencode, folders, repos);
    EXPECT_EQ(event.kind, QStringLiteral("projects"));
    // Twelve entries go in and eight come out. The OpenCode projects keep the order they were
    // given in, while folders and repos are each sorted with capitals first, so "/f/B" comes
    // before "/f/a". "/f/B" and "/f/b" differ only in case and both stay.
    EXPECT_EQ(ids(event), (QStringList{QStringLiteral("chats"), QStringLiteral("p2"), QStringLiteral("p1"),
                                       QStringLiteral("folder:/f/B"), QStringLiteral("folder:/f/a"),
                                       QStringLiteral("folder:/f/b"), QStringLiteral("repo:/r/a"),
                                       QStringLiteral("repo:/r/z")}));
    const QList<Project> &list = *event.projects;
    // Index 3 is the first hand-added folder and index 6 the first repo. Only the folder carries
    // added; for the repo it is unset, not false.
    EXPECT_EQ(list[3].worktree, QStringLiteral("/f/B"));
    EXPECT_EQ(list[3].added, true);
    EXPECT_EQ(list[3].known, false);
    EXPECT_FALSE(list[3].name.has_value());
    EXPECT_EQ(list[6].known, false);
    EXPECT_FALSE(list[6].added.has_value());
    // Nothing but the list is set.
    Wire::Event bare = event;
    bare.projects.reset();
    EXPECT_EQ(bare, Wire::Event(Wire::EventKind::projects));
}

TEST(ProjectList, ChatsComesFirstEvenWithNothingElse)
{
    Project chats;
    chats.id = QStringLiteral("chats");
    chats.worktree = QStringLiteral("/c");
    EXPECT_EQ(ids(projectList(chats, {}, {}, {})), QStringList{QStringLiteral("chats")});
}

} // namespace
} // namespace kestrel
