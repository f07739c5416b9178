/*
 * Runs whole pairing attempts between simulated devices that share one folder database and a clock
 * that moves only when a test advances the timers. A started session publishes its record, polls
 * for others and shows a code for the device it found; after approve() it waits until that device
 * approves too, and then the peer is stored. The other side is either a second PairingDevice or a
 * record written by hand. Tests step the clock, then check the phase, the stored peers and what is
 * left in the cloud. The revoke tests begin with a completed pairing.
 */
#include "kit/pairing/pairingsession.h"

#include "pairingfixture.h"
#include "support/logcapture.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using Kind = PairingSession::PhaseKind;

class PairingSessionTest : public ::testing::Test {
protected:
    // Polling loops asleep on the timers wake once more, find their session gone or cancelled,
    // and end, rather than stay parked.
    ~PairingSessionTest() override { world.timers.advance(std::chrono::hours(1)); }

    // Lets every device poll a few times.
    void polls(int n = 2) { world.timers.advance(n * 3s); }

    // A record another device left in the cloud, written as it would write it.
    PeerRecord otherRecord(const QString &name, char keyByte, Date heartbeat)
    {
        // The agreement key is a real public key, because a code has to be derived from it. The
        // signing key is filler that tells one record from another.
        PeerRecord record;
        record.deviceName = name;
        record.role = DeviceRole::phone;
        record.pubKeyAgreement = AgreementKey::generate()->publicKey();
        record.pubKeySigning = QByteArray(32, keyByte);
        record.heartbeatAt = heartbeat;
        return record;
    }
    void publishAs(const QString &id, const PeerRecord &record, bool legacy = false)
    {
        // The approval group is selected in every case, so publishing a record without an approval
        // clears one published before.
        ASSERT_TRUE(test::await(PairingCloud(world.cloud, id).publish(
            record, PeerRecord::Field::base | PeerRecord::Field::approval, legacy)));
    }
    std::optional<PeerRecord> recordOf(const test::PairingDevice &device) { return recordIn(world, device); }
    static std::optional<PeerRecord> recordIn(test::PairingWorld &in, const test::PairingDevice &device)
    {
        // Goes to the database through a PairingCloud of its own, so it shows what other devices
        // would see rather than what the session believes.
        auto fetched = test::await(PairingCloud(in.cloud, device.id).fetch(PairingCloud::deviceRecordName(device.id)));
        return fetched ? *fetched : std::nullopt;
    }

    test::PairingWorld world;
};

TEST_F(PairingSessionTest, TwoDevicesShowOneCodeAndPairOnceBothApprove)
{
    auto a = world.device(u"Studio"_s);
    auto b = world.device(u"Laptop"_s);
    a->session.start();
    EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeer);
    // The first device looked before this one had published, so it finds it at a later poll.
    b->session.start();
    polls();

    ASSERT_EQ(a->session.phaseKind(), Kind::peerFound);
    ASSERT_EQ(b->session.phaseKind(), Kind::peerFound);
    EXPECT_EQ(a->session.peerName(), u"Laptop"_s);
    EXPECT_EQ(b->session.peerName(), u"Studio"_s);
    EXPECT_EQ(a->session.code().size(), 6);
    // Each side computes the code by itself from the two public keys; the users compare exactly
    // this.
    EXPECT_EQ(a->session.code(), b->session.code());

    a->session.approve();
    // Compares the name and the code inside the phase too. The other device's code serves as the
    // expected one, since both show the same.
    EXPECT_EQ(a->session.phase(), PairingSession::Phase::waitingForPeerApproval(u"Laptop"_s, b->session.code()));
    polls();
    EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeerApproval) << "one approval is not enough";
    EXPECT_EQ(recordOf(*a)->approvedDeviceID, b->id) << "the approval names the device it is for";

    b->session.approve();
    polls();
    EXPECT_EQ(a->session.phase(), PairingSession::Phase::paired(u"Laptop"_s));
    EXPECT_EQ(b->session.phase(), PairingSession::Phase::paired(u"Studio"_s));
    EXPECT_FALSE(a->session.running()) << "a paired attempt lets a new one start";

    const auto aPeers = a->store.peers();
    const auto bPeers = b->store.peers();
    ASSERT_EQ(aPeers.size(), 1);
    ASSERT_EQ(bPeers.size(), 1);
    EXPECT_EQ(aPeers[0].id, b->id);
    EXPECT_EQ(bPeers[0].id, a->id);
    EXPECT_FALSE(aPeers[0].legacy);
    // Each side combines its own private key with the public key it stored for the other, so equal
    // results show that both stored the right key.
    EXPECT_EQ(*aPeers[0].channelKey(a->identity), *bPeers[0].channelKey(b->identity));
    EXPECT_TRUE(a->store.hasEverPaired());

    // The approval stays while the other device may still be completing, then goes.
    EXPECT_TRUE(recordOf(*a)->approvedAt);
    // The attempt has already ended as paired, so the withdrawal must still come from the timers.
    // It would leave a standing approval in the cloud if it were tied to the polling alone.
    world.timers.advance(20s);
    EXPECT_FALSE(recordOf(*a)->approvedAt);
    EXPECT_FALSE(recordOf(*a)->approvedDeviceID);
}

