#include "kit/net/sockettransport.h"
#include "kit/net/tcptransport.h"

#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// What one transport reported.
struct Recorder {
    QByteArray bytes;
    int chunks = 0;
    // Size of the biggest single delivery, which the total in bytes could not show.
    qsizetype largestChunk = 0;
    int closes = 0;
    std::optional<QString> reason;
    bool bytesAfterClose = false;

    // The handlers capture this recorder's address, so it must stay in place for as long as the
    // transport may call them.
    void attach(WireTransport &transport)
    {
        transport.onBytes = [this](const QByteArray &chunk) {
            // Or-ing keeps the flag set once a chunk has come after a close, whatever follows.
            bytesAfterClose |= closes > 0;
            bytes += chunk;
            ++chunks;
            largestChunk = std::max(largestChunk, chunk.size());
        };
        transport.onClosed = [this](const std::optional<QString> &why) {
            ++closes;
            // An empty reason means a close without an error. Since reason also starts out empty,
            // closes has to be checked to know that a close was reported at all.
            reason = why;
        };
    }
};

// A listener that keeps the descriptors it accepts, for transports that take a descriptor.
class DescriptorListener final : public QTcpServer {
public:
    // In order of acceptance: the fixture's client is at 0, a further connection made by a test at
    // 1.
    std::vector<qintptr> accepted;

protected:
    // The base method would build a QTcpSocket and queue it as pending. Here neither happens, so
    // tests wait on the accepted list and not on hasPendingConnections().
    void incomingConnection(qintptr descriptor) override { accepted.push_back(descriptor); }
};

// How the server's end of a link is made: over a Qt socket, or over the bare descriptor
// watched through a poller.
enum class Accepted { qtSocket, polledDescriptor };

// A listener on 127.0.0.1 and one client connected to it, both wrapped.
struct Loopback : ::testing::TestWithParam<Accepted> {
    DescriptorListener server;
    // Members are destroyed in reverse order, so the poller outlives the accepted transport that
    // was built with it.
    SocketPoller poller;
    std::unique_ptr<TCPTransport> client;
    std::unique_ptr<WireTransport> accepted;
    Recorder clientSide;
    Recorder serverSide;

    void SetUp() override
    {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        client = std::make_unique<TCPTransport>(QStringLiteral("127.0.0.1"), server.serverPort());
        clientSide.attach(*client);
        client->start();
        // The wait runs the event loop, which the listener needs in order to accept.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !server.accepted.empty(); }, 5000));
        accepted = acceptedEnd(server.accepted.front());
        serverSide.attach(*accepted);
        accepted->start();
    }

    std::unique_ptr<WireTransport> acceptedEnd(qintptr descriptor)
    {
        if (GetParam() == Accepted::polledDescriptor)
            return std::make_unique<SocketTransport>(int(descriptor), TCPTransport::peerAddressOf(descriptor), poller);
        auto *socket = new QTcpSocket;
        // Adopts a descriptor that is already connected, so the socket starts in the connected
        // state with no connectToHost().
        socket->setSocketDescriptor(descriptor);
        return std::make_unique<TCPTransport>(socket);
    }
};

// Each TEST_P below runs once per value. The lambda supplies the last part of the test's name,
// which GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, Loopback, ::testing::Values(Accepted::qtSocket, Accepted::polledDescriptor),
                         [](const auto &info) {
                             return info.param == Accepted::qtSocket ? "QtSocket" : "PolledDescriptor";
                         });

TEST_P(Loopback, CarriesBytesBothWaysInOrder)
{
    // With the 6 bytes of "hello " this is 3,145,734 bytes, so at 65,536 a chunk it takes at least
    // 49 deliveries.
    QByteArray big(3 * 1024 * 1024, Qt::Uninitialized);
    // The i / 251 term breaks the 256-byte period of i * 31, so a lost or swapped block shows.
    // Byte 65,536 would otherwise repeat byte 0, but becomes 65536 / 251 = 261, which is 5 in a
    // char.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 31 + i / 251);
    client->send("hello ");
    client->send(big);
    accepted->send("welcome");
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverSide.bytes.size() == big.size() + 6; }, 10000));
    EXPECT_TRUE(serverSide.bytes == "hello " + big);
    EXPECT_LE(serverSide.largestChunk, 65536);
    ASSERT_TRUE(QTest::qWaitFor([&] { return clientSide.bytes == "welcome"; }, 5000));
    EXPECT_EQ(serverSide.closes + clientSide.closes, 0);
}

