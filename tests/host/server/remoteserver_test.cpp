/*
 * Checks how the remote server starts, pauses, resumes and recovers its listener, and that it
 * greets new links with a challenge. Each server is built on the shared fixture, with a port
 * picked per test, and is observed from outside: through raw TCP connections, the service
 * registry, change signals and captured log lines. Pausing takes down the listener and its
 * advertisement but leaves established links alone, and resuming brings up a fresh listener. Spies
 * count from where they are created, so their place among the calls matters to the expected
 * totals.
 */
#include "serverfixture.h"

#include "kit/core/buildinfo.h"
#include "kit/pairing/localkey.h"
#include "kit/wire/constants.h"
#include "support/logcapture.h"
#include "support/memorytransport.h"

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
        // A copy, so the chosen port does not leak into the fixture's own options; 0 lets the
        // system pick a free one.
        RemoteServer::Options options = serverOptions;
        options.port = port;
        return std::make_unique<RemoteServer>(env, options);
    }

    // Whether a fresh TCP connection gets a challenge.
    bool challenged(quint16 port)
    {
        // The system can complete a TCP connection before the server handles it, so connecting
        // alone proves little: the challenge line must arrive too. A refused connection gives
        // false.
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
    // Zero is kept as a valid choice, while values outside the 16-bit range fall back to the
    // default. 70000 must not be merely narrowed, which would give 70000 - 65536 = 4464.
    const struct {
        qint64 stored;
        quint16 port;
    } cases[] = {{9100, 9100}, {0, 0}, {-1, 8766}, {70000, 8766}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        settings.setInteger(QString(RemoteServer::portKey), c.stored);
        EXPECT_EQ(RemoteServer::configuredPort(settings), c.port);
    }
    EXPECT_EQ(RemoteServer::appVersion(),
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

    // Created after the first pause, so it sees just two changes: the resume below and the later
    // pause. The log capture began earlier and counts both pauses.
    QSignalSpy paused(server.get(), &RemoteServer::pausedChanged);
    // Lifting the pause is enough to start listening; no further start() is needed.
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
    // The link has to be established before the pause, or it would be turned away like any new
    // connection.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !client->events().isEmpty(); }));
    server->setPaused(true);
    // Pausing twice must change nothing: no extra signal and no second log line.
    server->setPaused(true);
    EXPECT_FALSE(server->listening());
    EXPECT_FALSE(challenged(port));
    EXPECT_TRUE(DnsSdRegistry::browse(registry(), QString(Wire::serviceType)).isEmpty());
    client->write(*client->seal(Wire::Request(u"status"_s).encode().value()));
    ASSERT_TRUE(client->waitFinished());
    EXPECT_EQ(client->kinds(), list("ready,status,done"));
    EXPECT_EQ(logs.messages(u"kestrel.server"_s).count(u"remote access paused"_s), 2); // once per pause
    EXPECT_EQ(paused.count(), 2);
}

TEST_F(RemoteServerTest, APortInUseIsAConflictUntilAFreshListenerIsReady)
{
    auto blocker = std::make_unique<QTcpServer>();
    // Holding a port the system chose guarantees the clash without relying on a fixed number.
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

    // A pause and resume replaces the failed listener, which a plain start() leaves in place.
    server->setPaused(true);
    server->setPaused(false);
    EXPECT_TRUE(server->listening());
    EXPECT_FALSE(server->conflict());
    // One change into conflict and one out of it; the start() in between signals nothing.
    EXPECT_EQ(conflicts.count(), 2);
    EXPECT_TRUE(challenged(port));
}

TEST_F(RemoteServerTest, StreamsHandedOverAreServedLikeTcpLinks)
{
    startServer();
    auto [near, far] = makeMemoryPipe();
    QByteArray received;
    // The handler is attached before the pipe starts and the server gets its end, so the greeting
    // cannot be missed.
    far->onBytes = [&](const QByteArray &bytes) { received += bytes; };
    far->start();
    server->accept(std::move(near));
    // A message ends with a newline, which is cut off before decoding.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return received.endsWith('\n'); }));
    const auto challenge = Wire::Event::decode(received.chopped(1));
    ASSERT_TRUE(challenge.ok());
    EXPECT_EQ(challenge->kind, u"challenge"_s);
    // A missing text becomes an empty string, which fails the match for exactly 32 lowercase hex
    // digits.
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{32}$"_s).match(challenge->text.value_or(QString())).hasMatch());
}

} // namespace
} // namespace kestrel::test
