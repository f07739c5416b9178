#include "kit/core/paths.h"
#include "kit/core/settings.h"
#include "kit/core/settingsrecovery.h"
#include "kit/core/settingsschema.h"

#include "support/logcapture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// The bytes of a literal, NUL bytes inside it included.
template <size_t N>
QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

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
        {"not text on one line", QByteArray("[General]\nk=\xff\xfe\nj=w\n"), {2}},
        {"a nul byte on line 5", bytes("[General]\na=1\nb=2\nc=3\nk=v\0\nd=4\n"), {5}},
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

// A broken line loses its own key only: the rest, junk around it or not, is read as it stands,
// only keys Kestrel knows are written back, and the notice says what broke, where the copy is
// and what went back to its default.
TEST(Settings, ACorruptFileIsWrittenAnewFromItsReadableLinesOfKnownKeys)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    const QByteArray corrupt = bytes("[General]\n"
                             "ServerPort=26399\n"
                             "kestrelapp.deviceID=DEVICE-1\n"
                             "kestrelapp.hasEverPaired=true\n"
                             "kestrelapp.pairedPeers=@ByteArray([{\"id\":\0\"x\"}])\n" // line 5
                             "[oops\n"                                                  // line 6
                             "junk key=1\n"
                             "McpToolServerPort=26398\n"
                             "[scenes]\n"
                             "workspace\\workspace.inspector.tab=files\n"
                             "leftover=2\n");
    ASSERT_EQ(corrupt.count('\0'), 1);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(corrupt);
    }
    test::LogCapture log;
    Settings settings(file);
    EXPECT_EQ(settings.integer(QStringLiteral("ServerPort")), 26399);
    EXPECT_EQ(settings.string(QStringLiteral("kestrelapp.deviceID")), QStringLiteral("DEVICE-1"));
    EXPECT_EQ(settings.integer(QStringLiteral("McpToolServerPort")), 26398) << "a broken group header moves nothing";
    EXPECT_EQ(settings.string(QStringLiteral("scenes/workspace/workspace.inspector.tab")), QStringLiteral("files"));
    EXPECT_FALSE(settings.contains(QStringLiteral("kestrelapp.pairedPeers")));

    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    for (const char *junk : {"junk", "leftover", "oops", "pairedPeers"})
        EXPECT_FALSE(text.contains(junk)) << junk << " in " << text.toStdString();
    EXPECT_TRUE(Settings::unreadableLines(text).isEmpty()) << text.toStdString();

    const QStringList copies = QDir(dir.path()).entryList({QStringLiteral("settings.ini.corrupt-*")}, QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    QFile kept(dir.filePath(copies.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), corrupt);

    ASSERT_FALSE(settings.notices().isEmpty());
    const Settings::Notice &notice = settings.notices().first();
    EXPECT_EQ(notice.kind, Settings::Notice::Kind::unreadableFile);
    for (const QString &part : {QStringLiteral("lines 5, 6"), dir.filePath(copies.first()),
                                QStringLiteral("the paired devices (kestrelapp.pairedPeers)")})
        EXPECT_TRUE(notice.text.contains(part)) << notice.text.toStdString() << "\nlacks " << part.toStdString();
    EXPECT_TRUE(notice.brief.contains(QStringLiteral("paired devices"))) << notice.brief.toStdString();
    EXPECT_EQ(log.messages(QStringLiteral("kestrel.core")).filter(QStringLiteral("lines 5, 6")).size(), 1);
    EXPECT_TRUE(log.messages(QStringLiteral("kestrel.core")).filter(QStringLiteral("junk")).isEmpty());
}

