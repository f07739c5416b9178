#include "kit/core/paths.h"
#include "kit/core/settings.h"

#include <QSignalSpy>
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

TEST(Paths, LiveUnderTheXdgFolders)
{
    EXPECT_EQ(paths::configDir(), qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/kestrel"));
    EXPECT_EQ(paths::dataDir(), qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/kestrel"));
    EXPECT_TRUE(QFileInfo(paths::cacheDir()).isDir());
    EXPECT_TRUE(Settings::shared().filePath().startsWith(paths::configDir()));
}

} // namespace
} // namespace kestrel
