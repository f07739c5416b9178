/*
 * Checks, on real files in temporary folders, which modes Kestrel's writers give to folders and
 * files, and which leftover temporaries the clean-up removes. The mode tests run under a umask of
 * 0, let the writers work, then compare the modes on disk with 0700 and 0600, or with the mode a
 * user had set. The clean-up tests plant names beside files that should stay, run the removal, and
 * check both the returned count and what is left. The helper touch plants the files, and
 * wrongCheck spoils a generated name so that it differs from a real temporary in its check alone.
 */
#include "kit/core/filemodes.h"

#include "kit/config/opencodeconfigfile.h"
#include "kit/core/keychain.h"
#include "kit/core/paths.h"
#include "kit/core/settings.h"
#include "kit/model/project.h"
#include "kit/net/dnssd.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "support/xdghome.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

// lstat does not follow a link, so a link answers with its own mode. A path that cannot be read
// gives 0, which equals no mode expected in these tests.
unsigned modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
    // stray special bit fails a comparison too.
    return st.st_mode & 07777;
}

// Truncates a file that is already there. The chmod comes after the creation because the umask
// would otherwise take bits from the mode. A failed ASSERT leaves only this function: the failure
// is recorded, but the caller goes on.
void touch(const QString &path, unsigned mode = 0644)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
    file.write("{}");
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// Every umask a user may run with, the most open first.
class OpenUmask : public ::testing::Test {
protected:
    // The umask belongs to the whole process, so it has to be put back after each test. At 0 it
    // hides nothing: a writer that names no mode of its own leaves group and other bits that the
    // checks see.
    void SetUp() override { m_saved = ::umask(0); }
    void TearDown() override { ::umask(m_saved); }

private:
    mode_t m_saved = 022;
};

TEST_F(OpenUmask, EverythingKestrelMakesIsTheOwnersAloneAndTheUsersOwnFoldersKeepTheirMode)
{
    test::XdgHome home;
    // Base folders that do not exist yet, as on a fresh account.
    for (const QString &base : {home.configHome(), home.dataHome(), home.cacheHome()})
        ASSERT_TRUE(QDir(base).removeRecursively());
    // A folder of the user's own beside them, with its own mode.
    const QString userFolder = home.root() + u"/projects"_s;
    ASSERT_TRUE(QDir().mkpath(userFolder));
    ::chmod(QFile::encodeName(userFolder).constData(), 0755);

    const QString config = paths::configDir();
    // The results are dropped: the calls matter for what they leave on disk, which the walk below
    // inspects.
    paths::dataDir();
    paths::cacheDir();
    Settings settings(config + u"/settings.ini"_s);
    settings.setString(u"probe"_s, u"value"_s);
    settings.sync();
    FileKeychain keychain(paths::dataDir() + u"/keychain"_s);
    ASSERT_TRUE(keychain.write(u"service"_s, u"account"_s, "secret"));
    FolderCloudDatabase cloud(FolderCloudDatabase::defaultFolder(), {nullptr, u"SELF"_s});
    ASSERT_TRUE(cloud.saveNow(CloudRecord{u"DevicePeer"_s, u"device-SELF"_s, {{u"deviceName"_s, u"Desk"_s}}, {}}));
    ASSERT_TRUE(cloud.modifySubscriptionsNow({CloudSubscription{u"sub"_s, u"Attention"_s, u"kind"_s,
                                                                CloudSubscription::Comparison::equals, u"x"_s, {}}},
                                             {}));
    DnsSdPublisher publisher(DnsSdPublisher::Mode::folderOnly, DnsSdPublisher::defaultRegistryFolder());
    publisher.publish(u"_kestrelapp._tcp"_s, 8766);
    // With another backend there would be no registry file, and the walk would say nothing about
    // the publisher.
    ASSERT_EQ(publisher.backend(), DnsSdPublisher::Backend::folder);
    ASSERT_TRUE(OpenCodeConfigFile::write(QJsonObject{{u"model"_s, u"x/y"_s}},
                                          home.configHome() + u"/opencode/opencode.json"_s));
    // Removed first, so that the folder found afterwards is one that chats() had to make itself.
    ASSERT_TRUE(QDir(Project::chatsFolder()).removeRecursively());
    Project::chats();
    ASSERT_TRUE(QFileInfo(Project::chatsFolder()).isDir());

    int folders = 0;
    int files = 0;
    // Hidden is needed for names that begin with a dot, and System for entries such as broken
    // links; without them the walk would pass over these in silence.
    QDirIterator it(home.root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The user's folder was given 0755 on purpose, so it is left out here and checked by
        // itself after the loop.
        if (path.startsWith(userFolder) || path.startsWith(home.home()))
            continue;
        SCOPED_TRACE(qPrintable(path));
        const QFileInfo info(path);
        if (info.isDir()) {
            ++folders;
            EXPECT_EQ(modeOf(path), 0700u);
        } else {
            ++files;
            EXPECT_EQ(modeOf(path), 0600u);
        }
    }
    // Lower bounds, because a walk that found nothing would pass every mode check above.
    EXPECT_GE(folders, 12) << "the bases, kestrel's folders, the cloud's, opencode's and Chats";
    EXPECT_GE(files, 5);
    EXPECT_EQ(modeOf(userFolder), 0755u);
}

