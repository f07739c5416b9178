/*
 * Checks how opencode.json is found, read, serialized and written, mostly against real files in
 * temporary folders. Tests that touch the disk each make their own QTemporaryDir, set up files
 * with put, call OpenCodeConfigFile and compare the bytes left behind, so no state passes between
 * tests. The serializer tests pin the text form, and the write tests then rely on that form plus a
 * final newline. The failure tests share one rule: a refused write leaves what stood at the path
 * in place.
 */
#include "kit/config/opencodeconfigfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrel {
namespace {

using OpenCodeConfigFile::FileError;

// Gives empty bytes both for an empty file and for one that can't be opened, so only a comparison
// with non-empty bytes also proves that the file is there.
QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Makes missing parent folders and replaces any earlier content. The ASSERT macros return from
// this helper alone: a failed put marks the test as failed, but the calling test runs on.
void put(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    // QFile buffers what it writes, so the file is closed before the code under test opens the
    // same path.
    file.close();
    // An empty set means the new file keeps the mode the system gave it; it can't be used to ask
    // for a file with no permissions.
    if (permissions) {
        ASSERT_TRUE(file.setPermissions(permissions));
    }
}

// Owner, group and others; QFileInfo adds the bits of the current user on top.
constexpr QFileDevice::Permissions permissionBits = QFileDevice::Permissions::fromInt(0x7077);

// Text that doesn't parse, or that holds an array, gives an empty object without any failure, so a
// typo in a test's JSON shows up only in a later comparison. QJsonObject sorts its keys, so the
// order in the literal is lost.
QJsonObject object(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

// The folder from the variable is used as it stands: a relative path stays relative, "~" isn't
// expanded, and a slash at the end isn't doubled. The environment and home are passed in, so the
// settings of the machine running the test play no part.
TEST(OpenCodeConfigFile, FindsTheGlobalFile)
{
    struct Case {
        const char *xdg; // nullptr: unset
        const char *expected;
    };
    const Case cases[] = {
        {"/x/cfg", "/x/cfg/opencode/opencode.json"},
        {"/x/cfg/", "/x/cfg/opencode/opencode.json"},
        {"rel/cfg", "rel/cfg/opencode/opencode.json"},
        {"~/cfg", "~/cfg/opencode/opencode.json"},
        {"", "/home/u/.config/opencode/opencode.json"},
        {nullptr, "/home/u/.config/opencode/opencode.json"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        QProcessEnvironment env;
        // Leaving the insert out keeps the variable absent, which is another state than the row
        // with "", where it is present but empty. Both must fall back to .config under the home
        // folder.
        if (c.xdg)
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromUtf8(c.xdg));
        EXPECT_EQ(OpenCodeConfigFile::path(env, QStringLiteral("/home/u")), QString::fromUtf8(c.expected));
    }
}

// The first check runs with opencode.json alone in the folder, which shows that the file isn't
// reported as its own sibling. The second expects the full path, not the bare file name.
TEST(OpenCodeConfigFile, ReportsAJsoncSiblingOnlyWhenOneExists)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("opencode.json"));
    put(file, "{}");
    EXPECT_TRUE(OpenCodeConfigFile::jsoncSiblings(file).isEmpty());
    put(dir.filePath(QStringLiteral("opencode.jsonc")), "{}");
    EXPECT_EQ(OpenCodeConfigFile::jsoncSiblings(file), QStringList{dir.filePath(QStringLiteral("opencode.jsonc"))});
}

