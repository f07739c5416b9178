/*
 * Checks how device records are published, merged onto stored ones, read back and removed, with a
 * folder as the cloud database. The fixture gives each test an empty folder, a database over it
 * and a PairingCloud that acts as the device SELF. Tests go through the cloud's tasks, waiting for
 * each to finish, then look at the outcome through stored() or the database's own direct calls.
 * The account test stands apart: it gives the database a Settings to read, which decides whether
 * saves are accepted.
 */
#include "kit/core/settings.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/pairingcloud.h"

#include "support/await.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

using Field = PeerRecord::Field;

// Fills what a readable record must have and leaves approval, endpoints and connect request unset,
// so a test adds just the part it looks at.
PeerRecord record(const QString &name)
{
    PeerRecord r;
    r.deviceName = name;
    r.role = DeviceRole::mac;
    r.pubKeyAgreement = QByteArray(32, 'a');
    r.pubKeySigning = QByteArray(32, 's');
    r.heartbeatAt = Date{100};
    return r;
}

class PairingCloudTest : public ::testing::Test {
protected:
    // A failed fetch and a record that is not there both come out as nullopt. A test that has to
    // tell them apart calls fetch itself.
    std::optional<PeerRecord> stored(const QString &name)
    {
        auto fetched = test::await(cloud.fetch(name));
        return fetched ? *fetched : std::nullopt;
    }

    // The order of these members matters: the database is built from the folder's path and the
    // cloud from the database, and they are destroyed the other way round.
    QTemporaryDir dir;
    FolderCloudDatabase db{dir.path()};
    PairingCloud cloud{db, u"SELF"_s};
};

TEST_F(PairingCloudTest, APublicationWritesOnlyTheFieldsItsSetSelects)
{
    PeerRecord full = record(u"Desk"_s);
    full.approvedAt = Date{5};
    full.approvedDeviceID = u"PEER"_s;
    full.endpoints = {u"192.0.2.1:4500"_s};
    full.connectRequestedAt = Date{6};
    // The last argument asks for the legacy record as well, which for the role mac is named
    // peer-mac.
    ASSERT_TRUE(test::await(cloud.publish(full, Field::base | Field::approval | Field::endpoints | Field::connectRequest, true)));
    auto first = stored(u"device-SELF"_s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->deviceID, u"SELF"_s);
    EXPECT_EQ(stored(u"peer-mac"_s)->deviceID, std::nullopt) << "the legacy record carries no id";
    EXPECT_EQ(test::await(cloud.directory()), QStringList{u"SELF"_s});

    // The cases run in turn on the same record, each starting from what the one before left:
    // approval goes first, then the request, then the endpoints. Reordering them makes the
    // expected flags wrong.
    const struct {
        const char *name;
        PeerRecord::Fields fields;
        bool approval, endpoints, connectRequest;
    } cases[] = {
        {"an approval set without approval removes only it", Field::base | Field::approval, false, true, true},
        {"a request set clears only the request", Field::base | Field::connectRequest, false, true, false},
        {"an endpoints set writes the empty list", Field::base | Field::endpoints, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Carries no optional value at all. A group the set selects is therefore cleared, while
        // one it leaves out keeps what is stored.
        PeerRecord bare = record(u"Desk"_s);
        // Differs from the 100 of the first publication, which shows that the base fields were
        // written.
        bare.heartbeatAt = Date{200};
        ASSERT_TRUE(test::await(cloud.publish(bare, c.fields, false)));
        auto now = stored(u"device-SELF"_s);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->heartbeatAt, Date{200});
        EXPECT_EQ(now->approvedAt.has_value(), c.approval);
        EXPECT_EQ(now->approvedDeviceID.has_value(), c.approval) << "the approval and its device go together";
        EXPECT_EQ(now->endpoints.isEmpty(), !c.endpoints);
        EXPECT_EQ(now->connectRequestedAt.has_value(), c.connectRequest);
        EXPECT_EQ(now->deviceID, u"SELF"_s);
    }
}