// Each corrupt text keeps a copy of its own, however soon after another it comes: two within a
// second never share a name, so the later never replaces the earlier.
TEST(Settings, EveryCorruptTextKeepsACopyOfItsOwn)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    const QList<QByteArray> texts = {"[General]\nServerPort=26399\nfirst broken line\n",
                                     "[General]\nServerPort=26398\nsecond broken line\n",
                                     "[General]\nServerPort=26397\nthird broken line\n"};
    for (const QByteArray &text : texts) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        ASSERT_TRUE(SettingsFile::recover(file).has_value());
    }
    QList<QByteArray> kept;
    for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("settings.ini.corrupt-*")}, QDir::Files)) {
        QFile copy(dir.filePath(name));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        kept.append(copy.readAll());
    }
    std::sort(kept.begin(), kept.end());
    QList<QByteArray> expected = texts;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    // The same text again finds its copy.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(texts.first());
    f.close();
    const auto again = SettingsFile::recover(file);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("settings.ini.corrupt-*")}, QDir::Files).size(), texts.size());
    QFile copy(again->copy);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), texts.first());
}

// A value continued with a trailing "\\" whose next line broke is lost with that line: written
// back without it, it would run on into the line after, a setting of its own.
TEST(Settings, AContinuedValueNeverRunsIntoTheLinesAfterItWhenWrittenAnew)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes("[General]\nCloudFolder=/sync\\\nbro\0ken\nServerPort=26399\n"));
    }
    Settings settings(file);
    EXPECT_EQ(settings.integer(QStringLiteral("ServerPort")), 26399);
    EXPECT_FALSE(settings.contains(QStringLiteral("CloudFolder")));
    ASSERT_FALSE(settings.notices().isEmpty());
    EXPECT_TRUE(settings.notices().first().text.contains(QStringLiteral("back to their defaults: CloudFolder")))
        << settings.notices().first().text.toStdString();
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(Settings::unreadableLines(written.readAll()).isEmpty());
}

TEST(Settings, AFileWithNothingReadableSaysEverySettingWasReset)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe\nPK\x03\x04"));
    }
    Settings settings(file);
    ASSERT_FALSE(settings.notices().isEmpty());
    EXPECT_TRUE(settings.notices().first().text.contains(QStringLiteral("every setting is back to its default")))
        << settings.notices().first().text.toStdString();
}

// A broken line of a known key says what was reset, whatever broke it; a broken line of paired
// devices names the devices it still shows, which must pair again.
TEST(Settings, ABrokenLineSaysWhatWasResetAndWhoMustPairAgain)
{
    const struct {
        const char *name;
        QByteArray line;
        QStringList says;     // in the windows' text
        QStringList briefSays; // in the tray's
        QStringList never;
    } cases[] = {
        {"a nul inside a value", bytes("StunServers=stun.example\0.com:3478"),
         {QStringLiteral("back to their defaults: StunServers.")}, {QStringLiteral("reset StunServers")}, {}},
        {"paired devices whose names still read",
         bytes("kestrelapp.pairedPeers=\"@ByteArray([{\\\"id\\\":\\\"A1\\\",\\\"name\\\":\\\"Ada's iPhone\\\",\\\"key\\\":\\\"x\0\\\"},"
               "{\\\"id\\\":\\\"B\\\",\\\"name\\\":\\\"Studio \\\\\\\"2\\\\\\\"\\\"}])\""),
         {QStringLiteral("the paired devices (kestrelapp.pairedPeers)."),
          QStringLiteral("Ada's iPhone and Studio \"2\" must pair again.")},
         {QStringLiteral("Pair again: Ada's iPhone, Studio \"2\"")}, {}},
        {"a name that is itself damaged is left out",
         bytes("kestrelapp.pairedPeers=@ByteArray([{\"name\":\"Ph\0one\"},{\"name\":\"Mac\xff\"},{\"name\":\"Studio\"}])"),
         {QStringLiteral("Studio must pair again.")}, {QStringLiteral("Pair again: Studio")},
         {QStringLiteral("Ph"), QStringLiteral("Mac")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("settings.ini"));
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("[General]\nServerPort=26399\n" + c.line + "\n");
        }
        Settings settings(file);
        ASSERT_FALSE(settings.notices().isEmpty());
        const Settings::Notice &notice = settings.notices().first();
        for (const QString &part : c.says)
            EXPECT_TRUE(notice.text.contains(part)) << notice.text.toStdString() << "\nlacks " << part.toStdString();
        for (const QString &part : c.briefSays)
            EXPECT_TRUE(notice.brief.contains(part)) << notice.brief.toStdString() << "\nlacks " << part.toStdString();
        for (const QString &part : c.never) {
            EXPECT_FALSE(notice.text.contains(part)) << notice.text.toStdString();
            EXPECT_FALSE(notice.brief.contains(part)) << notice.brief.toStdString();
        }
        EXPECT_EQ(settings.integer(QStringLiteral("ServerPort")), 26399);
    }
}

