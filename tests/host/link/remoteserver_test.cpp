#include "support/serverfixture.h"

#include "host/link/readyprobe.h"

#include "kit/core/appversion.h"
#include "kit/core/buildinfo.h"
#include "kit/net/tcptransport.h"
#include "kit/pairing/localkey.h"
#include "kit/wire/clienthandshake.h"
#include "kit/wire/constants.h"
#include "support/logcapture.h"
#include "support/manualtimers.h"

#include <QJsonObject>
#include <QTcpSocket>
#include "support/memorytransport.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class RemoteServerTest : public ServerFixture {
protected:
    QString registry() const { return dir.filePath(u"services"_s); }

    std::unique_ptr<RemoteServer> serverOn(quint16 port)
    {
        RemoteServer::Options options = serverOptions;
        options.port = port;
        return std::make_unique<RemoteServer>(env, options);
    }

    // Whether a fresh TCP connection gets a challenge.
    bool challenged(quint16 port)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(2000))
            return false;
        return FakeOpenCodeServer::waitUntil([&] { return socket.canReadLine(); }, std::chrono::seconds(2))
               && socket.readLine().contains("\"challenge\"");
    }
};

TEST_F(RemoteServerTest, PortComesFromTheSettings)
{
    EXPECT_EQ(RemoteServer::configuredPort(settings), 8766);
    const struct {
        qint64 stored;
        quint16 port;
    } cases[] = {{9100, 9100}, {0, 0}, {-1, 8766}, {70000, 8766}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        settings.setInteger(QString(RemoteServer::portKey), c.stored);
        EXPECT_EQ(RemoteServer::configuredPort(settings), c.port);
    }
    EXPECT_EQ(appVersion(),
              QString::fromUtf8(build::version) + u" build "_s + QString::fromUtf8(build::number));
}

TEST_F(RemoteServerTest, ServesAndAdvertisesUntilPausedAndAgainWhenResumed)
{
    server = serverOn(0);
    LogCapture logs;
    server->setPaused(true);
    server->start();
    EXPECT_FALSE(server->listening()); // paused: nothing starts
    EXPECT_TRUE(DnsSdRegistry::browse(registry(), QString(Wire::serviceType)).isEmpty());

    QSignalSpy paused(server.get(), &RemoteServer::pausedChanged);
    server->setPaused(false);
    ASSERT_TRUE(server->listening());
    const quint16 port = server->serverPort();
    server->start(); // harmless while serving
    EXPECT_EQ(server->serverPort(), port);
    auto advertised = DnsSdRegistry::browse(registry(), QString(Wire::serviceType));
    ASSERT_EQ(advertised.size(), 1);
    EXPECT_EQ(advertised[0].port, port);
    EXPECT_TRUE(challenged(port));

    // An authenticated link outlives the pause and is still answered.
    WireTestClient *client = connect(localKey(), u"Workspace"_s, std::nullopt);
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !client->events().isEmpty(); }));
    server->setPaused(true);
    server->setPaused(true);
    EXPECT_FALSE(server->listening());
    EXPECT_FALSE(challenged(port));
    EXPECT_TRUE(DnsSdRegistry::browse(registry(), QString(Wire::serviceType)).isEmpty());
    client->write(*client->seal(Wire::Request(Wire::RequestKind::status).encode().value()));
    ASSERT_TRUE(client->waitFinished());
    EXPECT_EQ(client->kinds(), list("ready,status,done"));
    EXPECT_EQ(logs.messages(u"kestrel.server"_s).count(u"remote access paused"_s), 2); // once per pause
    EXPECT_EQ(paused.count(), 2);
}