// Each row goes through read from disk and parse from memory, and both must agree. An array is
// valid JSON and gets its own kind, while a bare number or string counts as invalidJSON, not as
// notAnObject.
TEST(OpenCodeConfigFile, ReadsOnlyStrictJsonObjects)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        std::optional<FileError::Kind> error;
    };
    const Case cases[] = {
        {"object", R"({"model": "a/b", "mcp": {}})", std::nullopt},
        {"array", "[]", FileError::Kind::notAnObject},
        {"line comment", "// mine\n{}", FileError::Kind::invalidJSON},
        {"trailing comma", R"({"a": 1,})", FileError::Kind::invalidJSON},
        {"empty file", "", FileError::Kind::invalidJSON},
        {"bare number", "42", FileError::Kind::invalidJSON},
        {"bare string", "\"x\"", FileError::Kind::invalidJSON},
        {"garbage after", "{} {}", FileError::Kind::invalidJSON},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name doubles as its file name, so the rows can share one folder without
        // overwriting each other.
        const QString path = dir.filePath(QString::fromUtf8(c.name));
        put(path, c.bytes);
        const auto read = OpenCodeConfigFile::read(path);
        const auto parsed = OpenCodeConfigFile::parse(c.bytes);
        // These two must be ASSERTs: the lines below take the error or the value out of the
        // result, and which one it holds depends on this check.
        ASSERT_EQ(read.ok(), !c.error.has_value());
        ASSERT_EQ(parsed.ok(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(read.error().kind, *c.error);
            EXPECT_EQ(read.error(), parsed.error());
        } else {
            EXPECT_EQ(*read, QJsonDocument::fromJson(c.bytes).object());
        }
    }
}

TEST(OpenCodeConfigFile, ErrorTextsNameOpencodeJson)
{
    const auto invalid = OpenCodeConfigFile::parse("{\n  \"a\": 1,\n}");
    ASSERT_FALSE(invalid.ok());
    const QString text = invalid.error().message();
    // Only the two ends of the message are fixed here. The part between the parentheses is the
    // parser's detail, which is checked on its own for the line number.
    EXPECT_TRUE(text.startsWith(QStringLiteral("opencode.json isn't plain JSON (")));
    EXPECT_TRUE(text.endsWith(
        QStringLiteral("). Fix it by hand, or move comments to opencode.jsonc, before the Mac can update it.")));
    // The detail says where, so the file can be fixed by hand.
    EXPECT_TRUE(invalid.error().detail.contains(QStringLiteral("line 3")));

    const auto array = OpenCodeConfigFile::parse("[1]");
    ASSERT_FALSE(array.ok());
    EXPECT_EQ(array.error().message(), QStringLiteral("opencode.json doesn't hold a JSON object."));
    EXPECT_EQ(array.error().toError().message, array.error().message());
}

// A missing file reads as an empty object and not as an error, so a first write can start from it.
// Here the folder is missing as well.
TEST(OpenCodeConfigFile, OnlyAMissingFileReadsAsEmpty)
{
    QTemporaryDir dir;
    const auto missing = OpenCodeConfigFile::read(dir.filePath(QStringLiteral("nope/opencode.json")));
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->isEmpty());

    const QString dangling = dir.filePath(QStringLiteral("dangling.json"));
    // QFile::link takes the target first and the new link second. The link exists but leads
    // nowhere, and that must count as a missing file too.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere.json")), dangling));
    const auto linked = OpenCodeConfigFile::read(dangling);
    ASSERT_TRUE(linked.ok());
    EXPECT_TRUE(linked->isEmpty());

    // Something that is there but gives no bytes is not the first state: an empty object
    // here would let the next write replace it.
    const auto folder = OpenCodeConfigFile::read(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind, FileError::Kind::unreadable);
    EXPECT_EQ(folder.error().message(), QStringLiteral("opencode.json can't be read (it is a folder)."));
}