TEST_F(PairingSessionTest, CompletesOnlyWithTheDeviceWhoseCodeWasApproved)
{
    auto a = world.device(u"Studio"_s);
    auto b = world.device(u"Laptop"_s);
    a->session.start();
    b->session.start();
    polls();
    // Kept from before the third device appears, to show afterwards that the code on screen did
    // not change under the user.
    const QString shownCode = a->session.code();
    a->session.approve();

    // A fresher device appears that approves this one: it is not the one the user compared.
    PeerRecord intruder = otherRecord(u"Intruder"_s, 'x', world.now());
    // 60 s ahead, so this is the latest record and it even names this device in its approval. A
    // session that picked the latest record again at each poll would pair with it.
    intruder.heartbeatAt = Date{world.now().sinceReference + 60};
    intruder.approvedAt = intruder.heartbeatAt;
    intruder.approvedDeviceID = a->id;
    publishAs(u"INTRUDER"_s, intruder);
    polls();
    EXPECT_EQ(a->session.phase(), PairingSession::Phase::waitingForPeerApproval(u"Laptop"_s, shownCode));
    EXPECT_TRUE(a->store.peers().isEmpty());

    b->session.approve();
    polls();
    ASSERT_EQ(a->session.phaseKind(), Kind::paired);
    ASSERT_EQ(a->store.peers().size(), 1);
    // The approval given before the intruder came still stands for the device that was shown then.
    EXPECT_EQ(a->store.peers()[0].id, b->id);
}

// A phone written from the record format's own description, not from this program's record
// code: its record "device-" and its id holds exactly the listed fields (deviceName, role,
// pubKeyAgreement, pubKeySigning, heartbeatAt, approvedAt once its user approved, deviceID),
// and its id is added to the "deviceIDs" of "device-directory".
struct FormatPhone {
    // Tests build this struct with positional braces, the database first and then perhaps an id,
    // so these two members have to stay in this order. The database is held by reference and must
    // outlive the phone.
    FolderCloudDatabase &cloud;
    QString id = u"7D4E2F10-8A3B-4C5D-9E6F-0A1B2C3D4E5F"_s;
    // Just the public half is kept. That is enough to work out the code a session should show, but
    // not to derive a channel key.
    QByteArray agreementKey = AgreementKey::generate()->publicKey();
    QString name = u"Pocket"_s;
    QByteArray signingKey = QByteArray(32, 's');

    void publish(Date heartbeat, std::optional<Date> approvedAt = std::nullopt)
    {
        CloudRecord record{u"DevicePeer"_s, u"device-"_s + id, {}, std::nullopt};
        // Takes over the tag of the stored version, so that the save counts as an update of it.
        // The fields are still built afresh: publishing without approvedAt drops an approval
        // published earlier.
        if (auto stored = cloud.fetchNow(record.name))
            record.changeTag = stored->changeTag;
        record.fields.insert(u"deviceName"_s, name);
        record.fields.insert(u"role"_s, u"phone"_s);
        record.fields.insert(u"pubKeyAgreement"_s, agreementKey);
        record.fields.insert(u"pubKeySigning"_s, signingKey);
        record.fields.insert(u"heartbeatAt"_s, heartbeat);
        record.fields.insert(u"deviceID"_s, id);
        if (approvedAt)
            record.fields.insert(u"approvedAt"_s, *approvedAt);
        ASSERT_TRUE(cloud.saveNow(record));

        // Unlike the record above, the directory is shared, so the whole stored copy is taken over
        // when there is one and the other devices' ids survive.
        CloudRecord directory{u"DevicePeer"_s, u"device-directory"_s, {}, std::nullopt};
        QStringList ids;
        if (auto stored = cloud.fetchNow(directory.name)) {
            directory = *stored;
            // A directory without a readable list counts as an empty one.
            ids = stored->strings(u"deviceIDs"_s).value_or(QStringList{});
        }
        // A phone publishes many times in these tests; once listed, it must not be added again.
        if (ids.contains(id))
            return;
        directory.fields.insert(u"deviceIDs"_s, ids << id);
        ASSERT_TRUE(cloud.saveNow(directory));
    }
    // Leaves the id in the directory, so a session afterwards meets a listed device without a
    // record.
    void remove() { ASSERT_TRUE(cloud.removeNow(u"device-"_s + id)); }
};