TEST_F(OpenUmask, FoldersAndFilesTheUserMadeKeepTheirModes)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + u"/opencode"_s;
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0750);
    const QString file = folder + u"/opencode.json"_s;
    touch(file, 0640);

    // 0750 and 0640 are neither Kestrel's own 0700 and 0600 nor what a umask of 0 gives, so a
    // write that replaced a mode would show whichever way it went.
    ASSERT_TRUE(OpenCodeConfigFile::write(QJsonObject{{u"model"_s, u"x/y"_s}}, file));
    EXPECT_EQ(modeOf(folder), 0750u) << "neither loosened nor tightened";
    EXPECT_EQ(modeOf(file), 0640u);
    EXPECT_EQ(modeOf(file + QString(OpenCodeConfigFile::backupSuffix)), 0640u) << "the backup is as private as the file";

    // Kestrel's own file takes its mode whatever it was; its own folder is closed again.
    const QString own = dir.path() + u"/state"_s;
    ASSERT_TRUE(QDir().mkpath(own));
    ::chmod(QFile::encodeName(own).constData(), 0777);
    touch(own + u"/record.json"_s, 0666);
    ASSERT_TRUE(files::makeOwnFolder(own));
    ASSERT_TRUE(files::writeFile(own + u"/record.json"_s, "{}"));
    // The folder started at 0777 and the file at 0666, so these modes can only come from
    // makeOwnFolder and writeFile.
    EXPECT_EQ(modeOf(own), 0700u);
    EXPECT_EQ(modeOf(own + u"/record.json"_s), 0600u);

    // A file in the way of a folder is an error that names it.
    const auto blocked = files::makeFolder(own + u"/record.json/inner"_s);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message.contains(u"record.json"_s)) << qPrintable(blocked.error().message);
}

// A temporary's name with its last character changed, so that its check no longer holds.
QString wrongCheck(QString name)
{
    // The name must not be empty. An 'a' becomes 'b' and anything else becomes 'a', so the result
    // always differs from what came in.
    name.back() = name.back() == u'a' ? u'b' : u'a';
    return name;
}