// The names of paired devices as QSettings itself wrote them, read back from the broken line
// whatever they hold: letters beyond ASCII (escaped byte by byte), quotes, commas, backslashes,
// a hex digit right after an escaped byte, control characters.
TEST(Settings, ABrokenPairedDevicesLineShowsEachNameAsItWasWritten)
{
    const QString names[] = {
        u"Ada\u2019s iPhone"_s, u"Zo\u00eb's Mac"_s, u"\u65e5\u672c\u306eiPad"_s, u"\U0001F4F1 Phone"_s,
        u"Studio \"2\""_s,     u"Mac, mini"_s,       u"C:\\dev\\box"_s,             u"a;b=c #d"_s,
        u"Ren\u00e94"_s,        u"caf\u00e9 9 f"_s,   u"tab\there"_s,                u"  blanks  "_s,
        u"@at"_s,               u"back\\\"slash"_s,
    };
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        QTemporaryDir dir;
        const QString file = dir.filePath(u"settings.ini"_s);
        {
            QSettings written(file, QSettings::IniFormat);
            written.setValue(u"ServerPort"_s, 26399);
            written.setValue(u"kestrelapp.pairedPeers"_s,
                             QJsonDocument(QJsonArray{QJsonObject{{u"id"_s, u"A1"_s}, {u"name"_s, name}, {u"key"_s, u"k"_s}},
                                                      QJsonObject{{u"id"_s, u"B2"_s}, {u"name"_s, u"Studio"_s}}})
                                 .toJson(QJsonDocument::Compact));
        }
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray text = f.readAll();
        // The key's value broken by a NUL, as a torn write leaves it.
        const qsizetype key = text.indexOf("\\\"key\\\":\\\"k");
        ASSERT_GT(key, 0) << text.toStdString();
        text.insert(key + 11, '\0');
        QStringList unpaired;
        SettingsFile::readablePart(text, nullptr, nullptr, &unpaired);
        EXPECT_EQ(unpaired, (QStringList{name, u"Studio"_s})) << text.toStdString();
    }
}