TEST_F(PairingSessionTest, APhoneThatWritesOnlyTheListedFieldsPairsOnceBothApprove)
{
    auto a = world.device(u"Studio"_s);
    FormatPhone phone{world.cloud};
    // Published before the session starts, so the device is found by the first look, which start()
    // makes without the clock moving.
    phone.publish(world.now());
    a->session.start();
    ASSERT_EQ(a->session.phaseKind(), Kind::peerFound);
    EXPECT_EQ(a->session.peerName(), u"Pocket"_s);
    // Worked out from the two public keys alone, independently of the session.
    EXPECT_EQ(a->session.code(), PairingCrypto::comparisonCode(phone.agreementKey, a->identity.agreementKey()->publicKey()));

    a->session.approve();
    // Renews the heartbeat and still carries no approval, so the polls that follow must not
    // complete the pairing.
    phone.publish(world.now());
    polls();
    EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeerApproval) << "the phone's user has not approved yet";
    EXPECT_TRUE(recordOf(*a)->approvedAt) << "what the phone waits for";

    // Carries just the time of the approval. With no field naming the approved device, it counts
    // for the one that is looking.
    phone.publish(world.now(), world.now());
    polls(1);
    EXPECT_EQ(a->session.phase(), PairingSession::Phase::paired(u"Pocket"_s));
    const auto peers = a->store.peers();
    ASSERT_EQ(peers.size(), 1);
    EXPECT_EQ(peers[0].id, phone.id);
    EXPECT_EQ(peers[0].pubKeyAgreement, phone.agreementKey);
    EXPECT_FALSE(peers[0].legacy);
}

