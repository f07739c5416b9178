#include "kit/pairing/pairingsession.h"

#include "pairingfixture.h"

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
        ASSERT_TRUE(test::await(PairingCloud(world.cloud, id).publish(
            record, PeerRecord::Field::base | PeerRecord::Field::approval, legacy)));
    }
    std::optional<PeerRecord> recordOf(const test::PairingDevice &device)
    {
        auto fetched = test::await(PairingCloud(world.cloud, device.id).fetch(PairingCloud::deviceRecordName(device.id)));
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
    b->session.start();
    polls();

    ASSERT_EQ(a->session.phaseKind(), Kind::peerFound);
    ASSERT_EQ(b->session.phaseKind(), Kind::peerFound);
    EXPECT_EQ(a->session.peerName(), u"Laptop"_s);
    EXPECT_EQ(b->session.peerName(), u"Studio"_s);
    EXPECT_EQ(a->session.code().size(), 6);
    EXPECT_EQ(a->session.code(), b->session.code());

    a->session.approve();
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
    EXPECT_EQ(*aPeers[0].channelKey(a->identity), *bPeers[0].channelKey(b->identity));
    EXPECT_TRUE(a->store.hasEverPaired());

    // The approval stays while the other device may still be completing, then goes.
    EXPECT_TRUE(recordOf(*a)->approvedAt);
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
    const QString shownCode = a->session.code();
    a->session.approve();

    // A fresher device appears that approves this one: it is not the one the user compared.
    PeerRecord intruder = otherRecord(u"Intruder"_s, 'x', world.now());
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
    EXPECT_EQ(a->store.peers()[0].id, b->id);
}

TEST_F(PairingSessionTest, AnApprovalCountsOnlyForTheDeviceItNames)
{
    const struct {
        const char *name;
        std::optional<QString> approvedFor; // "SELF" is the approving device
        bool withDeviceID;
        bool pairs;
    } cases[] = {
        {"approved this device", u"SELF"_s, true, true},
        {"approved another device", u"SOMEONE-ELSE"_s, true, false},
        {"a current device that names nobody", std::nullopt, true, false},
        {"an earlier-generation device names nobody", std::nullopt, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::PairingWorld here;
        auto a = here.device(u"Studio"_s);
        PeerRecord other;
        other.deviceName = u"Phone"_s;
        other.role = DeviceRole::phone;
        other.pubKeyAgreement = AgreementKey::generate()->publicKey();
        other.pubKeySigning = QByteArray(32, 's');
        other.heartbeatAt = here.now();
        other.approvedAt = here.now();
        if (c.approvedFor)
            other.approvedDeviceID = *c.approvedFor == u"SELF"_s ? a->id : *c.approvedFor;
        if (c.withDeviceID) {
            ASSERT_TRUE(test::await(PairingCloud(here.cloud, u"PHONE"_s).publish(
                other, PeerRecord::Field::base | PeerRecord::Field::approval, false)));
        } else {
            CloudRecord legacy{PairingCloud::recordType, u"peer-phone"_s, {}, std::nullopt};
            other.write(legacy, PeerRecord::Field::base | PeerRecord::Field::approval);
            ASSERT_TRUE(here.cloud.saveNow(legacy));
        }
        a->session.start();
        ASSERT_EQ(a->session.phaseKind(), Kind::peerFound);
        a->session.approve();
        here.timers.advance(3s);
        EXPECT_EQ(a->session.phaseKind() == Kind::paired, c.pairs);
        if (c.pairs) {
            const auto peer = a->store.peers().value(0);
            EXPECT_EQ(peer.id, c.withDeviceID ? u"PHONE"_s : u"legacy-phone"_s);
            EXPECT_EQ(peer.legacy, !c.withDeviceID);
        }
    }
}

TEST_F(PairingSessionTest, ApproveDoesNothingWhileNoDeviceIsShown)
{
    auto a = world.device(u"Studio"_s);
    a->session.start();
    a->session.approve();
    auto b = world.device(u"Laptop"_s);
    b->session.start();
    b->session.approve();
    polls();
    EXPECT_EQ(a->session.phaseKind(), Kind::peerFound) << "an approval given before any code was shown is no approval";
    EXPECT_FALSE(recordOf(*a)->approvedAt);
}

TEST_F(PairingSessionTest, AStaleRecordIsSeenButNotOfferedUntilItIsFresh)
{
    auto a = world.device(u"Studio"_s);
    PeerRecord old = otherRecord(u"Old phone"_s, 'o', Date{world.now().sinceReference - 120});
    publishAs(u"OLD"_s, old);
    a->session.start();
    polls();
    EXPECT_EQ(a->session.phaseKind(), Kind::waitingForPeer);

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
    a->store.add(PairedPeer{u"KNOWN"_s, u"Known"_s, DeviceRole::phone, known.pubKeyAgreement, world.now(), false});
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
    FolderCloudDatabase signedOut(world.cloud.folder(), {&a->settings, a->id});
    a->settings.setString(QString(FolderCloudDatabase::accountStatusKey), u"noAccount"_s);
    PairingSession session(PairingCloud(signedOut, a->id), a->store, world.timers, world.clock(),
                           test::PairingDevice::options(u"Studio"_s));
    session.start();
    EXPECT_EQ(session.phase(), PairingSession::Phase::noICloud(PairingSession::noAccountText));

    a->settings.setString(QString(FolderCloudDatabase::accountStatusKey), u"available"_s);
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
    EXPECT_FALSE(recordOf(*a)->approvedAt);
    const Date heartbeat = recordOf(*a)->heartbeatAt;
    polls();
    EXPECT_EQ(recordOf(*a)->heartbeatAt, heartbeat) << "a cancelled loop publishes no more";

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
    a.reset();
    EXPECT_EQ(world.timers.pendingCount(), 0) << "its polling loop ended with it";
}

TEST_F(PairingSessionTest, FailsWithTheErrorOfAnUnusablePeerKey)
{
    auto a = world.device(u"Studio"_s);
    PeerRecord broken = otherRecord(u"Broken"_s, 'b', world.now());
    broken.pubKeyAgreement = QByteArray(5, 'k');
    publishAs(u"BROKEN"_s, broken);
    a->session.start();
    EXPECT_EQ(a->session.phaseKind(), Kind::failed);
    EXPECT_FALSE(a->session.text().isEmpty());
    EXPECT_TRUE(a->session.running());
    a->session.start();
    EXPECT_EQ(a->session.phaseKind(), Kind::failed) << "try again needs a cancel first";
}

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
        ASSERT_EQ(a->session.phaseKind(), Kind::paired);
        // The third device publishes too, but is not paired with the first.
        c->session.start();
        polls();
        c->session.cancel();
        a->store.add(PairedPeer{u"LEGACY"_s, u"Old phone"_s, DeviceRole::phone, QByteArray(32, 'l'), world.now(), true});
        world.timers.advance(20s);
    }
    QStringList names() { return world.cloud.names(); }
    QStringList directory() { return test::await(PairingCloud(world.cloud, a->id).directory()); }

    std::unique_ptr<test::PairingDevice> a, b, c;
};

