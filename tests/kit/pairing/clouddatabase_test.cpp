/*
 * Checks that a folder used as a record database returns values unchanged, refuses to save over a
 * version the caller has not read, and tells missing records, bad names and damaged files apart by
 * error code. A save returns the record with a change tag, and a later save passes only while its
 * tag matches the stored one. A conflict carries the stored record, so a caller can merge onto
 * that and save again. Each record lives in a JSON file named after it.
 */
#include "kit/pairing/attention.h"
#include "kit/pairing/clouddatabasefolder.h"

#include "support/await.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

// Has a field of each kind the tests store: text, bytes, date, string list, integer and fraction.
// It carries no change tag, so saving it means creating a new record.
CloudRecord peer(const QString &name)
{
    CloudRecord record;
    record.type = u"DevicePeer"_s;
    record.name = name;
    record.fields.insert(u"deviceName"_s, u"Desk"_s);
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end.
    record.fields.insert(u"pubKeyAgreement"_s, QByteArray("\x00\x01\xff", 3));
    record.fields.insert(u"heartbeatAt"_s, Date{12345.5});
    record.fields.insert(u"endpoints"_s, QStringList{u"1.2.3.4:5"_s});
    // 2 to the power of 60 does not fit in 32 bits, so a narrowed integer would come back changed.
    record.fields.insert(u"count"_s, qint64(1) << 60);
    record.fields.insert(u"ratio"_s, 0.25);
    return record;
}

class FolderCloudTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // A subfolder of the temporary directory, so a name that climbed out with "../" would still
    // land where a test can look for it.
    FolderCloudDatabase db{dir.path() + u"/db"_s};
};

TEST_F(FolderCloudTest, SavesAndFetchesEveryKindOfValue)
{
    auto saved = test::await(db.save(peer(u"device-A"_s)));
    ASSERT_TRUE(saved) << saved.error().message.toStdString();
    ASSERT_TRUE(saved->changeTag);

    auto fetched = test::await(db.fetch(u"device-A"_s));
    ASSERT_TRUE(fetched);
    // The comparison covers the change tag too, so fetch() must return the very version that
    // save() reported.
    EXPECT_EQ(*fetched, *saved);
    EXPECT_EQ(fetched->bytes(u"pubKeyAgreement"_s), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(fetched->date(u"heartbeatAt"_s), Date{12345.5});
    EXPECT_EQ(fetched->strings(u"endpoints"_s), QStringList{u"1.2.3.4:5"_s});
    EXPECT_FALSE(fetched->text(u"heartbeatAt"_s)) << "a value of another type reads as absent";
    EXPECT_EQ(db.names(), QStringList{u"device-A"_s});
}

TEST_F(FolderCloudTest, SavesOnlyOverTheVersionItWasReadFrom)
{
    auto first = test::await(db.save(peer(u"device-directory"_s)));
    ASSERT_TRUE(first);

    // A new record under a taken name, and a stale copy, conflict and carry the stored record.
    auto fresh = test::await(db.save(peer(u"device-directory"_s)));
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().code, CloudError::Code::conflict);
    ASSERT_TRUE(fresh.error().serverRecord);
    EXPECT_EQ(fresh.error().serverRecord->changeTag, first->changeTag);

    // Copies the tag of the first version along with the fields. The first save of this copy
    // matches and moves the stored tag on; saving the same copy again is then stale.
    CloudRecord update = *first;
    update.fields.insert(u"deviceName"_s, u"Renamed"_s);
    auto second = test::await(db.save(update));
    ASSERT_TRUE(second);
    auto stale = test::await(db.save(update));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, CloudError::Code::conflict);
    EXPECT_EQ(stale.error().serverRecord->text(u"deviceName"_s), u"Renamed"_s);

    // Merging onto the server's record succeeds.
    CloudRecord merged = *stale.error().serverRecord;
    merged.fields.insert(u"deviceIDs"_s, QStringList{u"a"_s, u"b"_s});
    EXPECT_TRUE(test::await(db.save(merged)));
}

TEST_F(FolderCloudTest, MissingRecordsAndBadNames)
{
    EXPECT_EQ(test::await(db.fetch(u"device-none"_s)).error().code, CloudError::Code::notFound);
    EXPECT_EQ(test::await(db.remove(u"device-none"_s)).error().code, CloudError::Code::notFound);
    // Covers an empty name, a path upwards, a leading dot, a slash, a space and 256 characters.
    // Each must be refused as invalid by fetch, save and remove alike, not reported as not found.
    for (const QString &name : {u""_s, u"../escape"_s, u".hidden"_s, u"a/b"_s, u"with space"_s, QString(256, u'a')}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(test::await(db.fetch(name)).error().code, CloudError::Code::invalid);
        EXPECT_EQ(test::await(db.save(peer(name))).error().code, CloudError::Code::invalid);
        EXPECT_EQ(test::await(db.remove(name)).error().code, CloudError::Code::invalid);
    }
    EXPECT_FALSE(QDir(dir.path()).exists(u"escape.json"_s));

    ASSERT_TRUE(test::await(db.save(peer(u"x"_s))));
    EXPECT_TRUE(test::await(db.remove(u"x"_s)));
    EXPECT_TRUE(db.names().isEmpty());
}

TEST_F(FolderCloudTest, UnreadableFilesFailWithoutBeingLost)
{
    // A proper save first creates the folder and r.json, which each case then overwrites with its
    // own content.
    ASSERT_TRUE(test::await(db.save(peer(u"r"_s))));
    const QString path = db.folder() + u"/r.json"_s;
    const struct {
        const char *name;
        QByteArray content;
    } cases[] = {{"not JSON", "{oops"},
                 {"no fields", R"({"type":"T","name":"r"})"},
                 {"a field of no known kind", R"({"type":"T","name":"r","fields":{"a":{"blob":1}}})"},
                 {"bad base64", R"({"type":"T","name":"r","fields":{"a":{"bytes":"***"}}})"},
                 {"stored under another name", R"({"type":"T","name":"q","fields":{}})"},
                 {"too large", QByteArray(FolderCloudDatabase::maxRecordBytes + 1, ' ')}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();
        auto fetched = test::await(db.fetch(u"r"_s));
        ASSERT_FALSE(fetched);
        // Damage is reported as failed and not as notFound, so a caller cannot take the record for
        // absent and create it anew.
        EXPECT_EQ(fetched.error().code, CloudError::Code::failed);
        auto overwrite = test::await(db.save(peer(u"r"_s)));
        EXPECT_FALSE(overwrite) << "a record that cannot be read is not overwritten blindly";
        EXPECT_TRUE(QFile::exists(path));
    }
}

} // namespace
} // namespace kestrel