TEST_F(PairingSessionTest, AnApprovalCountsOnlyWhenWhatItNamesIsThisDeviceAsItIsNow)
{
    const QString self = u"SELF"_s;
    const struct {
        const char *name;
        std::optional<QString> approvedFor; // "SELF" is the approving device
        bool approvedOurKey;                // the extra key field, when written, names our key
        bool withKeyField;
        bool withDeviceID;
        bool pairs;
    } cases[] = {
        {"names nothing, as the record format has it", std::nullopt, false, false, true, true},
        {"an earlier-generation device names nothing", std::nullopt, false, false, false, true},
        {"names this device", self, false, false, true, true},
        {"names this device and its key", self, true, true, true, true},
        {"names another device", u"SOMEONE-ELSE"_s, false, false, true, false},
        {"names this device under a key it no longer has", self, false, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A world of its own for each case: records left by one case would be found by the next.
        test::PairingWorld here;
        auto a = here.device(u"Studio"_s);
        PeerRecord other;
        other.deviceName = u"Phone"_s;
        other.role = DeviceRole::phone;
        other.pubKeyAgreement = AgreementKey::generate()->publicKey();
        other.pubKeySigning = QByteArray(32, 's');
        other.heartbeatAt = here.now();
        other.approvedAt = here.now();
        // The real id exists only once the device has been made, so the table uses a placeholder
        // that is replaced here.
        if (c.approvedFor)
            other.approvedDeviceID = *c.approvedFor == self ? a->id : *c.approvedFor;
        // The filler key stands for one this device had earlier. An approval tied to it was given
        // to a code that is no longer shown.
        if (c.withKeyField)
            other.approvedKey = c.approvedOurKey ? a->identity.agreementKey()->publicKey() : QByteArray(32, 'o');
        if (c.withDeviceID) {
            ASSERT_TRUE(test::await(PairingCloud(here.cloud, u"PHONE"_s).publish(
                other, PeerRecord::Field::base | PeerRecord::Field::approval, false)));
        } else {
            // Written straight to the database, because publish() would also create a device
            // record and so give the phone an id.
            CloudRecord legacy{PairingCloud::recordType, u"peer-phone"_s, {}, std::nullopt};
            other.write(legacy, PeerRecord::Field::base | PeerRecord::Field::approval);
            ASSERT_TRUE(here.cloud.saveNow(legacy));
        }
        a->session.start();
        ASSERT_EQ(a->session.phaseKind(), Kind::peerFound);
        // The other approval was there from the start, so one poll after this call decides whether
        // it counts.
        a->session.approve();
        here.timers.advance(3s);
        EXPECT_EQ(a->session.phaseKind() == Kind::paired, c.pairs);
        if (c.pairs) {
            const auto peer = a->store.peers().value(0);
            // A peer without an id of its own is stored under one made from its role.
            EXPECT_EQ(peer.id, c.withDeviceID ? u"PHONE"_s : u"legacy-phone"_s);
            EXPECT_EQ(peer.legacy, !c.withDeviceID);
        }
        // The fixture's destructor winds down its own world but not this local one, so its loop is
        // ended and the clock moved on here.
        a->session.cancel();
        here.timers.advance(1h);
    }
}

TEST_F(PairingSessionTest, WhenTheShownDeviceGoesOrChangesItsKeyTheAttemptLooksAgain)
{
    const struct {
        const char *name;
        bool rekeyed; // else the record goes away
    } cases[] = {{"the device made new keys", true}, {"the device's record went away", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::PairingWorld here;
        auto a = here.device(u"Studio"_s);
        FormatPhone phone{here.cloud};
        phone.publish(here.now());
        a->session.start();
        ASSERT_EQ(a->session.phaseKind(), Kind::peerFound);
        const QString oldCode = a->session.code();
        // Approves the code shown now. Both cases then take that code away, by a new key or by
        // removing the record.
        a->session.approve();

        if (c.rekeyed) {
            phone.agreementKey = AgreementKey::generate()->publicKey();
            phone.publish(here.now(), here.now()); // approved, but not the code shown here
        } else {
            phone.remove();
        }
        here.timers.advance(3s);
        // Withdrawn from the cloud within one poll, before the new code could be mistaken for the
        // approved one.
        EXPECT_FALSE(recordIn(here, *a)->approvedAt) << "the approval was for the code that went";
        if (c.rekeyed) {
            ASSERT_EQ(a->session.phaseKind(), Kind::peerFound) << "the new code is shown at once";
            // The code depends on both public keys, so a new key on the phone changes it.
            EXPECT_NE(a->session.code(), oldCode);
            EXPECT_EQ(a->session.code(),
                      PairingCrypto::comparisonCode(phone.agreementKey, a->identity.agreementKey()->publicKey()));
        } else {
            EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeer);
        }
        // Two more polls with the phone's approval still standing: had the old approval here
        // carried over to the new key, the pairing would complete now.
        here.timers.advance(6s);
        EXPECT_TRUE(a->store.peers().isEmpty()) << "nobody approved the new code here";
        a->session.cancel();
        here.timers.advance(1h);
    }
}

TEST_F(PairingSessionTest, ApproveDoesNothingWhileNoDeviceIsShown)
{
    auto a = world.device(u"Studio"_s);
    a->session.start();
    // No device is published yet, so there is nothing that this call could approve.
    a->session.approve();
    auto b = world.device(u"Laptop"_s);
    b->session.start();
    // By now the first device's record is there and found at start, so this approval is a valid
    // one. If the early call above had been remembered, both sides would have approved and the
    // pairing would complete.
    b->session.approve();
    polls();
    EXPECT_EQ(a->session.phaseKind(), Kind::peerFound) << "an approval given before any code was shown is no approval";
    EXPECT_FALSE(recordOf(*a)->approvedAt);
}

TEST_F(PairingSessionTest, AStaleRecordIsSeenButNotOfferedUntilItIsFresh)
{
    auto a = world.device(u"Studio"_s);
    // 120 s old when the session starts and 126 s after the two polls, which is too old to be
    // offered.
    PeerRecord old = otherRecord(u"Old phone"_s, 'o', Date{world.now().sinceReference - 120});
    publishAs(u"OLD"_s, old);
    a->session.start();
    polls();
    EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeer);

    // 100 s old at the write and 103 s at the poll, still within the limit.
    old.heartbeatAt = Date{world.now().sinceReference - 100};
    publishAs(u"OLD"_s, old);
    polls(1);
    EXPECT_EQ(a->session.phaseKind(), Kind::peerFound);
    EXPECT_EQ(a->session.peerName(), u"Old phone"_s);
}

TEST_F(PairingSessionTest, APairedDeviceIsNotOfferedAgain)
{
    auto a = world.device(u"Studio"_s);
    PeerRecord known = otherRecord(u"Known"_s, 'k', world.now());
    // Stored as a peer before the attempt, with the same agreement key as the record that is
    // published next.
    a->store.add(PairedPeer{u"KNOWN"_s, u"Known"_s, DeviceRole::phone, known.pubKeyAgreement, world.now(), false});
    // Published in the current and the legacy form, so the device must be recognised in both.
    publishAs(u"KNOWN"_s, known, true);
    a->session.start();
    polls();
    EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeer);
}

TEST_F(PairingSessionTest, ALegacyRecordWithTheKeyOfADeviceRecordIsIgnored)
{
    auto a = world.device(u"Studio"_s);
    PeerRecord phone = otherRecord(u"Phone"_s, 'p', world.now());
    publishAs(u"PHONE"_s, phone);
    // The same phone's earlier-generation record, under another name and a later heartbeat.
    PeerRecord legacy = phone;
    legacy.deviceName = u"Old name"_s;
    // 10 s later than the device record: a choice by heartbeat alone would show "Old name". The
    // shared agreement key tells that both are one phone, and the record with an id wins.
    legacy.heartbeatAt = Date{world.now().sinceReference + 10};
    CloudRecord stored{PairingCloud::recordType, u"peer-phone"_s, {}, std::nullopt};
    legacy.write(stored, PeerRecord::Field::base);
    ASSERT_TRUE(world.cloud.saveNow(stored));

    a->session.start();
    EXPECT_EQ(a->session.phaseKind(), Kind::peerFound);
    EXPECT_EQ(a->session.peerName(), u"Phone"_s);
}