TEST(OpenCodeConfigFile, RefusesAHugeFileInsteadOfReadingIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("opencode.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Resizing sets the length without building that many bytes in memory. The size is one byte
    // past the limit.
    ASSERT_TRUE(file.resize(OpenCodeConfigFile::maxFileBytes + 1));
    file.close();
    const auto read = OpenCodeConfigFile::read(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, FileError::Kind::invalidJSON);
}

TEST(OpenCodeConfigFile, SerializesInTheFileForm)
{
    const QJsonObject config = object(R"({
        "provider": {"z": {"options": {"baseURL": "http://h:1/v1"}}, "a": {"name": "Ünïcode ✓"}},
        "list": [1, 2.5, true, null, [], {}, "q\"uote\\back\nline\u0001"],
        "empty": {}
    })");
    const auto text = OpenCodeConfigFile::serialize(config);
    ASSERT_TRUE(text.ok());
    // A hex escape in C++ takes in every hex digit after it, so the literal is cut after \xaf:
    // otherwise the "c" of "code" would become part of the escape. The text has no newline at its
    // end, unlike the files that write leaves.
    const QByteArray expected = "{\n"
                                "  \"empty\" : {},\n"
                                "  \"list\" : [\n"
                                "    1,\n"
                                "    2.5,\n"
                                "    true,\n"
                                "    null,\n"
                                "    [],\n"
                                "    {},\n"
                                "    \"q\\\"uote\\\\back\\nline\\u0001\"\n"
                                "  ],\n"
                                "  \"provider\" : {\n"
                                "    \"a\" : {\n"
                                "      \"name\" : \"\xc3\x9c" "n\xc3\xaf" "code \xe2\x9c\x93\"\n"
                                "    },\n"
                                "    \"z\" : {\n"
                                "      \"options\" : {\n"
                                "        \"baseURL\" : \"http://h:1/v1\"\n"
                                "      }\n"
                                "    }\n"
                                "  }\n"
                                "}";
    EXPECT_EQ(*text, expected);
    // What the file says is what a read gives back.
    EXPECT_EQ(*OpenCodeConfigFile::parse(*text), config);
}

// A piece is a path of keys, a finished text and the depth that text was written at. It replaces
// the whole value at its path, so "old" disappears, and a path the object doesn't have is dropped,
// not added. Lines after the first are indented for the new place: the value of a.b sits at depth
// 2, so a text from depth 0 gains four spaces ("new" moves from 2 to 6), while the one for a.c,
// written at depth 1, gains two ("deep" moves from 4 to 6). The \n inside "x\ny" is an escape, not
// a line break, and stays untouched.
TEST(OpenCodeConfigFile, PutsPrebuiltTextsInPlaceAtTheirDepth)
{
    const QJsonObject config = object(R"({"a": {"b": {"old": true}, "c": 1}, "d": [1]})");
    const QList<OpenCodeConfigFile::Prebuilt> pieces{
        {{QStringLiteral("a"), QStringLiteral("b")}, "{\n  \"stale\" : 0\n}"},
        {{QStringLiteral("a"), QStringLiteral("b")}, "{\n  \"new\" : [\n    \"x\\ny\"\n  ]\n}"}, // the later wins
        {{QStringLiteral("d")}, "[]"},
        {{QStringLiteral("nowhere")}, "1"},
        {{QStringLiteral("a"), QStringLiteral("c")}, "{\n    \"deep\" : 2\n  }", 1}, // written one level down
    };
    const auto text = OpenCodeConfigFile::serialize(config, pieces);
    ASSERT_TRUE(text.ok());
    const QByteArray expected = "{\n"
                                "  \"a\" : {\n"
                                "    \"b\" : {\n"
                                "      \"new\" : [\n"
                                "        \"x\\ny\"\n"
                                "      ]\n"
                                "    },\n"
                                "    \"c\" : {\n"
                                "      \"deep\" : 2\n"
                                "    }\n"
                                "  },\n"
                                "  \"d\" : []\n"
                                "}";
    EXPECT_EQ(*text, expected);
}