TEST_F(PairingRevokeTest, RevokingOnePeerRemovesItsRecordAndKeepsTheRest)
{
    const QString bRecord = PairingCloud::deviceRecordName(b->id);
    ASSERT_TRUE(names().contains(bRecord));
    a->session.revoke(a->store.peers()[0]);
    EXPECT_EQ(a->store.peers().size(), 1);
    EXPECT_FALSE(names().contains(bRecord));
    EXPECT_FALSE(directory().contains(b->id));
    EXPECT_TRUE(names().contains(PairingCloud::deviceRecordName(a->id)));
    EXPECT_TRUE(a->identity.agreementKey()) << "keys stay while a peer remains";
}

TEST_F(PairingRevokeTest, RevokingTheLastPeerRemovesOnlyThisDevicesRecordsAndKeys)
{
    const QByteArray oldKey = a->identity.agreementKey()->publicKey();
    const QStringList others{PairingCloud::deviceRecordName(b->id), PairingCloud::deviceRecordName(c->id)};
    QSignalSpy changed(&a->store, &PairingStore::changed);
    // The legacy peer first, so the last one revoked is the current device.
    auto peers = a->store.peers();
    ASSERT_EQ(peers.size(), 2);
    a->session.revoke(peers[1]);
    a->session.revoke(peers[0]);
    EXPECT_TRUE(a->store.peers().isEmpty());
    EXPECT_GE(changed.size(), 2);
    EXPECT_FALSE(names().contains(PairingCloud::deviceRecordName(a->id)));
    EXPECT_FALSE(names().contains(u"peer-mac"_s)) << "this device's legacy record goes";
    EXPECT_FALSE(directory().contains(a->id));
    for (const QString &other : others)
        EXPECT_TRUE(names().contains(other)) << qPrintable(other);
    EXPECT_TRUE(directory().contains(c->id));
    EXPECT_TRUE(names().contains(PairingCloud::directoryName));

    // New keys, so a new attempt publishes a different key and shows a different code.
    a->session.start();
    EXPECT_NE(recordOf(*a)->pubKeyAgreement, oldKey);
}

} // namespace
} // namespace kestrel