TEST_F(PairingSessionTest, NoAccountStopsTheAttemptUntilCancelled)
{
    auto a = world.device(u"Studio"_s);
    // A second database over the same folder, this one reading the device's settings. The shared
    // one has none to read, so it would not see the account go away.
    FolderCloudDatabase signedOut(world.cloud.folder(), {&a->settings, a->id});
    a->settings.setString(QString(FolderCloudDatabase::accountStatusKey), u"noAccount"_s);
    // A session made by hand over that database, with the device's id and store; the device's own
    // session is not started in this test.
    PairingSession session(PairingCloud(signedOut, a->id), a->store, world.timers, world.clock(),
                           test::PairingDevice::options(u"Studio"_s));
    session.start();
    EXPECT_EQ(session.phase(), PairingSession::Phase::noICloud(PairingSession::noAccountText));

    a->settings.setString(QString(FolderCloudDatabase::accountStatusKey), u"available"_s);
    // The account is back, yet this call changes nothing: the attempt has ended and must first be
    // cancelled before a new one can begin.
    session.start();
    EXPECT_EQ(session.phaseKind(), Kind::noICloud) << "the ended loop is held until cancel";
    session.cancel();
    EXPECT_EQ(session.phaseKind(), Kind::idle);
    session.start();
    EXPECT_EQ(session.phaseKind(), Kind::waitingForPeer);
}

TEST_F(PairingSessionTest, CancellingWithdrawsTheApprovalAndStopsPolling)
{
    auto a = world.device(u"Studio"_s);
    auto b = world.device(u"Laptop"_s);
    a->session.start();
    b->session.start();
    polls();
    a->session.approve();
    EXPECT_TRUE(recordOf(*a)->approvedAt);

    a->session.cancel();
    EXPECT_EQ(a->session.phaseKind(), Kind::idle);
    // Checked without moving the clock, so the withdrawal belongs to the cancelling itself and
    // does not wait for a poll.
    EXPECT_FALSE(recordOf(*a)->approvedAt);
    // Each publication stamps the current time and the clock moves 6 s next, so an unchanged value
    // means that nothing was published.
    const Date heartbeat = recordOf(*a)->heartbeatAt;
    polls();
    EXPECT_EQ(recordOf(*a)->heartbeatAt, heartbeat) << "a cancelled loop publishes no more";

    // The cancelled device's record is still there and recent. What keeps this side waiting is
    // that its approval is gone.
    b->session.approve();
    polls();
    EXPECT_EQ(b->session.phaseKind(), Kind::waitingForPeerApproval) << "the withdrawn approval does not count";
}

TEST_F(PairingSessionTest, ASessionThatGoesLeavesNothingWaitingOnTheClock)
{
    auto a = world.device(u"Studio"_s);
    a->session.start();
    polls(1);
    ASSERT_EQ(a->session.phaseKind(), Kind::waitingForPeer);
    ASSERT_EQ(world.timers.pendingCount(), 1) << "the attempt sleeps between polls";
    // Destroys the session while its loop sleeps. The clock does not move before the count, so the
    // timer itself has to go and not just run out.
    a.reset();
    EXPECT_EQ(world.timers.pendingCount(), 0) << "its polling loop ended with it";
}

TEST_F(PairingSessionTest, ARecordWhoseKeyMakesNoCodeIsSkippedAndTheOthersStillPair)
{
    const struct {
        const char *name;
        QByteArray key;
    } cases[] = {
        {"31 bytes", QByteArray(31, 'k')},
        {"33 bytes", QByteArray(33, 'k')},
        {"all zeros", QByteArray(32, '\0')},
        {"empty", QByteArray()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::PairingWorld here;
        auto a = here.device(u"Studio"_s);
        // 30 s ahead of the clock, so the unusable record is the first candidate when the real
        // device is there as well.
        PeerRecord broken = otherRecord(u"Broken"_s, 'b', Date{here.now().sinceReference + 30});
        broken.pubKeyAgreement = c.key;
        ASSERT_TRUE(test::await(PairingCloud(here.cloud, u"BROKEN"_s).publish(
            broken, PeerRecord::Field::base | PeerRecord::Field::approval, false)));
        // Set up before the session starts, so the first message is captured too.
        test::LogCapture log;
        a->session.start();
        // Spans several polls that meet the same record again, which is what the count of one
        // message below relies on.
        here.timers.advance(9s);
        EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeer) << qPrintable(a->session.text());
        EXPECT_EQ(log.messages(u"kestrel.pairing"_s).filter(u"skipping the record of 'Broken'"_s).size(), 1)
            << "logged once, not at every poll";

        // A usable device arrives while the broken record is still there and dated later; skipping
        // the one must not end the search.
        auto b = here.device(u"Laptop"_s);
        b->session.start();
        here.timers.advance(6s);
        EXPECT_EQ(a->session.phaseKind(), Kind::peerFound);
        EXPECT_EQ(a->session.peerName(), u"Laptop"_s);
        a->session.cancel();
        b->session.cancel();
        here.timers.advance(1h);
    }
}