// "status" is answered from the probe the link's "ready" made while it is fresh, so a
// status request costs OpenCode nothing; a probe that failed is never the answer.
TEST_F(RemoteServerTest, StatusIsAnsweredFromTheReadyProbeWhileItIsFresh)
{
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    env->readyProbe = std::make_shared<ReadyProbe>([&] { return now; });
    startServer();
    const auto probes = [&] { return opencode.requestsTo(u"/global/health"_s).size(); };

    const QList<Wire::Event> fresh = answer(*ask(request("status")));
    ASSERT_EQ(fresh.size(), 2);
    ASSERT_TRUE(fresh.first().capabilities);
    EXPECT_EQ(fresh.first().capabilities->opencodeVersion, opencode.version());
    EXPECT_EQ(probes(), 1);

    now += std::chrono::seconds(2);
    opencode.route("GET", u"/global/health"_s, FakeReply::empty(500));
    EXPECT_EQ(answerKinds(*ask(request("status"))), list("failed,done"));
    // The link's accept and the status each asked again; the link's ready asked too, unless it
    // joined the probe its accept began.
    EXPECT_GE(probes(), 3);
    EXPECT_LE(probes(), 4);
}

TEST_F(RemoteServerTest, ALinkAcceptedStartsTheProbeItsReadyNeedsWhileItsClientAnswersTheChallenge)
{
    opencode.route("GET", u"/global/health"_s, FakeReply::hold());
    startServer();
    const QByteArray key = pairPhone();
    const auto probes = [&] { return opencode.requestsTo(u"/global/health"_s).size(); };
    QTcpSocket stranger; // says nothing: its accept alone starts the probe
    stranger.connectToHost(QHostAddress::LocalHost, port());
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return probes() == 1; }));

    // Links that come while it runs, and their ready, wait for that one probe.
    WireTestClient *first = connect(key, u"Phone"_s, request("status"));
    WireTestClient *second = connect(key, u"Phone"_s, request("status"));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return clients.clients().size() == 2; }));
    EXPECT_EQ(first->phase(), WireTestClient::Phase::awaitingReady);
    opencode.releaseHeld(FakeReply::json(QJsonObject{{u"healthy"_s, true}, {u"version"_s, opencode.version()}}));
    ASSERT_TRUE(first->waitFinished());
    ASSERT_TRUE(second->waitFinished());
    EXPECT_EQ(answerKinds(*first), list("status,done"));
    EXPECT_EQ(answerKinds(*second), list("status,done"));
    EXPECT_EQ(probes(), 1);
}

TEST_F(RemoteServerTest, APortInUseIsAConflictUntilAFreshListenerIsReady)
{
    auto blocker = std::make_unique<QTcpServer>();
    ASSERT_TRUE(blocker->listen(QHostAddress::LocalHost, 0));
    const quint16 port = blocker->serverPort();

    server = serverOn(port);
    QSignalSpy conflicts(server.get(), &RemoteServer::conflictChanged);
    LogCapture logs;
    server->start();
    EXPECT_TRUE(server->conflict());
    EXPECT_FALSE(server->listening());
    const QStringList lines = logs.messages(u"kestrel.server"_s);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().startsWith(u"listener failed: "_s));

    // The failed listener is kept: starting again does not retry behind the user's back.
    blocker.reset();
    server->start();
    EXPECT_FALSE(server->listening());
    EXPECT_TRUE(server->conflict());

    server->setPaused(true);
    server->setPaused(false);
    EXPECT_TRUE(server->listening());
    EXPECT_FALSE(server->conflict());
    EXPECT_EQ(conflicts.count(), 2);
    EXPECT_TRUE(challenged(port));
}

TEST_F(RemoteServerTest, AChangeOfPeersRestartsWhatDependsOnThemWhileServing)
{
    startServer();
    server->start(); // a second start installs no second observer
    QSignalSpy restarted(server.get(), &RemoteServer::peersChanged);
    const QByteArray key = pairPhone();
    EXPECT_EQ(restarted.size(), 0) << "the restart waits for the store's change to finish";
    ASSERT_TRUE(restarted.wait(2000));
    EXPECT_EQ(restarted.size(), 1);

    // The new peer is let in by the running server.
    auto *client = connect(key, u"Phone"_s, request("capabilities"));
    ASSERT_TRUE(client->waitFinished());
    ASSERT_FALSE(client->events().isEmpty());
    EXPECT_EQ(client->events().first().kind, u"ready"_s);

    server->setPaused(true);
    pairing.clear();
    QCoreApplication::processEvents();
    EXPECT_EQ(restarted.size(), 1) << "nothing restarts while paused";
}

