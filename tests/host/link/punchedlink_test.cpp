// A paired Mac that the local network does not show: the link punches a hole to the Mac's
// punch listener, whose stream the server serves like any other link.
#include "linkfixture.h"

#include "kit/pairing/clouddatabasefolder.h"
#include "kit/punch/punchclient.h"
#include "kit/punch/punchlistener.h"
#include "support/stunresponder.h"

#include <QJsonArray>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// Both ends of a punched link live in this one process: the fixture holds the Mac's side (MAC-A)
// with its listener, and each test builds the other side (MAC-B) with its own settings, keychain
// and store. The two share one cloud folder and one STUN responder.
class PunchedLinkTest : public LinkFixture {
protected:
    PunchedLinkTest()
    {
        settings.setString(u"PunchCandidateAddresses"_s, u"127.0.0.1"_s);
        // env borrows the listener by raw pointer while the fixture owns it; it is set here so
        // that it is in place before a test calls startServer().
        listener = std::make_unique<PunchListener>(punchEnvironment(pairing, settings, u"MAC-A"_s));
        env->punch = listener.get();
    }

    // Serves both ends: the listener passes MAC-A with the Mac's store, the clients pass MAC-B
    // with theirs, and both get the same cloud folder and STUN endpoint. Store and settings are
    // kept as pointers, so they must outlive whatever is built from the result.
    PunchEnvironment punchEnvironment(PairingStore &store, Settings &deviceSettings, const QString &id)
    {
        PunchEnvironment punch;
        punch.store = &store;
        punch.settings = &deviceSettings;
        punch.cloud.emplace(cloud, id);
        punch.publisher = std::make_shared<CandidatePublisher>(store, id);
        punch.stunServers = {StunServer{stun.endpoint().host, stun.endpoint().port}};
        punch.bindAddress = u"127.0.0.1"_s;
        return punch;
    }

    // Each side stores the other's public agreement key under the other's id, so a pairing takes
    // one call per direction.
    static PairedPeer macPeer(const QString &id, const DeviceIdentity &identity)
    {
        return PairedPeer{id, id, DeviceRole::mac, identity.agreementKey().value().publicKey(), Date::now(), false};
    }

    // cloud and stun are declared before listener, so they are destroyed after it; the listener
    // was built from both.
    FolderCloudDatabase cloud{dir.filePath(u"cloud"_s)};
    StunResponder stun;
    std::unique_ptr<PunchListener> listener;
};

TEST_F(PunchedLinkTest, AMacNoDiscoveryFindsIsReachedThroughAPunchedHole)
{
    opencode.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonArray{}); });
    startServer();
    EXPECT_FALSE(listener->running()); // nothing paired yet: no socket

    // Instance B pairs with this Mac; the server starts its listener for the new peer.
    QTemporaryDir bDir;
    Settings bSettings(bDir.filePath(u"settings.ini"_s));
    bSettings.setString(u"PunchCandidateAddresses"_s, u"127.0.0.1"_s);
    MemoryKeychain bKeychain;
    DeviceIdentity bIdentity(bKeychain);
    PairingStore bStore(bSettings, bIdentity);
    pairing.add(macPeer(u"MAC-B"_s, bIdentity));
    const PairedPeer a = macPeer(u"MAC-A"_s, mac);
    bStore.add(a);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener->running(); }, 5000));
    EXPECT_EQ(listener->slotCount(), 1);

    auto linkEnv = linkEnvironment(&bStore);
    // Browsing a folder this test never fills finds no Mac, which leaves the punched path as the
    // way to reach it.
    linkEnv->makeBrowser = [folder = bDir.filePath(u"no-services"_s)] {
        return std::make_unique<DnsSdBrowser>(DnsSdBrowser::Mode::folderOnly, folder);
    };
    linkEnv->punched = std::make_shared<PunchClients>(punchEnvironment(bStore, bSettings, u"MAC-B"_s));
    CompanionLinkFactory links(linkEnv);
    // The link is a temporary that lives to the end of this statement, so it is still there while
    // readAll drains the stream.
    const QList<Wire::Event> events = readAll(*links.make(LinkTarget::peer(a))->stream(request("projects")));
    EXPECT_EQ(kinds(events), (QStringList{u"ready"_s, u"projects"_s, u"done"_s}));
    ASSERT_FALSE(clients.clients().isEmpty());
    EXPECT_EQ(clients.clients().last().name, u"Desk"_s);

    // Pausing stops the listener; resuming starts it again on the port it had.
    const quint16 port = listener->localPort();
    server->setPaused(true);
    // Checked without waiting: a pause or resume has taken effect once setPaused returns, whereas
    // the start after pairing above needs the event loop.
    EXPECT_FALSE(listener->running());
    server->setPaused(false);
    EXPECT_TRUE(listener->running());
    EXPECT_EQ(listener->localPort(), port);
}

TEST_F(PunchedLinkTest, APunchedLinkThatEndsAnyWayLeavesTheClientListAtOnce)
{
    const struct Case {
        const char *name;
        std::function<void()> end;
        bool listenerRuns;
    } cases[] = {
        {"remote access paused", [this] { server->setPaused(true); }, false},
        // The last device revoked: its link goes, and nothing is punched for nobody.
        {"device revoked", [this] { pairing.remove(u"MAC-B"_s); }, false},
    };
    opencode.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonArray{}); });
    startServer();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the pause the first case leaves behind, without which the listener would not run
        // for the second.
        server->setPaused(false);
        QTemporaryDir bDir;
        Settings bSettings(bDir.filePath(u"settings.ini"_s));
        bSettings.setString(u"PunchCandidateAddresses"_s, u"127.0.0.1"_s);
        MemoryKeychain bKeychain;
        DeviceIdentity bIdentity(bKeychain);
        PairingStore bStore(bSettings, bIdentity);
        pairing.add(macPeer(u"MAC-B"_s, bIdentity));
        const PairedPeer a = macPeer(u"MAC-A"_s, mac);
        bStore.add(a);
        ASSERT_TRUE(QTest::qWaitFor([&] { return listener->running(); }, 5000));
        auto linkEnv = linkEnvironment(&bStore);
        linkEnv->makeBrowser = [folder = bDir.filePath(u"no-services"_s)] {
            return std::make_unique<DnsSdBrowser>(DnsSdBrowser::Mode::folderOnly, folder);
        };
        linkEnv->punched = std::make_shared<PunchClients>(punchEnvironment(bStore, bSettings, u"MAC-B"_s));
        CompanionLinkFactory links(linkEnv);
        // A watch stays open instead of ending with an answer as projects does, so what closes it
        // below is c.end().
        Wire::Request watch = request("watch");
        watch.project = dir.path();
        watch.session = u"ses_1"_s;
        auto link = links.make(LinkTarget::peer(a));
        auto stream = link->stream(watch);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !clients.clients().isEmpty(); }, 10000));
        // One stream on the listener shows that the listed client came in through the punched
        // hole.
        ASSERT_EQ(listener->streamCount(), 1);

        c.end();
        // Ended through the connection's own path: the status menu no longer lists it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return clients.clients().isEmpty(); }, 200));
        // Polled because a removed peer, unlike a pause, reaches the listener through the event
        // loop.
        EXPECT_TRUE(QTest::qWaitFor([&] { return listener->running() == c.listenerRuns; }, 1000));
        EXPECT_EQ(listener->streamCount(), 0);
        // The device hears of the end too, by the fin.
        EXPECT_TRUE(QTest::qWaitFor([&] { return stream->isFinished(); }, 5000));
    }
}

} // namespace
} // namespace kestrel::test