TEST_F(PairingSessionTest, AHeartbeatDatedFarAheadAgesLikeAnyOther)
{
    auto a = world.device(u"Studio"_s);
    // Close to the largest value a double can hold, so a session that trusted the date would see
    // it as fresh for ever.
    publishAs(u"AHEAD"_s, otherRecord(u"Ahead"_s, 'f', Date{1e308}));
    a->session.start();
    EXPECT_EQ(a->session.peerName(), u"Ahead"_s) << "first seen, it counts as written a little ahead";
    a->session.cancel();

    // The date in the record still lies in the future, so its age has to be counted from when it
    // was first seen. The same session starts again and must remember that moment across the
    // cancel.
    world.timers.advance(200s);
    a->session.start();
    EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeer) << "never renewed, it has gone stale";
    auto b = world.device(u"Laptop"_s);
    b->session.start();
    polls();
    EXPECT_EQ(a->session.peerName(), u"Laptop"_s) << "a device that publishes now is the latest";
}

// A device whose clock runs far ahead (or a record dated ahead on purpose) is shown only while
// no device dated now is there; once one is, it takes the place of the one dated ahead.
TEST_F(PairingSessionTest, ARecordDatedAheadNeverOutranksADevicePublishingNow)
{
    const struct {
        const char *name;
        bool phoneFirst; // else the record dated ahead is there alone first
    } cases[] = {{"both there when the attempt starts", true}, {"the phone comes while the other is shown", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::PairingWorld here;
        auto a = here.device(u"Studio"_s);
        FormatPhone ahead{here.cloud, u"0A0A0A0A-0000-4000-8000-000000000001"_s};
        ahead.name = u"Bad future"_s;
        // 10 * 365 * 86400 is 315360000 s, about ten years ahead of the shared clock.
        ahead.publish(Date{here.now().sinceReference + 10 * 365 * 86400.0});
        FormatPhone phone{here.cloud};
        if (c.phoneFirst)
            phone.publish(here.now());
        a->session.start();
        if (!c.phoneFirst) {
            ASSERT_EQ(a->session.peerName(), u"Bad future"_s) << "alone, it is shown";
            here.timers.advance(3s);
            // Arrives while the other device is already on screen, so the session has to give up a
            // shown code that was not approved.
            phone.publish(here.now());
            here.timers.advance(3s);
        }
        EXPECT_EQ(a->session.phase(),
                  PairingSession::Phase::peerFound(
                      u"Pocket"_s,
                      PairingCrypto::comparisonCode(phone.agreementKey, a->identity.agreementKey()->publicKey())));
        // The phone keeps publishing; the record dated ahead is never shown again.
        for (int i = 0; i < 30; ++i) {
            // Renewed in every round, so the phone stays fresh and no round has a reason to fall
            // back to the other record.
            phone.publish(here.now());
            here.timers.advance(3s);
            ASSERT_EQ(a->session.peerName(), u"Pocket"_s) << "after " << (i + 1) * 3 << " s";
        }
        a->session.cancel();
        here.timers.advance(1h);
    }
}

// The shown device stops publishing (its app closed): once its record is stale its code goes,
// with the approval given to it, and a device still publishing is shown in its place.
TEST_F(PairingSessionTest, AShownRecordThatIsNoLongerRenewedGivesWay)
{
    const struct {
        const char *name;
        bool approved;
        bool anotherDevice;
    } cases[] = {
        {"alone, not approved", false, false},
        {"alone, approved", true, false},
        {"another device publishing", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::PairingWorld here;
        auto a = here.device(u"Studio"_s);
        FormatPhone gone{here.cloud};
        // The one heartbeat this device sends; everything later rests on how old it gets.
        gone.publish(here.now());
        a->session.start();
        ASSERT_EQ(a->session.peerName(), u"Pocket"_s);
        if (c.approved)
            a->session.approve();
        // Made now but not yet published, so the session cannot see it before the loop below calls
        // publish().
        FormatPhone tablet{here.cloud, u"0B0B0B0B-0000-4000-8000-000000000002"_s};
        tablet.name = u"Tablet"_s;
        // 41 rounds of 3 s come to 123 s, just beyond the 120 s at which a record is too old. The
        // tablet begins to publish in round 30, after 90 s, so it is already there when the shown
        // record goes stale.
        for (int i = 0; i < 41; ++i) {
            if (c.anotherDevice && i >= 30)
                tablet.publish(here.now());
            here.timers.advance(3s);
        }
        // 123 s after its last heartbeat.
        if (c.anotherDevice) {
            EXPECT_EQ(a->session.phase(),
                      PairingSession::Phase::peerFound(
                          u"Tablet"_s,
                          PairingCrypto::comparisonCode(tablet.agreementKey, a->identity.agreementKey()->publicKey())));
        } else {
            EXPECT_EQ(a->session.phase(), PairingSession::Phase::of(Kind::waitingForPeer));
        }
        // Matters most in the approved case: an approval left behind would complete the pairing
        // unseen if the device came back.
        EXPECT_FALSE(recordIn(here, *a)->approvedAt) << "no approval stands for a device that went quiet";
        a->session.cancel();
        here.timers.advance(1h);
    }
}

// A record under another id that carries this Mac's own keys (left by an earlier id of this
// same machine, or a copied database folder) is this Mac itself.
TEST_F(PairingSessionTest, ARecordCarryingThisDevicesOwnKeysIsNeverOffered)
{
    const struct {
        const char *name;
        bool ownAgreementKey;
        bool ownSigningKey;
    } cases[] = {{"its agreement key", true, false}, {"its signing key", false, true}, {"both keys", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::PairingWorld here;
        auto a = here.device(u"Studio"_s);
        // An id other than this device's, so the id alone cannot tell that the record is its own.
        FormatPhone self{here.cloud, u"0C0C0C0C-0000-4000-8000-000000000003"_s};
        self.name = u"Studio"_s;
        // Each case copies one or both of the real keys. The key not copied stays the phone's, so
        // a single matching key has to be enough.
        if (c.ownAgreementKey)
            self.agreementKey = a->identity.agreementKey()->publicKey();
        if (c.ownSigningKey)
            self.signingKey = a->identity.signingKey()->publicKey();
        // Dated 30 s ahead and already approved: if the record were offered at all, it would be
        // preferred and the approval below would pair the device with itself.
        self.publish(Date{here.now().sinceReference + 30}, here.now());
        a->session.start();
        here.timers.advance(6s);
        EXPECT_EQ(a->session.phase(), PairingSession::Phase::of(Kind::waitingForPeer));
        // With nothing shown this call has no effect; were the own record on offer, it would lead
        // straight to a pairing.
        a->session.approve();

        FormatPhone phone{here.cloud};
        phone.publish(here.now());
        here.timers.advance(3s);
        EXPECT_EQ(a->session.peerName(), u"Pocket"_s) << "another device is still found";
        a->session.approve();
        here.timers.advance(3s);
        // The phone has not approved yet while the own record has, so a stored peer at this point
        // could come from nowhere else.
        EXPECT_TRUE(a->store.peers().isEmpty()) << "only the phone may pair, once it approves";
        phone.publish(here.now(), here.now());
        here.timers.advance(3s);
        ASSERT_EQ(a->store.peers().size(), 1);
        EXPECT_EQ(a->store.peers()[0].id, phone.id);
        here.timers.advance(1h);
    }
}

TEST_F(PairingSessionTest, ADirectoryTooLargeToWriteIsShownWhileLooking)
{
    auto a = world.device(u"Studio"_s);
    // Ids of 36 characters each: more of them than the record limit holds.
    QStringList ids;
    // The bound is inclusive, so there is one id more than the division gives. With a limit of
    // 1000 bytes, 1000 / 36 is 27, and the loop makes 28 ids, 1008 bytes in all.
    for (qint64 i = 0; i <= FolderCloudDatabase::maxRecordBytes / 36; ++i)
        ids.append(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    QFile directory(world.cloud.folder() + u"/device-directory.json"_s);
    // Nothing has been saved in this test yet, so the folder may not exist, and open() does not
    // create it.
    ASSERT_TRUE(QDir().mkpath(world.cloud.folder()));
    ASSERT_TRUE(directory.open(QIODevice::WriteOnly));
    // Puts the file in place directly, since a directory of this size could not be saved through
    // the database.
    directory.write(FolderCloudDatabase::encode(
        CloudRecord{PairingCloud::recordType, PairingCloud::directoryName, {{PairingCloud::directoryField, ids}}, u"t"_s}));
    // Closed so that the content is on disk before the session reads it.
    directory.close();

    a->session.start();
    polls(1);
    // Failing to add itself to the list does not end the attempt. The reason is added to the text
    // while the phase stays the same.
    EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeer);
    EXPECT_TRUE(a->session.text().contains(u"list of devices"_s)) << qPrintable(a->session.text());
    EXPECT_TRUE(a->session.text().contains(u"too large"_s)) << "the reason is shown";

    // With the oversized file gone, the next poll can write a new directory holding this device.
    ASSERT_TRUE(directory.remove());
    polls(1);
    EXPECT_EQ(a->session.phase(), PairingSession::Phase::of(Kind::waitingForPeer)) << "listed again, the note goes";
}

// Begins each test with the first device paired with the second, a third device known to the cloud
// alone, and a legacy peer that exists just in the first device's store. Revoking can then be
// checked both for what it removes and for what belongs to others.
class PairingRevokeTest : public PairingSessionTest {
protected:
    void SetUp() override
    {
        a = world.device(u"Studio"_s);
        b = world.device(u"Laptop"_s);
        c = world.device(u"Tablet"_s);
        for (auto *d : {a.get(), b.get()})
            d->session.start();
        polls();
        a->session.approve();
        b->session.approve();
        polls();
        // Checked before the legacy peer is added, so the real pairing is the first entry of the
        // store and the legacy one the second. The tests pick their peers by these positions.
        ASSERT_EQ(a->session.phaseKind(), Kind::paired);
        // The third device publishes too, but is not paired with the first.
        c->session.start();
        polls();
        // Cancelling ends the polling but leaves the published record and the directory entry,
        // which the tests expect to find.
        c->session.cancel();
        a->store.add(PairedPeer{u"LEGACY"_s, u"Old phone"_s, DeviceRole::phone, QByteArray(32, 'l'), world.now(), true});
        // Lets the delayed withdrawal of the pairing's approval run out, so it cannot write to a
        // record while a test is removing it.
        world.timers.advance(20s);
    }
    QStringList names() { return world.cloud.names(); }
    QStringList directory() { return test::await(PairingCloud(world.cloud, a->id).directory()); }

    // Destroyed before the base class part and so before the shared world they refer to. The clock
    // is then advanced once more with the devices already gone.
    std::unique_ptr<test::PairingDevice> a, b, c;
};

TEST_F(PairingRevokeTest, RevokingOnePeerRemovesItsRecordAndKeepsTheRest)
{
    const QString bRecord = PairingCloud::deviceRecordName(b->id);
    ASSERT_TRUE(names().contains(bRecord));
    // The first entry is the device paired in SetUp; the legacy peer stays, so this is not the
    // last one.
    a->session.revoke(a->store.peers()[0]);
    EXPECT_EQ(a->store.peers().size(), 1);
    EXPECT_FALSE(names().contains(bRecord));
    EXPECT_FALSE(directory().contains(b->id));
    EXPECT_TRUE(names().contains(PairingCloud::deviceRecordName(a->id)));
    EXPECT_TRUE(a->identity.agreementKey()) << "keys stay while a peer remains";
}

TEST_F(PairingRevokeTest, RevokingTheLastPeerRemovesOnlyThisDevicesRecordsAndKeys)
{
    // Read before revoking, because the key is gone afterwards and asking for it would make a new
    // one.
    const QByteArray oldKey = a->identity.agreementKey()->publicKey();
    const QStringList others{PairingCloud::deviceRecordName(b->id), PairingCloud::deviceRecordName(c->id)};
    QSignalSpy changed(&a->store, &PairingStore::changed);
    // The legacy peer first, so the last one revoked is the current device.
    auto peers = a->store.peers();
    // The list is a copy taken before the first revocation, so its positions still hold for the
    // second.
    ASSERT_EQ(peers.size(), 2);
    a->session.revoke(peers[1]);
    a->session.revoke(peers[0]);
    EXPECT_TRUE(a->store.peers().isEmpty());
    // At least one signal for each of the two revocations; more are allowed.
    EXPECT_GE(changed.size(), 2);
    EXPECT_FALSE(names().contains(PairingCloud::deviceRecordName(a->id)));
    EXPECT_FALSE(names().contains(u"peer-mac"_s)) << "this device's legacy record goes";
    EXPECT_FALSE(directory().contains(a->id));
    // The second device's record stays here, though revoking it while another peer remained
    // removed it in the test above. Ending the last pairing takes away what this device published
    // and leaves the others to themselves.
    for (const QString &other : others)
        EXPECT_TRUE(names().contains(other)) << qPrintable(other);
    EXPECT_TRUE(directory().contains(c->id));
    EXPECT_TRUE(names().contains(PairingCloud::directoryName));

    // New keys, so a new attempt publishes a different key and shows a different code.
    a->session.start();
    // The new key is made and published by start() itself, so it can be read without moving the
    // clock.
    EXPECT_NE(recordOf(*a)->pubKeyAgreement, oldKey);
}

} // namespace
} // namespace kestrel