TEST_F(PairingCloudTest, AnApprovalLeftStandingIsWithdrawnAndNothingIsCreated)
{
    // Gives no result to assert on, so the test waits for it and judges by the records in the
    // database.
    QCoro::waitFor(cloud.withdrawApproval(DeviceRole::mac));
    EXPECT_TRUE(db.names().isEmpty()) << "a device that never published publishes nothing";

    PeerRecord approved = record(u"Desk"_s);
    approved.approvedAt = Date{5};
    approved.approvedDeviceID = u"PEER"_s;
    approved.approvedKey = QByteArray(32, 'p');
    approved.endpoints = {u"192.0.2.1:4500"_s};
    ASSERT_TRUE(test::await(cloud.publish(approved, Field::base | Field::approval | Field::endpoints, true)));
    QCoro::waitFor(cloud.withdrawApproval(DeviceRole::mac));
    // The approval was published in both records, so the withdrawal has to reach both.
    for (const QString &name : {u"device-SELF"_s, u"peer-mac"_s}) {
        SCOPED_TRACE(qPrintable(name));
        const auto now = stored(name);
        ASSERT_TRUE(now);
        EXPECT_FALSE(now->approvedAt);
        EXPECT_FALSE(now->approvedDeviceID);
        EXPECT_FALSE(now->approvedKey);
        EXPECT_EQ(now->endpoints, approved.endpoints) << "the rest of the record stays";
        EXPECT_EQ(now->heartbeatAt, approved.heartbeatAt) << "withdrawing is no sign of life";
    }
}