// Text built call by call must match what serialize makes of the same object, byte for byte. The
// members are given in sorted order because serialize writes them that way.
TEST(OpenCodeConfigFile, WritesAnObjectMemberByMemberAsItWritesItWhole)
{
    const QJsonObject inner = object(R"({"list": [1.5, "\u00e9/\"", {}], "none": null, "empty": {}})");
    const QJsonObject whole{{QStringLiteral("a"), QJsonObject{}},
                            {QStringLiteral("b\u00e9"), inner},
                            {QStringLiteral("c"), QJsonObject{{QStringLiteral("n"), QJsonValue(qint64(-7))}, {QStringLiteral("t"), true}}}};
    // The value of "x" belongs at depth 1. A text started at depth 0 therefore has to be moved one
    // level in, and one started at depth 1 not at all; both must end up the same.
    for (const int depth : {0, 1}) {
        SCOPED_TRACE(depth);
        OpenCodeConfigFile::TextWriter writer(depth);
        writer.openObject();
        writer.member(QLatin1StringView("a"));
        writer.openObject();
        writer.closeObject();
        writer.member(QStringLiteral("b\u00e9"));
        EXPECT_TRUE(writer.value(inner));
        writer.member(QLatin1StringView("c"));
        writer.openObject();
        writer.member(QLatin1StringView("n"));
        writer.integer(-7);
        writer.member(QStringLiteral("t"));
        writer.boolean(true);
        writer.closeObject();
        writer.closeObject();
        // Placed at its depth inside an object, the text reads as the object written whole.
        const QList<OpenCodeConfigFile::Prebuilt> pieces{{{QStringLiteral("x")}, writer.take(), depth}};
        // The empty object only holds the place: without the key "x" in the holder, the piece
        // would have no value to replace and would be dropped.
        const QJsonObject holder{{QStringLiteral("x"), QJsonObject{}}};
        EXPECT_EQ(OpenCodeConfigFile::serialize(holder, pieces).valueOr({}),
                  OpenCodeConfigFile::serialize(QJsonObject{{QStringLiteral("x"), whole}}).valueOr({}));
    }
    OpenCodeConfigFile::TextWriter writer;
    // A number JSON can't hold is reported through the return value, even when it sits inside an
    // array, so a caller has to check what value returns.
    EXPECT_FALSE(writer.value(QJsonArray{std::numeric_limits<double>::infinity()}));
}

TEST(OpenCodeConfigFile, KeepsLargeIntegersAndSurrogatePairsExact)
{
    // 9007199254740993 is 2^53 + 1, the first whole number a double can't hold; on a way through
    // double it would come out as 9007199254740992. The emoji is two UTF-16 units in the QString
    // and must become one character of four bytes in UTF-8.
    const QJsonObject config{{QStringLiteral("big"), QJsonValue(qint64(9007199254740993))},
                             {QStringLiteral("emoji"), QStringLiteral("a\U0001F600b")}};
    const auto text = OpenCodeConfigFile::serialize(config);
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text->contains("9007199254740993"));
    EXPECT_TRUE(text->contains("a\xf0\x9f\x98\x80" "b"));
}

TEST(OpenCodeConfigFile, WritesBackLoneSurrogatesAsTheEscapesTheyWereReadFrom)
{
    struct Case {
        const char *file;
        const char *written; // the string as it stands in the serialized text
    };
    const Case cases[] = {
        {R"({"a": "\ude00"})", R"("\ude00")"},
        {R"({"a": "x\ud83dy"})", R"("x\ud83dy")"},
        {R"({"a": "\ud83d"})", R"("\ud83d")"},
        {R"({"a": "\ude00\ud83d"})", R"("\ude00\ud83d")"},
        {R"({"a": "\ud83d\ude00"})", "\"\xf0\x9f\x98\x80\""}, // a pair stays one character in UTF-8
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const auto read = OpenCodeConfigFile::parse(QByteArray(c.file));
        ASSERT_TRUE(read.ok());
        const auto text = OpenCodeConfigFile::serialize(*read);
        ASSERT_TRUE(text.ok());
        EXPECT_TRUE(text->contains(c.written)) << text->constData();
        const auto again = OpenCodeConfigFile::parse(*text);
        ASSERT_TRUE(again.ok());
        // Comparing the parsed objects shows that a second read gets the same string, not just
        // that the escape looks right in the text.
        EXPECT_EQ(*again, *read);
    }
}