// Every value the file holds is checked against what its key takes, the reader going by what
// the notice says; a value of the kinds Kestrel writes for itself is never shown.
TEST(Settings, AValueItsKeyDoesNotTakeIsNamedWithWhyAndWhatIsUsed)
{
    QTemporaryDir dir;
    QString file;
    const struct Case {
        const char *line;
        std::vector<const char *> said; // empty: the value passes
    } cases[] = {
        {"ServerPort=abc", {"ServerPort=abc", "is not a port number from 0 to 65535", "goes by 8766"}},
        {"ServerPort=70000", {"ServerPort=70000", "goes by 8766"}},
        {"ServerPort=26300", {}},
        {"McpToolServerPort=0", {"McpToolServerPort=0", "from 1 to 65535", "goes by 8767"}},
        {"RequestMemoryBudgetMiB=4", {"is not a whole number from 16 to 1048576", "goes by 256"}},
        {"OpenCodeBinary=/etc/passwd", {"OpenCodeBinary=/etc/passwd", "is not an executable file"}},
        {"OpenCodeBinary=/nowhere/opencode", {"names no file"}},
        {"OpenCodeBinary=opencode", {"is not an absolute path"}},
        {"OpenCodeBinary=/bin/sh", {}},
        {"AskOwnerBeforeApproval=yes", {"AskOwnerBeforeApproval=yes", "is neither true nor false", "goes by true"}},
        {"AskOwnerBeforeApproval=false", {}},
        {"StunServers=stun.example:19302,nonsense", {"(\"nonsense\")"}},
        {"StunServers=", {}},
        // An escaped NUL reads as one: a host no one can see is no host.
        {"StunServers=stun.example.com\\0:3478", {"StunServers=stun.example.com", "holds a control character",
                                                  "goes by the entries that are host:port"}},
        {"OpenCodeBinary=\"/bin/sh\\0x\"", {"OpenCodeBinary=/bin/sh", "holds a control character"}},
        {"CloudFolder=sync/kestrel", {"is not an absolute path"}},
        {"CloudFolder=~/sync/kestrel", {}},
        {"CloudAccountStatus=signedIn", {"is not one of available, noAccount"}},
        {"PunchCandidateAddresses=10.0.0.2,fe80::1", {"(\"fe80::1\")"}},
        {"kestrelapp.pairedPeers=[]", {"kestrelapp.pairedPeers in ", "not in the form Kestrel writes", "no paired devices"}},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A file of its own each: the store keeps what it read of a path whose size and time
        // did not change.
        file = dir.filePath(QStringLiteral("settings-%1.ini").arg(++round));
        {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QByteArray("[General]\n") + c.line + '\n');
        }
        test::LogCapture log;
        Settings settings(file);
        QStringList texts;
        for (const Settings::Notice &notice : settings.notices())
            texts.append(notice.text);
        if (c.said.empty()) {
            EXPECT_TRUE(texts.isEmpty()) << texts.join(u'\n').toStdString();
            continue;
        }
        ASSERT_EQ(texts.size(), 1) << texts.join(u'\n').toStdString();
        EXPECT_EQ(settings.notices().first().kind, Settings::Notice::Kind::badValue);
        for (const char *part : c.said)
            EXPECT_TRUE(texts.first().contains(QString::fromUtf8(part))) << texts.first().toStdString() << "\nlacks " << part;
        EXPECT_TRUE(texts.first().contains(file));
        EXPECT_EQ(log.messages(QStringLiteral("kestrel.core")).filter(texts.first()).size(), 1) << "logged once";
    }

    // What the readers take is what the notices said.
    const auto reading = [&](const QByteArray &line) {
        file = dir.filePath(QStringLiteral("settings-%1.ini").arg(++round));
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[General]\n" + line + '\n');
        f.close();
        return std::make_unique<Settings>(file);
    };
    EXPECT_EQ(SettingsSchema::checkedInteger(*reading("ServerPort=abc"), "ServerPort"_L1), std::nullopt);
    EXPECT_EQ(SettingsSchema::checkedInteger(*reading("ServerPort= 26300"), "ServerPort"_L1), 26300);
    EXPECT_EQ(SettingsSchema::checkedString(*reading("CloudFolder=sync"), "CloudFolder"_L1), std::nullopt);
    // Typed with commas, a list reads back as the text typed.
    EXPECT_EQ(reading("StunServers=a.example:1,b.example:2")->string(QStringLiteral("StunServers")),
              QStringLiteral("a.example:1,b.example:2"));
}