TEST(StrayTemporaries, OnlyTheNamesAtomicWritersGiveTheirTemporariesGo)
{
    QTemporaryDir dir;
    const QString target = dir.path() + u"/opencode.json"_s;
    touch(target);
    const struct {
        const char *name;
        QString file;
        // Expected under Neighbours::kestrelOnly, where the shape of the name is enough.
        bool strayInKestrelFolder;
        // Expected under Neighbours::user, where a name needs a check that holds:
        // "opencode.json.backup" has six letters at its end as well, but may be a person's own
        // copy.
        bool strayInUserFolder;
    } cases[] = {
        {"Qt's writer's, six letters of both cases", u"opencode.json.AbCdEf"_s, true, false},
        {"six lower-case letters", u"opencode.json.backup"_s, true, false},
        {"six upper-case letters", u"opencode.json.QWERTY"_s, true, false},
        {"five letters", u"opencode.json.AbCdE"_s, false, false},
        {"seven letters", u"opencode.json.AbCdEfG"_s, false, false},
        {"a digit among them", u"opencode.json.AbCd3f"_s, false, false},
        {"another file's", u"opencode.jsonc.AbCdEf"_s, false, false},
        {"the backup's own", u"opencode.json.bak-kestrel"_s, false, false},
        {"an earlier writer's, plain", u"opencode.json.kestrel-abcdef"_s, true, false},
        {"an earlier writer's, hidden", u".opencode.json.kestrel-Ab3dE9"_s, true, false},
        {"hidden, another file's", u".opencode.jsonc.kestrel-Ab3dE9"_s, false, false},
        {"this writer's", files::temporaryName(u"opencode.json"_s), true, true},
        {"this writer's, another file's", files::temporaryName(u"opencode.jsonc"_s), false, false},
        {"this writer's shape, its check wrong", wrongCheck(files::temporaryName(u"opencode.json"_s)), false, false},
        {"the writer's own, cut short", u"opencode.json.kestrel-Ab3dE"_s, false, false},
        {"the writer's own shape, a sign among it", u"opencode.json.kestrel-Ab3-E9"_s, false, false},
    };
    for (const files::Neighbours neighbours : {files::Neighbours::kestrelOnly, files::Neighbours::user}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const QString path = dir.path() + u'/' + c.file;
            touch(path);
            const bool stray = neighbours == files::Neighbours::user ? c.strayInUserFolder : c.strayInKestrelFolder;
            // The folder holds the target and this one candidate, so the count can only be 1 or 0.
            EXPECT_EQ(files::removeStrayTemporaries(target, neighbours), stray ? 1 : 0);
            EXPECT_EQ(QFile::exists(path), !stray);
            // Clears a name that stayed. One left by the user round, such as opencode.json.AbCdEf,
            // would otherwise stand in the way of the folder made under that name below.
            QFile::remove(path);
        }
    }
    EXPECT_TRUE(QFile::exists(target)) << "the file itself stays";

    // A folder, or a link, under a stray's name is nothing a writer left.
    ASSERT_TRUE(QDir().mkpath(target + u".AbCdEf"_s));
    ASSERT_TRUE(QFile::link(target, target + u".GhIjKl"_s));
    // Both names have the six-letter ending that was removed above, so it is only their kind that
    // keeps them.
    EXPECT_EQ(files::removeStrayTemporaries(target), 0);

    // A wildcard covers every record of a folder.
    touch(dir.path() + u"/device-A.json"_s);
    touch(dir.path() + u"/device-A.json.XyZwVu"_s);
    touch(dir.path() + u"/device-B.json.MnOpQr"_s);
    // The two are device-A.json.XyZwVu and device-B.json.MnOpQr. There is no device-B.json, so a
    // temporary goes even when its record was never finished.
    EXPECT_EQ(files::removeStrayTemporaries(dir.path() + u"/*.json"_s), 2);
    EXPECT_TRUE(QFile::exists(dir.path() + u"/device-A.json"_s));
}

// Every name a write makes beside its file, seen as the folder's watcher sees it, is one the
// clean-up takes for a temporary even beside a user's files: were the process killed before
// the rename, the next start would remove it.
TEST(StrayTemporaries, EveryNameAWriteMakesIsOneTheCleanUpRemoves)
{
    QTemporaryDir dir;
    const QString target = dir.path() + u"/opencode.json"_s;
    // Without IN_NONBLOCK the read loop below would wait for ever once the queue is empty; with
    // it, read returns -1 and the loop ends.
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    // Added before the first write, as inotify reports nothing that happened earlier. IN_CREATE
    // gives the name a file is made under, IN_MOVED_FROM the name it has before a rename.
    ASSERT_GE(::inotify_add_watch(watcher, QFile::encodeName(dir.path()).constData(), IN_CREATE | IN_MOVED_FROM), 0);
    // Sizes run from 0 to 1900 bytes. The first write finds no target, the others replace one.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(files::writeFile(target, QByteArray(100 * i, 'x'), files::privateFile, files::Existing::keepMode));
    ASSERT_TRUE(files::writeFile(target + QString(OpenCodeConfigFile::backupSuffix), "{}"));
    QStringList made;
    // The buffer is read as inotify_event structures, so it needs their alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(watcher, buffer, sizeof buffer)) > 0;) {
        for (const char *at = buffer; at < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            // len counts the name together with its null padding, and is 0 when an event carries
            // no name. It has to be added to the step below, or the next event would be read from
            // the middle of this one.
            if (event->len > 0)
                made.append(QFile::decodeName(event->name));
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watcher);
    made.removeAll(u"opencode.json"_s);
    made.removeAll(u"opencode.json"_s + QString(OpenCodeConfigFile::backupSuffix));
    // A temporary that is created and then renamed is reported twice, once by each kind of event.
    made.removeDuplicates();
    ASSERT_FALSE(made.isEmpty());
    for (const QString &name : std::as_const(made)) {
        SCOPED_TRACE(qPrintable(name));
        const QString stray = dir.path() + u'/' + name;
        // The write has already renamed the file away, so it is made again as a killed process
        // would have left it.
        touch(stray);
        // The backup's name has to be looked for, since its temporaries contain "opencode.json"
        // too and a clean-up for the target would not take them.
        const QString of = name.contains(u"opencode.json.bak-kestrel"_s) ? target + QString(OpenCodeConfigFile::backupSuffix)
                                                                          : target;
        EXPECT_TRUE(files::isTemporaryName(name));
        EXPECT_EQ(files::removeStrayTemporaries(of, files::Neighbours::user), 1);
        EXPECT_FALSE(QFile::exists(stray));
    }
}