TEST(OpenCodeConfigFile, RefusesANumberJsonCannotHoldBeforeTouchingTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("opencode.json"));
    put(path, "{\"keep\": 1}\n");
    // JSON text can't spell infinity, so the value has to be put in from C++.
    const QJsonObject config{{QStringLiteral("bad"), std::numeric_limits<double>::infinity()}};
    EXPECT_FALSE(OpenCodeConfigFile::serialize(config).ok());
    EXPECT_FALSE(OpenCodeConfigFile::write(config, path).ok());
    EXPECT_EQ(contents(path), QByteArray("{\"keep\": 1}\n"));
    // The number is refused before anything happens on disk, so there is no backup of a write that
    // never took place.
    EXPECT_FALSE(QFileInfo::exists(path + OpenCodeConfigFile::backupSuffix));
}

TEST(OpenCodeConfigFile, WritesANewFileInMissingFoldersOwnerOnly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("project/.opencode/opencode.json"));
    const auto written = OpenCodeConfigFile::write(object(R"({"b": 1, "a": "x/y"})"), path);
    ASSERT_TRUE(written.ok()) << written.error().message.toStdString();
    // The result holds the backup's path, and it is empty here because there was no earlier file
    // to copy.
    EXPECT_FALSE(written->has_value());
    EXPECT_EQ(contents(path), QByteArray("{\n  \"a\" : \"x/y\",\n  \"b\" : 1\n}\n"));
    // Once the mask has removed the current user's bits, just 0600 is left. The file can hold API
    // keys, so a new one isn't opened to the group or others.
    EXPECT_EQ(QFileInfo(path).permissions() & permissionBits, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_FALSE(QFileInfo::exists(path + OpenCodeConfigFile::backupSuffix));
}

TEST(OpenCodeConfigFile, KeepsOneBackupOfTheContentBeforeTheLatestWrite)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("opencode.json"));
    // The suffix is spelled out here instead of taken from backupSuffix, so a change to the
    // constant fails this test.
    const QString backup = path + QStringLiteral(".bak-kestrel");
    // The comment makes this invalid as strict JSON. A write still goes ahead, and the backup has
    // to keep these bytes exactly, since they can't be rebuilt from a parsed object.
    put(path, "{\"first\": true} // hand written\n");

    const auto one = OpenCodeConfigFile::write(object(R"({"second": 1})"), path);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->value_or(QString()), backup);
    EXPECT_EQ(contents(backup), QByteArray("{\"first\": true} // hand written\n"));

    const auto two = OpenCodeConfigFile::write(object(R"({"third": 1})"), path);
    ASSERT_TRUE(two.ok());
    // The second write replaces the backup, so the hand-written first content is now gone: the
    // backup goes back one write and no further.
    EXPECT_EQ(contents(backup), QByteArray("{\n  \"second\" : 1\n}\n"));
    EXPECT_EQ(contents(path), QByteArray("{\n  \"third\" : 1\n}\n"));
    // The file and its one backup are the only visible files; backups don't pile up with each
    // write.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

