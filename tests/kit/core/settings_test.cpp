#include "kit/core/paths.h"
#include "kit/core/settings.h"

#include "support/logcapture.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QFileInfo>

#include <sys/stat.h>

namespace kestrel {
namespace {

// Kestrel's state stays owner-only even under a umask that would leave it world-writable.
TEST(Settings, FoldersAndTheSettingsFileAreOwnerOnlyWhateverTheUmask)
{
    QTemporaryDir home;
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    const mode_t oldMask = ::umask(0);
    const auto mode = [](const QString &path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 0777;
    };

    const QString fresh = paths::dataDir();
    EXPECT_EQ(mode(fresh), 0700u);
    ::chmod(QFile::encodeName(fresh).constData(), 0777);
    EXPECT_EQ(mode(paths::dataDir()), 0700u) << "a folder of ours left open is closed again";

    const QString file = home.filePath(QStringLiteral("conf/s.ini"));
    {
        Settings s(file);
        s.setString(QStringLiteral("k"), QStringLiteral("v"));
        s.sync();
    }
    EXPECT_EQ(mode(file), 0600u);
    {
        Settings s(file);
        s.setString(QStringLiteral("k"), QStringLiteral("w"));
        s.sync();
    }
    EXPECT_EQ(mode(file), 0600u) << "a rewrite keeps the mode";

    ::umask(oldMask);
    qputenv("XDG_DATA_HOME", before);
}

TEST(Settings, KeepsEachKindOfValueAcrossInstances)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("s.ini"));
    {
        Settings s(file);
        s.setString(QStringLiteral("OpenCodeBinary"), QStringLiteral("/opt/opencode"));
        s.setInteger(QStringLiteral("PunchPort"), 50123);
        s.setNumber(QStringLiteral("ratio"), 0.5);
        s.setBoolean(QStringLiteral("flag"), false);
        s.setData(QStringLiteral("blob"), QByteArray("\x00\xff", 2));
        s.setMap(QStringLiteral("map"), QVariantMap{{QStringLiteral("a b/c"), false}, {QStringLiteral("n"), 2}});
    }
    Settings s(file);
    EXPECT_EQ(s.string(QStringLiteral("OpenCodeBinary")), QStringLiteral("/opt/opencode"));
    EXPECT_EQ(s.integer(QStringLiteral("PunchPort")), 50123);
    EXPECT_EQ(s.number(QStringLiteral("ratio")), 0.5);
    EXPECT_EQ(s.boolean(QStringLiteral("flag")), false);
    EXPECT_EQ(s.data(QStringLiteral("blob")), QByteArray("\x00\xff", 2));
    const auto map = s.map(QStringLiteral("map"));
    ASSERT_TRUE(map);
    EXPECT_EQ(*map, (QVariantMap{{QStringLiteral("a b/c"), false}, {QStringLiteral("n"), 2}}));
    // Its values come back as the types they were stored with.
    EXPECT_EQ(map->value(QStringLiteral("a b/c")).metaType().id(), QMetaType::Bool);
    EXPECT_FALSE(s.map(QStringLiteral("OpenCodeBinary")).has_value());
    EXPECT_FALSE(s.string(QStringLiteral("missing")).has_value());
    // A value of another kind is absent rather than a made-up default.
    EXPECT_FALSE(s.boolean(QStringLiteral("OpenCodeBinary")).has_value());
    EXPECT_FALSE(s.integer(QStringLiteral("OpenCodeBinary")).has_value());
}

TEST(Settings, AnnouncesChanges)
{
    QTemporaryDir dir;
    Settings s(dir.filePath(QStringLiteral("s.ini")));
    QSignalSpy spy(&s, &Settings::changed);
    s.setBoolean(QStringLiteral("k"), true);
    s.remove(QStringLiteral("k"));
    s.remove(QStringLiteral("k"));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), QStringLiteral("k"));
}