TEST_F(PairingCloudTest, ReadsOnlyRecordsWithEveryRequiredField)
{
    CloudRecord base{PairingCloud::recordType, u"device-X"_s, {}, std::nullopt};
    // Starts from what write() produces for the base set, so that each case below changes one
    // field of a complete record.
    record(u"X"_s).write(base, Field::base);
    // The first case inserts the value already there and serves as the control. A wrong type makes
    // the record unreadable for a required field such as pubKeySigning, but for the optional
    // endpoints it just means an empty list.
    const struct {
        const char *name;
        QString field;
        std::optional<CloudValue> value; // nothing removes the field
        bool readable;
    } cases[] = {
        {"a complete record", u"deviceName"_s, CloudValue(u"X"_s), true},
        {"an unknown role", u"role"_s, CloudValue(u"tablet"_s), false},
        {"a role of another case", u"role"_s, CloudValue(u"Mac"_s), false},
        {"no heartbeat", u"heartbeatAt"_s, std::nullopt, false},
        {"a key of another type", u"pubKeySigning"_s, CloudValue(u"text"_s), false},
        {"endpoints of another type read as none", u"endpoints"_s, CloudValue(qint64(4)), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CloudRecord r = base;
        if (c.value)
            r.fields.insert(c.field, *c.value);
        else
            r.fields.remove(c.field);
        const auto read = PeerRecord::read(r);
        EXPECT_EQ(read.has_value(), c.readable);
        if (read) {
            EXPECT_TRUE(read->endpoints.isEmpty());
        }
    }
}

TEST_F(PairingCloudTest, AConflictIsMergedOntoTheStoredRecordKeepingItsOtherFields)
{
    PeerRecord withEndpoints = record(u"Desk"_s);
    withEndpoints.endpoints = {u"192.0.2.1:1"_s};
    ASSERT_TRUE(test::await(cloud.publish(withEndpoints, Field::base | Field::endpoints, false)));

    // Another writer saves in between this one's fetch and its save.
    bool interfered = false;
    // The callback runs twice. First it gets the fetched record, and the save it slips in makes
    // that copy outdated, so the save that follows conflicts. Then it gets the newly stored
    // record, with merging set, and applies its change to that.
    auto saved = test::await(PairingCloud::saveMerged(db, u"device-SELF"_s, [&](CloudRecord &r, bool merging) {
        if (!interfered) {
            // Set at once so that just the first round interferes; otherwise every retry would
            // meet a new conflict.
            interfered = true;
            CloudRecord other = *db.fetchNow(u"device-SELF"_s);
            other.fields.insert(u"connectRequestedAt"_s, Date{9});
            EXPECT_TRUE(db.saveNow(other));
        }
        // False and absent in the first round, true and present in the second: the other writer's
        // field is seen once the merge begins.
        EXPECT_EQ(merging, r.fields.contains(u"connectRequestedAt"_s));
        // Has to be set in both rounds, because the second starts from the stored record and not
        // from the first round's copy.
        r.fields.insert(u"approvedAt"_s, Date{7});
        return true;
    }));
    ASSERT_TRUE(saved);
    const auto merged = stored(u"device-SELF"_s);
    EXPECT_EQ(merged->endpoints, withEndpoints.endpoints);
    EXPECT_EQ(merged->connectRequestedAt, Date{9});
    EXPECT_EQ(merged->approvedAt, Date{7});
}

TEST_F(PairingCloudTest, OthersFetchAndRemoval)
{
    for (const char *id : {"SELF", "B", "GONE", "A"})
        ASSERT_TRUE(test::await(PairingCloud(db, QString::fromLatin1(id)).publish(record(QString::fromLatin1(id)), Field::base, false)));
    // Takes the record away but leaves the id in the directory, so others() meets an entry with
    // nothing behind it.
    ASSERT_TRUE(db.removeNow(u"device-GONE"_s));
    QStringList names;
    for (const PeerRecord &r : test::await(cloud.others()))
        names.append(r.deviceName);
    // B was published before A, so the result shows the order of publishing and not an
    // alphabetical one.
    EXPECT_EQ(names, (QStringList{u"B"_s, u"A"_s})) << "directory order, without this device or a missing record";

    // The fetch succeeds and holds nothing: a missing record is not an error.
    EXPECT_EQ(test::await(cloud.fetch(u"device-none"_s)).value(), std::nullopt);
    PeerRecord phone = record(u"Phone"_s);
    phone.role = DeviceRole::phone;
    ASSERT_TRUE(test::await(PairingCloud(db, u"P"_s).publish(phone, Field::base, true)));
    // Takes this device's own role and returns the other side's legacy record, so mac leads to the
    // phone's.
    EXPECT_EQ(test::await(cloud.fetchLegacy(DeviceRole::mac)).value()->deviceName, u"Phone"_s);

    // Puts peer-mac in place, without which its absence after the legacy removal below would prove
    // nothing.
    ASSERT_TRUE(test::await(cloud.publish(record(u"Self"_s), Field::base, true)));
    QCoro::waitFor(cloud.remove(PairedPeer{u"B"_s, u"B"_s, DeviceRole::mac, {}, {}, false}, DeviceRole::mac));
    EXPECT_FALSE(db.names().contains(u"device-B"_s));
    EXPECT_FALSE(test::await(cloud.directory()).contains(u"B"_s));
    // Removing a legacy peer takes both legacy records, the phone's and this device's, and leaves
    // the phone's current record alone.
    QCoro::waitFor(cloud.remove(PairedPeer{u"legacy-phone"_s, u"P"_s, DeviceRole::phone, {}, {}, true}, DeviceRole::mac));
    EXPECT_FALSE(db.names().contains(u"peer-phone"_s));
    EXPECT_FALSE(db.names().contains(u"peer-mac"_s));
    EXPECT_TRUE(db.names().contains(u"device-P"_s));

    EXPECT_EQ((PairedPeer{u"legacy-mac"_s, {}, DeviceRole::mac, {}, {}, true}).recordName(), u"peer-phone"_s);
    EXPECT_EQ((PairedPeer{u"ID"_s, {}, DeviceRole::mac, {}, {}, false}).recordName(), u"device-ID"_s);
}

TEST(FolderCloudAccount, TheAccountStatusComesFromTheSettings)
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(u"settings.ini"_s));
    FolderCloudDatabase db(dir.filePath(u"cloud"_s), {&settings, u"ME"_s});
    // The unset case has to come first, as nothing clears the setting once a later case has stored
    // one. An unknown word gives couldNotDetermine rather than available.
    const struct {
        const char *stored;
        CloudAccountStatus status;
    } cases[] = {
        {nullptr, CloudAccountStatus::available},
        {"noAccount", CloudAccountStatus::noAccount},
        {"restricted", CloudAccountStatus::restricted},
        {"temporarilyUnavailable", CloudAccountStatus::temporarilyUnavailable},
        {"nonsense", CloudAccountStatus::couldNotDetermine},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "unset");
        if (c.stored)
            settings.setString(QString(FolderCloudDatabase::accountStatusKey), QString::fromLatin1(c.stored));
        EXPECT_EQ(*test::await(db.accountStatus()), c.status);
        const bool available = c.status == CloudAccountStatus::available;
        // Shows that the status is enforced and not merely reported: whatever keeps the account
        // from being available, a save fails with the same code.
        auto saved = db.saveNow(CloudRecord{u"T"_s, u"r"_s, {}, std::nullopt});
        EXPECT_EQ(saved.ok(), available);
        if (!available) {
            EXPECT_EQ(saved.error().code, CloudError::Code::notAuthenticated);
        } else {
            ASSERT_TRUE(db.removeNow(u"r"_s));
        }
    }
    // Pins the numbers, so that an enumerator added above them cannot shift them unnoticed.
    EXPECT_EQ(int(CloudError::Code::notFound), 11);
    EXPECT_EQ(int(CloudError::Code::conflict), 14);

    EXPECT_EQ(FolderCloudDatabase::configuredFolder(settings), FolderCloudDatabase::defaultFolder());
    settings.setString(QString(FolderCloudDatabase::folderKey), u"/shared/kestrel-cloud"_s);
    EXPECT_EQ(FolderCloudDatabase::configuredFolder(settings), u"/shared/kestrel-cloud"_s);
}

} // namespace
} // namespace kestrel