// OpenCode tries a permission table's rules in the file's order, the last that matches winning:
// a rewrite that sorted them would let "git push" through where the file denies it. Only the
// permission tables keep their order; a catch-all new to one goes first and a new rule last.
TEST(OpenCodeConfigFile, ARewriteKeepsThePermissionTablesInTheFilesOrder)
{
    // The new object can't carry an order, because QJsonObject sorts its keys, so the order has to
    // come from the file being replaced. In the first row sorting would put "git push*" before
    // "git*", as a space sorts before "*"; the wider "allow" would then match last and win over
    // the "deny". A new "*" goes first for the same reason: placed last, it would override "rm *".
    const struct {
        const char *name;
        QByteArray before;
        const char *object;
        QByteArray after;
    } cases[] = {
        {"a narrower rule after a wider one",
         R"({"permission":{"bash":{"git*":"allow","git push*":"deny"}},"model":"p/m"})",
         R"({"permission":{"bash":{"git*":"allow","git push*":"deny","ls *":"allow"}},"model":"p/m"})",
         "{\n  \"model\" : \"p/m\",\n  \"permission\" : {\n    \"bash\" : {\n      \"git*\" : \"allow\",\n"
         "      \"git push*\" : \"deny\",\n      \"ls *\" : \"allow\"\n    }\n  }\n}\n"},
        {"a new catch-all first, new rules last", R"({"permission":{"bash":{"rm *":"deny"}}})",
         R"({"permission":{"bash":{"rm *":"deny","*":"ask","echo *":"allow"}}})",
         "{\n  \"permission\" : {\n    \"bash\" : {\n      \"*\" : \"ask\",\n      \"rm *\" : \"deny\",\n"
         "      \"echo *\" : \"allow\"\n    }\n  }\n}\n"},
        {"the section's own order", R"({"permission":{"bash":{"ls":"allow"},"*":"deny"}})",
         R"({"permission":{"bash":{"ls":"allow"},"*":"deny","edit":"ask"}})",
         "{\n  \"permission\" : {\n    \"bash\" : {\n      \"ls\" : \"allow\"\n    },\n    \"*\" : \"deny\",\n"
         "    \"edit\" : \"ask\"\n  }\n}\n"},
        {"an agent's table, its other keys sorted",
         R"({"agent":{"build":{"permission":{"bash":{"npm*":"allow","npm publish*":"deny"}},"model":"x"}}})",
         R"({"agent":{"build":{"permission":{"bash":{"npm*":"allow","npm publish*":"deny"}},"model":"x"}}})",
         "{\n  \"agent\" : {\n    \"build\" : {\n      \"model\" : \"x\",\n      \"permission\" : {\n"
         "        \"bash\" : {\n          \"npm*\" : \"allow\",\n          \"npm publish*\" : \"deny\"\n"
         "        }\n      }\n    }\n  }\n}\n"},
        {"keys the file escaped", R"({"permission":{"edit":{"z/**":"allow","\u0061/**":"deny","\"q\"":"ask"}}})",
         R"({"permission":{"edit":{"z/**":"allow","a/**":"deny","\"q\"":"ask"}}})",
         "{\n  \"permission\" : {\n    \"edit\" : {\n      \"z/**\" : \"allow\",\n      \"a/**\" : \"deny\",\n"
         "      \"\\\"q\\\"\" : \"ask\"\n    }\n  }\n}\n"},
        {"a removed rule leaves the others in place", R"({"permission":{"bash":{"b":"deny","a":"allow","c":"ask"}}})",
         R"({"permission":{"bash":{"b":"deny","c":"ask"}}})",
         "{\n  \"permission\" : {\n    \"bash\" : {\n      \"b\" : \"deny\",\n      \"c\" : \"ask\"\n    }\n  }\n}\n"},
        {"a file that starts with a byte order mark", "\xEF\xBB\xBF{\"permission\":{\"bash\":{\"b\":\"deny\",\"a\":\"allow\"}}}",
         R"({"permission":{"bash":{"b":"deny","a":"allow"}}})",
         "{\n  \"permission\" : {\n    \"bash\" : {\n      \"b\" : \"deny\",\n      \"a\" : \"allow\"\n    }\n  }\n}\n"},
        {"a raw tab in a string, which the file's parser takes",
         "{\"permission\":{\"bash\":{\"*\":\"ask\",\"git*\":\"allow\",\"git push*\":\"deny\"}},\"x\":\"a\tb\"}",
         R"({"permission":{"bash":{"*":"ask","git*":"allow","git push*":"deny"}},"x":"a\tb"})",
         "{\n  \"permission\" : {\n    \"bash\" : {\n      \"*\" : \"ask\",\n      \"git*\" : \"allow\",\n"
         "      \"git push*\" : \"deny\"\n    }\n  },\n  \"x\" : \"a\\tb\"\n}\n"},
        {"escapes and numbers only the file's parser takes",
         R"({"permission":{"bash":{"\xz*":"allow","\xa*":"deny"}},"n":[1.,.5,1.e2]})",
         R"({"permission":{"bash":{"xz*":"allow","xa*":"deny"}},"n":[1,0.5,100]})",
         "{\n  \"n\" : [\n    1,\n    0.5,\n    100\n  ],\n  \"permission\" : {\n    \"bash\" : {\n      \"xz*\" : \"allow\",\n"
         "      \"xa*\" : \"deny\"\n    }\n  }\n}\n"},
        {"a file that is no JSON gives no order", "{\"permission\":{\"bash\":{\"b\":\"deny\",\"a\":\"allow\"}} // x",
         R"({"permission":{"bash":{"b":"deny","a":"allow"}}})",
         "{\n  \"permission\" : {\n    \"bash\" : {\n      \"a\" : \"allow\",\n      \"b\" : \"deny\"\n    }\n  }\n}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The order is taken from the file found at the path, so each row starts in a folder of
        // its own.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("opencode.json"));
        put(path, c.before);
        // The old file's order must be found wherever the file's parser accepts the text,
        // including a byte order mark, raw tabs, odd escapes and numbers such as "1.". Only when
        // the old file is no JSON at all, as in the last row, do the rules come out sorted.
        ASSERT_TRUE(OpenCodeConfigFile::write(object(c.object), path).ok());
        EXPECT_EQ(contents(path), c.after);
    }
}

// Rules OpenCode tries in order are never written in another: a file whose order cannot be
// read is left as it is.
TEST(OpenCodeConfigFile, ARewriteThatCannotKeepThePermissionOrderChangesNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("opencode.json"));
    // 600 nested arrays are within what read accepts, as the ASSERT below shows, but too deep for
    // the permission order to be read.
    const QByteArray deep = QByteArray(600, '[') + QByteArray(600, ']');
    const QByteArray before = R"({"permission":{"bash":{"git*":"allow","git push*":"deny"}},"deep":)" + deep + "}";
    put(path, before);
    ASSERT_TRUE(OpenCodeConfigFile::read(path).ok()) << "the file's parser takes it";
    // The write is refused although the new object has just one rule left and no longer holds
    // "deep": what counts is the file already there. This differs from a file that is no JSON,
    // which is replaced with sorted rules.
    const auto written = OpenCodeConfigFile::write(object(R"({"permission":{"bash":{"git*":"allow"}}})"), path);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, OpenCodeConfigFile::unreadableOrderText(path));
    EXPECT_EQ(contents(path), before);
    EXPECT_FALSE(QFileInfo::exists(path + OpenCodeConfigFile::backupSuffix));
}

TEST(OpenCodeConfigFile, KeepsThePermissionBitsOfAnExistingFile)
{
    struct Case {
        const char *name;
        QFileDevice::Permissions permissions;
    };
    // The second row, 0640, is the telling one: a write that gave every file the 0600 of a new
    // file would pass the first row and fail here.
    const Case cases[] = {
        {"owner only", QFileDevice::ReadOwner | QFileDevice::WriteOwner},
        {"group readable", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("opencode.json"));
        put(path, "{\"apiKey\": \"secret\"}", c.permissions);
        ASSERT_TRUE(OpenCodeConfigFile::write(object(R"({"apiKey": "other"})"), path).ok());
        EXPECT_EQ(QFileInfo(path).permissions() & permissionBits, c.permissions);
        // The backup holds the same secret, so it is no more open than the file.
        EXPECT_EQ(QFileInfo(path + OpenCodeConfigFile::backupSuffix).permissions() & permissionBits, c.permissions);
    }
}

TEST(OpenCodeConfigFile, AFailedWriteLeavesTheFileWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("opencode.json"));
    put(path, "{\"keep\": 1}\n");
    // An old "backup" that cannot be removed (a folder with something in it) stops the write.
    put(path + OpenCodeConfigFile::backupSuffix + QStringLiteral("/inside"), "x");
    const auto written = OpenCodeConfigFile::write(object(R"({"new": 1})"), path);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().message.contains(QStringLiteral("backup")));
    // The backup has to succeed before the file is replaced. In the other order the old content
    // would already be gone when the backup failed.
    EXPECT_EQ(contents(path), QByteArray("{\"keep\": 1}\n"));
}

TEST(OpenCodeConfigFile, AnExistingFileItCannotReadIsNotReplaced)
{
    QTemporaryDir dir;
    // A folder where the file should be: read refuses it, and a write fails at the backup
    // instead of putting a file in its place.
    const QString path = dir.filePath(QStringLiteral("opencode.json"));
    QDir().mkpath(path);
    EXPECT_FALSE(OpenCodeConfigFile::read(path).ok());
    // An empty object can be serialized, so this failure comes from what is at the path and not
    // from the config.
    EXPECT_FALSE(OpenCodeConfigFile::write(QJsonObject{}, path).ok());
    EXPECT_TRUE(QFileInfo(path).isDir());
}

// The new copy must exist before the old backup is given up. Removing the old one first would lose
// the earlier content whenever the copy then fails.
TEST(OpenCodeConfigFile, AFailedCopyKeepsTheOldBackup)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("opencode.json"));
    const QString backup = path + OpenCodeConfigFile::backupSuffix;
    put(backup, "{\"earlier\": 1}\n");
    // The file cannot be copied (it is a folder), so no backup can be made of it.
    put(path + QStringLiteral("/inside"), "x");
    ASSERT_FALSE(OpenCodeConfigFile::write(object(R"({"new": 1})"), path).ok());
    EXPECT_EQ(contents(backup), QByteArray("{\"earlier\": 1}\n"));
    // Hidden files are counted too, since a temporary copy may have a name that starts with a dot.
    // The one file expected is the old backup; opencode.json is a folder here and isn't counted.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "a temporary copy was left";
}

TEST(OpenCodeConfigFile, ReplacesALinkWhereTheBackupGoesWithoutWritingThroughIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("opencode.json"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.txt"));
    put(path, "{\"apiKey\": \"secret\"}\n");
    put(elsewhere, "mine");
    // Opening the backup's path for writing would follow this link and put the API key into
    // elsewhere.txt, so the link itself has to be replaced by a new file.
    ASSERT_TRUE(QFile::link(elsewhere, path + OpenCodeConfigFile::backupSuffix));
    ASSERT_TRUE(OpenCodeConfigFile::write(object(R"({"a": 1})"), path).ok());
    EXPECT_FALSE(QFileInfo(path + OpenCodeConfigFile::backupSuffix).isSymLink());
    EXPECT_EQ(contents(path + OpenCodeConfigFile::backupSuffix), QByteArray("{\"apiKey\": \"secret\"}\n"));
    EXPECT_EQ(contents(elsewhere), QByteArray("mine"));
}

// People who keep their settings in another folder link to them from here. Replacing the link with
// a plain file would cut that tie and leave the target with the old content.
TEST(OpenCodeConfigFile, WritesThroughASymlinkToItsTarget)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("dotfiles/opencode.json"));
    const QString link = dir.filePath(QStringLiteral("opencode.json"));
    put(target, "{}");
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_TRUE(OpenCodeConfigFile::write(object(R"({"a": 1})"), link).ok());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contents(target), QByteArray("{\n  \"a\" : 1\n}\n"));
}

} // namespace
} // namespace kestrel