// A known key under a group where Kestrel does not read it (a line appended after the last
// group, say) is named with where it goes; a key nobody knows is named as such.
TEST(Settings, AKnownKeyUnderAnotherGroupIsNamedWithWhereItGoes)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[General]\nServerPort=26300\nworkspace.inspector.shown=false\nAskOwnerBeforeAproval=false\n"
                "[scenes]\nworkspace\\workspace.selection=chats\nAskOwnerBeforeApproval=false\n");
    }
    Settings settings(file);
    QStringList texts;
    for (const Settings::Notice &notice : settings.notices())
        texts.append(notice.text);
    EXPECT_EQ(texts, (QStringList{
                         QStringLiteral("AskOwnerBeforeAproval in ") + file +
                             QStringLiteral(" is not a setting Kestrel knows; it is ignored"),
                         QStringLiteral("AskOwnerBeforeApproval is under [scenes] in ") + file +
                             QStringLiteral(", where Kestrel does not read it; move it under [General]"),
                         QStringLiteral("workspace.inspector.shown is under [General] in ") + file +
                             QStringLiteral(", where Kestrel does not read it; move it under [scenes] as "
                                            "workspace\\workspace.inspector.shown"),
                     }))
        << texts.join(u'\n').toStdString();
}

// A person mends the file while Kestrel runs: the notice goes, and the change of a key read only
// at start says that it waits for a restart.
TEST(Settings, AMendedValueLosesItsNoticeAndAKeyReadAtStartSaysItWaitsForARestart)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("settings.ini"));
    const auto write = [&](const QByteArray &text) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    write("[General]\nServerPort=abc\nAskOwnerBeforeApproval=true\n");
    Settings settings(file);
    ASSERT_EQ(settings.notices().size(), 1);
    QSignalSpy noticed(&settings, &Settings::noticesChanged);
    QSignalSpy edited(&settings, &Settings::changedInFile);

    test::LogCapture log;
    write("[General]\nServerPort=26301\nAskOwnerBeforeApproval=false\n");
    settings.reload();
    EXPECT_TRUE(settings.notices().isEmpty());
    EXPECT_EQ(noticed.count(), 1);
    EXPECT_EQ(edited.count(), 2);
    const QStringList lines = log.messages(QStringLiteral("kestrel.core"));
    EXPECT_EQ(lines.filter(QStringLiteral("setting ServerPort changed")).filter(QStringLiteral("after a restart")).size(), 1)
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("setting AskOwnerBeforeApproval changed")).size(), 1);
    EXPECT_TRUE(lines.filter(QStringLiteral("AskOwnerBeforeApproval changed")).filter(QStringLiteral("restart")).isEmpty());

    // The same reading again says nothing new.
    settings.reload();
    EXPECT_EQ(noticed.count(), 1);

    // A key Kestrel does not know, edited in: no setting changed, and the notice says what it is.
    write("[General]\nServerPort=26301\nAskOwnerBeforeApproval=false\nBogusKey=1\n");
    settings.reload();
    const QStringList later = log.messages(QStringLiteral("kestrel.core"));
    EXPECT_TRUE(later.filter(QStringLiteral("BogusKey changed")).isEmpty()) << later.join(u'\n').toStdString();
    EXPECT_EQ(later.filter(QStringLiteral("BogusKey in ")).filter(QStringLiteral("is not a setting Kestrel knows")).size(), 1);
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
    const auto announced = [&] {
        QStringList keys;
        for (const QList<QVariant> &signal : std::as_const(changed))
            keys.append(signal.first().toString());
        return keys;
    };
    edit("[General]\nAskOwnerBeforeApproval=false\nkept=same\n");
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(settings.boolean(QStringLiteral("AskOwnerBeforeApproval")), false);

    // A second edit is followed too: the watch outlived the rename. Its announcement comes after
    // every reading of the first edit, so by then an unchanged key would have been announced.
    edit("[General]\nAskOwnerBeforeApproval=false\nkept=same\nOpenCodeBinary=/opt/opencode\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return announced().contains(QStringLiteral("OpenCodeBinary")); }, 5000));
    EXPECT_EQ(announced(), (QStringList{QStringLiteral("AskOwnerBeforeApproval"), QStringLiteral("OpenCodeBinary")}));
    EXPECT_EQ(settings.string(QStringLiteral("OpenCodeBinary")), QStringLiteral("/opt/opencode"));
    EXPECT_EQ(settings.boolean(QStringLiteral("AskOwnerBeforeApproval")), false);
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