TEST_F(RemoteServerTest, StreamsHandedOverAreServedLikeTcpLinks)
{
    startServer();
    auto [near, far] = makeMemoryPipe();
    QByteArray received;
    far->onBytes = [&](const QByteArray &bytes) { received += bytes; };
    far->start();
    server->accept(std::move(near));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return received.endsWith('\n'); }));
    const auto challenge = Wire::Event::decode(received.chopped(1));
    ASSERT_TRUE(challenge.ok());
    EXPECT_EQ(challenge->kind, u"challenge"_s);
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{32}$"_s).match(challenge->text.value_or(QString())).hasMatch());
}

TEST_F(RemoteServerTest, TheLoopbackKeyOpensTheServerOnlyFromThisMachine)
{
    const QByteArray phoneKey = pairPhone();
    startServer();
    // A handed-over stream never comes from loopback (a punched stream); a TCP link to
    // 127.0.0.1 always does.
    const struct {
        const char *name;
        QByteArray key;
        bool loopback;
        std::optional<QString> refusal;
    } cases[] = {
        {"the workspace's key over loopback", localKey(), true, std::nullopt},
        {"the workspace's key from elsewhere", localKey(), false, u"This device isn't paired with this Mac."_s},
        {"a paired device from elsewhere", phoneKey, false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<kestrel::test::MemoryTransport> near, far;
        std::unique_ptr<TCPTransport> tcp;
        WireTransport *client = nullptr;
        if (c.loopback) {
            tcp = std::make_unique<TCPTransport>(u"127.0.0.1"_s, port());
            client = tcp.get();
        } else {
            std::tie(near, far) = makeMemoryPipe();
            client = far.get();
        }
        Wire::ClientHandshake attempt(client, c.key, u"Somebody"_s, request("status"));
        QList<Wire::Event> events;
        QObject::connect(&attempt, &Wire::ClientHandshake::eventReceived, &attempt,
                         [&](const Wire::Event &e) { events.append(e); });
        attempt.start(std::chrono::seconds(5));
        if (near)
            server->accept(std::move(near));
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return attempt.outcome().has_value(); }));
        if (c.refusal) {
            EXPECT_EQ(attempt.outcome(), Wire::ClientHandshake::Outcome::refused);
            EXPECT_EQ(attempt.refusal()->text, c.refusal);
        } else {
            EXPECT_EQ(attempt.outcome(), Wire::ClientHandshake::Outcome::committed);
            ASSERT_FALSE(events.isEmpty());
            EXPECT_EQ(events.first().kind, u"ready");
        }
    }
}

TEST_F(RemoteServerTest, APeersLinksBeyondItsShareMakeRoomByClosingItsIdleOnes)
{
    serverOptions.maxLinksPerPeer = 2;
    startServer();
    const QByteArray key = pairPhone();
    opencode.route("GET", u"/experimental/session"_s, FakeReply::hold());
    const auto ready = [&](std::optional<Wire::Request> request) {
        WireTestClient *client = connect(key, u"Phone"_s, std::move(request));
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return client->phase() == WireTestClient::Phase::finished || !client->events().isEmpty(); }));
        return client;
    };
    const auto closed = [](WireTestClient *c) { return c->waitFinished(std::chrono::seconds(5)) && c->closedByServer(); };

    WireTestClient *idleOne = ready(std::nullopt);
    WireTestClient *busyOne = ready(request("sessions"));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.heldCount() == 1; }));
    WireTestClient *third = ready(std::nullopt);
    EXPECT_TRUE(closed(idleOne)) << "the idle one made room";
    EXPECT_EQ(third->kinds(), list("ready"));

    // The third turns busy too; with no idle link left, a fourth is not let in.
    third->write(*third->seal(request("sessions").encode().value()));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.heldCount() == 2; }));
    WireTestClient *fourth = connect(key, u"Phone"_s, std::nullopt);
    EXPECT_TRUE(closed(fourth));
    EXPECT_TRUE(fourth->events().isEmpty());
    EXPECT_NE(busyOne->phase(), WireTestClient::Phase::finished);
    EXPECT_NE(third->phase(), WireTestClient::Phase::finished);

    // Another peer (this machine's workspace) has a share of its own.
    EXPECT_EQ(answerKinds(*ask(request("status"))), list("status,done"));
    opencode.releaseHeld(FakeReply::json(QJsonArray()));
    ASSERT_TRUE(busyOne->waitFinished());
    EXPECT_EQ(answerKinds(*busyOne), list("sessions,done"));
}