// What a person types into the file by hand, read line by line as the INI reader takes it.
TEST(Settings, TellsAnIniFileFromOneItWouldHalfUnderstand)
{
    const struct {
        const char *name;
        QByteArray text;
        QList<int> wrong;
    } cases[] = {
        {"empty", "", {}},
        {"what the store writes", "[General]\nServerPort=8766\nAskOwnerBeforeApproval=false\n", {}},
        {"comments, blanks and CRLF", "; a note\r\n# another\r\n\r\n[General]\r\nk = v\r\n", {}},
        {"a value continued on the next line", "[General]\nk=one \\\n  two\n", {}},
        {"a word alone", "[General]\nServerPort=8766\ngarbage\n", {3}},
        {"a group never closed", "[General\nk=v\n", {1}},
        {"an empty group", "[]\nk=v\n", {1}},
        {"a key without a name", "[General]\n=v\n", {2}},
        {"not text at all", QByteArray("[General]\nk=\xff\xfe\n"), {1}},
        {"a nul byte", QByteArray("[General]\nk=v\0\n", 15), {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Settings::unreadableLines(c.text), c.wrong);
    }
}

// A corrupt file is copied aside before the store writes its reading of it back, once however
// often it is read, and the log names the lines, never their values.
TEST(Settings, ACorruptFileIsKeptBesideItBeforeAnythingIsWritten)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    const QByteArray corrupt = "[General]\nServerPort=8766\nsecret-token-here\n";
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(corrupt);
    }
    const auto copies = [&] {
        return QDir(dir.path()).entryList({QStringLiteral("settings.ini.corrupt-*")}, QDir::Files);
    };
    test::LogCapture log;
    {
        Settings settings(file);
        EXPECT_EQ(settings.integer(QStringLiteral("ServerPort")), 8766) << "what is readable is read";
        ASSERT_EQ(copies().size(), 1);
        settings.setString(QStringLiteral("k"), QStringLiteral("v"));
        ASSERT_TRUE(settings.sync());
    }
    Settings again(file); // the written file reads cleanly now: no second copy
    ASSERT_EQ(copies().size(), 1);
    QFile kept(dir.filePath(copies().first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), corrupt);
    EXPECT_EQ(kept.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    const QStringList warnings = log.messages(QStringLiteral("kestrel.core"));
    ASSERT_EQ(warnings.filter(QStringLiteral("line 3")).size(), 1) << warnings.join(u'\n').toStdString();
    EXPECT_TRUE(warnings.filter(QStringLiteral("secret-token")).isEmpty());
}

// Edited by another program while it runs, the store reads the file again and announces each
// key that changed, and only those; a rename over the file (as editors save) counts too.
TEST(Settings, FollowsEditsOfItsFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    Settings settings(file);
    settings.setBoolean(QStringLiteral("AskOwnerBeforeApproval"), true);
    settings.setString(QStringLiteral("kept"), QStringLiteral("same"));
    ASSERT_TRUE(settings.sync());
    settings.followFile();
    QSignalSpy changed(&settings, &Settings::changed);

    const auto edit = [&](const QByteArray &text) {
        const QString replacement = dir.filePath(QStringLiteral("edit.tmp"));
        QFile f(replacement);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        f.close();
        ASSERT_TRUE(QFile::remove(file));
        ASSERT_TRUE(QFile::rename(replacement, file));
    };
    edit("[General]\nAskOwnerBeforeApproval=false\nkept=same\n");
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(settings.boolean(QStringLiteral("AskOwnerBeforeApproval")), false);
    QTest::qWait(400);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().first().toString(), QStringLiteral("AskOwnerBeforeApproval"));

    // A second edit is followed too: the watch outlived the rename.
    edit("[General]\nAskOwnerBeforeApproval=true\nkept=same\nOpenCodeBinary=/opt/opencode\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() >= 3; }, 5000));
    EXPECT_EQ(settings.string(QStringLiteral("OpenCodeBinary")), QStringLiteral("/opt/opencode"));
    EXPECT_EQ(settings.boolean(QStringLiteral("AskOwnerBeforeApproval")), true);
}

TEST(Paths, LiveUnderTheXdgFolders)
{
    EXPECT_EQ(paths::configDir(), qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/kestrel"));
    EXPECT_EQ(paths::dataDir(), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/kestrel"));
    EXPECT_TRUE(QFileInfo(paths::cacheDir()).isDir());
    EXPECT_TRUE(Settings::shared().filePath().startsWith(paths::configDir()));
}

} // namespace
} // namespace kestrel