// A save into a project killed before its rename leaves its temporary at any depth of the
// project; the walk takes those and nothing a person made, follows no link out of the folder,
// and leaves a temporary that a save under way may still be writing.
TEST(StrayTemporaries, AProjectsFolderIsCleanedAtEveryDepth)
{
    QTemporaryDir project;
    QTemporaryDir outside;
    const QString deep = project.path() + u"/src/app"_s;
    ASSERT_TRUE(QDir().mkpath(deep));
    // Makes a file that is an hour old, so that what stays does so for its name and not for its
    // age. The time is set after touch, whose write would renew it, and setFileTime needs the file
    // open.
    const auto old = [](const QString &path) {
        touch(path);
        const QDateTime then = QDateTime::currentDateTime().addSecs(-3600);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(then, QFileDevice::FileModificationTime));
    };
    const struct {
        const char *name;
        QString path;
        bool goes;
    } cases[] = {
        {"this version's, deep", deep + u'/' + files::temporaryName(u"main.cpp"_s), true},
        {"this version's, at the top", project.path() + u'/' + files::temporaryName(u"opencode.json"_s), true},
        {"the file server's of earlier versions", deep + u"/.main.cpp.kestrel-3k9zq1x0b2"_s, false},
        {"the writer's of earlier versions", project.path() + u"/opencode.json.kestrel-Qw3rT9"_s, false},
        {"a person's file", deep + u"/main.cpp"_s, false},
        // Names a person gives: our infix and six letters or digits, hidden or not.
        {"a backup", project.path() + u"/notes.kestrel-backup"_s, false},
        {"a versioned copy, deep", deep + u"/db.kestrel-v2test"_s, false},
        {"a configuration", project.path() + u"/app.kestrel-config"_s, false},
        {"a hidden configuration", project.path() + u"/.app.kestrel-config"_s, false},
        {"a hidden one of eight", deep + u"/.app.kestrel-config42"_s, false},
        {"this version's shape, its check wrong", deep + u'/' + wrongCheck(files::temporaryName(u"x.cpp"_s)), false},
    };
    for (const auto &c : cases)
        old(c.path);
    // A save under way: just written.
    const QString fresh = deep + u'/' + files::temporaryName(u"fresh.cpp"_s);
    // The name is a valid temporary's, so only its age can save it.
    touch(fresh);
    // Reached only through a link, outside the project.
    const QString beyond = outside.path() + u'/' + files::temporaryName(u"other.cpp"_s);
    const QString linked = deep + u'/' + files::temporaryName(u"linked.cpp"_s);
    // Old and validly named, so it would go if the walk reached it. One link leads to its folder,
    // the other to the file itself under a name that also passes the check.
    old(beyond);
    ASSERT_TRUE(QFile::link(outside.path(), project.path() + u"/linked"_s));
    ASSERT_TRUE(QFile::link(beyond, linked));

    // The two cases marked true; nothing reached through a link is counted.
    EXPECT_EQ(files::removeTemporariesUnder(project.path()), 2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QFile::exists(c.path), !c.goes);
    }
    EXPECT_TRUE(QFile::exists(fresh));
    EXPECT_TRUE(QFile::exists(beyond));
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    // Bounded: a walk that may look at no entry removes nothing.
    old(deep + u'/' + files::temporaryName(u"again.cpp"_s));
    // The new temporary is old and valid and would go in a longer walk, so the result comes from
    // the last argument.
    EXPECT_EQ(files::removeTemporariesUnder(project.path(), std::chrono::seconds(10), 0), 0);
}

} // namespace
} // namespace kestrel