TEST_P(Loopback, MoreThanTheSystemTakesAtOnceLeavesAsTheReaderDrainsItAndIsToldAsItGoes)
{
    // A reader that reads nothing until the server has handed the system all it would take.
    const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.serverPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This blocking connect returns although no event loop is running, since the kernel completes
    // the handshake from the listen queue. The accept itself happens in the wait that follows.
    ASSERT_EQ(::connect(reader, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.accepted.size() == 2; }, 5000));
    const std::unique_ptr<WireTransport> writer = acceptedEnd(server.accepted[1]);
    qint64 acknowledged = 0, queuedTotal = 0;
    // Both arguments are running totals, not steps: at the end each equals the 16,777,216 bytes of
    // big plus the 3 of "end".
    writer->onSendProgress = [&](qint64 written, qint64 queued) {
        acknowledged = written;
        queuedTotal = queued;
    };
    writer->start();
    QByteArray big(16 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 4099);
    writer->send(big);
    writer->send("end");
    // Nobody reads during this pause, so the system's buffers fill and the rest has to stay queued
    // in the writer.
    QTest::qWait(50);
    EXPECT_GT(writer->unsentBytes(), 0) << "the system took it all";
    QByteArray received;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            char chunk[65536];
            // MSG_DONTWAIT ends the loop when the buffer is empty and gives control back to the
            // event loop. A blocking recv would stall the writer, which runs on this same thread.
            for (ssize_t n; (n = ::recv(reader, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
                received.append(chunk, n);
            // The last bytes can be read before the writer has reported them written, so both
            // totals must match.
            return received.size() == big.size() + 3 && acknowledged == received.size();
        },
        20000));
    ::close(reader);
    EXPECT_TRUE(received == big + "end");
    EXPECT_EQ(writer->unsentBytes(), 0);
    EXPECT_EQ(queuedTotal, big.size() + 3);
}

TEST_P(Loopback, ClosingAfterASendStillDeliversWhatWasSent)
{
    accepted->send("refused\n");
    accepted->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clientSide.closes > 0; }, 5000));
    EXPECT_EQ(clientSide.bytes, "refused\n");
    EXPECT_EQ(clientSide.reason, std::nullopt);
    EXPECT_EQ(serverSide.closes, 1);
}

TEST_P(Loopback, APeerThatClosesEndsTheStreamOnceWithNoReasonAfterItsLastBytes)
{
    client->send("last words");
    client->close();
    // The second close must be harmless: closes is still expected to be 1 below.
    client->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverSide.closes > 0 && clientSide.closes > 0; }, 5000));
    // Time for a wrongly repeated report to arrive before the counts are checked.
    QTest::qWait(20);
    EXPECT_EQ(serverSide.bytes, "last words");
    EXPECT_EQ(serverSide.closes, 1);
    EXPECT_EQ(serverSide.reason, std::nullopt);
    EXPECT_FALSE(serverSide.bytesAfterClose);
    // The owner's own close is reported once, with no reason.
    EXPECT_EQ(clientSide.closes, 1);
    EXPECT_EQ(clientSide.reason, std::nullopt);
    // Both ends drop their handlers once the end is reported, and never report again.
    EXPECT_FALSE(accepted->onBytes);
    EXPECT_FALSE(accepted->onClosed);
    accepted->close();
    accepted->send("nobody");
    QTest::qWait(20);
    EXPECT_EQ(serverSide.closes, 1);
}

TEST_P(Loopback, TheOwnerMayDeleteTheTransportFromItsHandler)
{
    int calls = 0;
    accepted->onBytes = [&](const QByteArray &) {
        ++calls;
        // This may destroy the running lambda along with the transport that holds it, so the count
        // is raised first and nothing is touched afterwards.
        accepted.reset();
    };
    client->send("one");
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 5000));
    // By now the other end is gone: these bytes must reach no handler, and the client must learn
    // of the close.
    client->send("two");
    ASSERT_TRUE(QTest::qWaitFor([&] { return clientSide.closes > 0; }, 5000));
    EXPECT_EQ(calls, 1);
}

TEST(TCPTransport, ConnectingWhereNobodyListensEndsWithAReason)
{
    // Listening and closing again yields a port number that was just free, so the connection
    // attempt finds no listener there.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();

    TCPTransport transport(QStringLiteral("127.0.0.1"), port);
    Recorder recorder;
    recorder.attach(transport);
    transport.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.closes > 0; }, 5000));
    EXPECT_EQ(recorder.closes, 1);
    ASSERT_TRUE(recorder.reason);
    EXPECT_FALSE(recorder.reason->isEmpty());
}

TEST(TCPTransport, AnAcceptedConnectionDeliversWhatArrivedBeforeStart)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(raw.waitForConnected(5000));
    raw.write("early\n");
    raw.disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000));
    QTcpSocket *socket = server.nextPendingConnection();
    // The bytes now sit in the socket's buffer before any transport exists, so start() has to pick
    // them up without waiting for new data to arrive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket->bytesAvailable() > 0; }, 5000));

    TCPTransport transport(socket);
    Recorder recorder;
    recorder.attach(transport);
    transport.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.closes > 0; }, 5000));
    EXPECT_EQ(recorder.bytes, "early\n");
    EXPECT_EQ(recorder.reason, std::nullopt);
}

TEST(TCPTransport, KnowsALinkFromThisMachineWhateverTheListenerBoundTo)
{
    // A listener on every address sees an IPv4 client as ::ffff:127.0.0.1.
    for (const auto &bound : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::Any)}) {
        SCOPED_TRACE(bound.toString().toStdString());
        QTcpServer server;
        ASSERT_TRUE(server.listen(bound, 0));
        TCPTransport client(QStringLiteral("127.0.0.1"), server.serverPort());
        client.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000));
        // The peer address is asked for without start(), so it has to be known from the socket
        // alone.
        TCPTransport accepted(server.nextPendingConnection());
        EXPECT_TRUE(accepted.peerIsLoopback());
    }
}

} // namespace
} // namespace kestrel