TEST_F(RemoteServerTest, LinksStopShortOfTheDescriptorReserveAndComeBackWhenOthersClose)
{
    ManualTimers timers; // no deadline closes a link here
    env->timers = &timers;
    // A limit that leaves room for a few links beyond what is open now; each link here holds
    // two descriptors of this process, the client's and the server's.
    const qint64 openNow = DescriptorRoom::measure().open;
    const qint64 limit = openNow + 8 + 128;
    ASSERT_EQ(DescriptorRoom::reserveFor(limit), 128);
    serverOptions.descriptors = [limit] {
        DescriptorRoom::Figures figures = DescriptorRoom::measure();
        figures.limit = limit;
        return figures;
    };
    startServer();
    std::vector<std::unique_ptr<QTcpSocket>> links;
    const auto challengedLinks = [&] {
        return std::count_if(links.begin(), links.end(), [](const auto &s) {
            return s->state() == QAbstractSocket::ConnectedState && s->bytesAvailable() > 0;
        });
    };
    const auto settled = [&] {
        return std::all_of(links.begin(), links.end(), [](const auto &s) {
            return s->state() == QAbstractSocket::UnconnectedState || s->bytesAvailable() > 0;
        });
    };
    for (int i = 0; i < 12; ++i) {
        links.push_back(std::make_unique<QTcpSocket>());
        links.back()->connectToHost(QHostAddress::LocalHost, port());
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil(settled));
    }
    // The count is taken afresh only now and then, and here each link holds two descriptors
    // where the server counts one: the links stop a few past the line, well inside the reserve.
    const auto taken = challengedLinks();
    EXPECT_GE(taken, 2);
    EXPECT_LE(taken, 8);
    EXPECT_EQ(server->turnedAway(), 12 - taken);
    EXPECT_LE(DescriptorRoom::measure().open, limit - 128 + 16);

    // Closing the links gives their room back.
    links.clear();
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server->waitingCount() == 0; }));
    EXPECT_TRUE(challenged(server->serverPort()));
}

TEST_F(RemoteServerTest, RefusedLinksCloseEarlyOldestFirstWhenDescriptorsRunShort)
{
    ManualTimers timers; // the 0.5 s close after a refusal never comes on its own here
    env->timers = &timers;
    const qint64 openNow = DescriptorRoom::measure().open;
    // Room for a few links beyond what is open now. Each link here holds two descriptors of this
    // process; the clients' are not counted, as a server's own count would not hold them.
    const qint64 limit = openNow + 16 + 128;
    std::vector<WireTestClient *> refused;
    serverOptions.descriptors = [limit, &refused] {
        DescriptorRoom::Figures figures = DescriptorRoom::measure();
        figures.limit = limit;
        figures.open -= std::count_if(refused.begin(), refused.end(), [](auto *c) {
            return c->socket().state() != QAbstractSocket::UnconnectedState;
        });
        return figures;
    };
    startServer();
    const QByteArray key = pairPhone();
    for (int i = 0; i < 30; ++i) {
        refused.push_back(connect(QByteArray(32, 'x'), u"Eve"_s, request("status")));
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return refused.back()->plainEvents().size() == 2; }))
            << "link " << i << " was told why";
    }
    // Every one was let in and told why; the oldest closed before their time to make room.
    EXPECT_EQ(server->turnedAway(), 0);
    const auto closedEarly = std::count_if(refused.begin(), refused.end(), [](auto *c) { return c->closedByServer(); });
    EXPECT_GE(closedEarly, 14);
    EXPECT_TRUE(refused.front()->closedByServer());
    EXPECT_FALSE(refused.back()->closedByServer());
    // A paired device still gets in.
    WireTestClient *phone = run(key, u"Phone"_s, request("status"));
    EXPECT_EQ(answerKinds(*phone), list("status,done"));
}

} // namespace
} // namespace kestrel::test
