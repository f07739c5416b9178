/*
 * Times the same bytes travelling from the lab's public node to hostA through three readers:
 * PunchTransport, CumulativeAckPeer and plain TCP. The two punched readers share one kind of
 * sender, which starts its clock and sends when a stream opens to it. Each socket is created while
 * NetLab::Entered holds its node and used after that scope ends, so the code relies on a socket
 * staying with the node it was created in. Both ends live on one thread, and spinUntil runs the
 * event loop that serves them. A reading whose set-up fails comes back as a default Reading.
 */
#include "support/punchreadings.h"

#include "kit/net/punchpacket.h"
#include "kit/net/tcptransport.h"
#include "kit/net/udpsocket.h"
#include "kit/punch/punchtransport.h"
#include "support/cumulativeackpeer.h"
#include "support/punchserverend.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <vector>

namespace kestrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a punched reading must be built with this key and session.
const QByteArray readingKey(32, 'k');
constexpr quint64 readingSession = 0x5eed;

double secondsSince(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

// A punched sender on the public segment, serving `bytes` to whoever opens a stream to it.
struct PublicSender {
    PublicSender(NetLab &lab, const QByteArray &bytes)
    {
        // Starts as an error only because the real result is assigned inside the narrower scope
        // below.
        Result<std::shared_ptr<UDPSocket>> opened = Error{QString()};
        {
            NetLab::Entered in(lab, NetLab::Node::pub);
            opened = UDPSocket::open(QString::fromLatin1(NetLab::publicAddress), 0);
        }
        // Leaves `end` null, which the readers test before they use `at`.
        if (!opened)
            return;
        at = PeerEndpoint{QString::fromLatin1(NetLab::publicAddress), (*opened)->localPort()};
        // The callback keeps `this`, so a PublicSender must stay where it was built.
        end = std::make_unique<PunchServerEnd>(*opened, readingSession, readingKey, [this, bytes](PunchTransport &t) {
            began = Clock::now();
            t.send(bytes);
        });
    }
    // Runs up to the moment of the call, so read it right after the wait; it is 0 if no stream
    // ever opened.
    double seconds() const { return began ? secondsSince(*began) : 0; }

    std::unique_ptr<PunchServerEnd> end;
    PeerEndpoint at;
    std::optional<Clock::time_point> began;
};

} // namespace

// Checks `done` every 2 ms while events run. The limit is only looked at on those ticks, and the
// last check decides the result, so a condition met just as time runs out still counts.
bool spinUntil(const std::function<bool()> &done, std::chrono::seconds limit)
{
    const auto began = Clock::now();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || Clock::now() - began > limit)
            loop.quit();
    });
    poll.start(2);
    if (!done())
        loop.exec();
    return done();
}

// A repeated seq adds to the packets and duplicates but not to the bytes. The table grows past the
// seq it needs: seq 1024 on a table of 1024 resizes it to 2048.
void DataCount::note(quint32 seq, qsizetype bytes)
{
    ++m_packets;
    if (seq >= m_seen.size())
        m_seen.resize(size_t(seq) + 1024);
    if (m_seen[seq])
        ++m_duplicates;
    else
        m_bytes += bytes;
    m_seen[seq] = true;
}

Reading readWithOwnClient(NetLab &lab, const QByteArray &bytes, std::chrono::seconds limit)
{
    PublicSender sender(lab, bytes);
    Result<std::shared_ptr<UDPSocket>> socket = Error{QString()};
    {
        NetLab::Entered in(lab, NetLab::Node::hostA);
        socket = UDPSocket::open(0);
    }
    if (!sender.end || !socket)
        return {};
    PunchTransport reader(PunchTransport::Role::client, readingSession, sender.at, readingKey, *socket,
                          PunchClock::system());
    QByteArray received;
    reader.onBytes = [&](const QByteArray &chunk) { received += chunk; };
    DataCount count;
    (*socket)->onDatagram = [&](const QByteArray &datagram, const PeerEndpoint &from) {
        // Decoded here so that data packets are counted before the transport handles them, repeats
        // included.
        const auto packet = PunchPacket::decode(datagram, readingKey);
        if (!packet)
            return;
        if (packet->kind == PunchPacket::Kind::data)
            count.note(packet->seq, packet->payload.size());
        reader.receive(*packet, from);
    };
    reader.begin();
    reader.start();
    Reading out;
    // Waiting for the size alone also ends on too many bytes; the comparison then rejects wrong
    // content.
    out.complete = spinUntil([&] { return received.size() >= bytes.size(); }, limit) && received == bytes;
    out.seconds = sender.seconds();
    out.dataPackets = count.packets();
    out.duplicates = count.duplicates();
    out.streamBytes = count.bytes();
    (*socket)->onDatagram = nullptr;
    return out;
}

Reading readWithCumulativeAckPhone(NetLab &lab, const QByteArray &bytes, std::chrono::seconds limit)
{
    PublicSender sender(lab, bytes);
    QUdpSocket socket;
    {
        NetLab::Entered in(lab, NetLab::Node::hostA);
        // Binding creates the native socket, so it has to happen inside this scope.
        if (!socket.bind(QHostAddress::AnyIPv4, 0))
            return {};
    }
    if (!sender.end)
        return {};
    const QHostAddress to(sender.at.host);
    const quint16 port = sender.at.port;
    CumulativeAckPeer phone(
        readingSession, readingKey, [&](const QByteArray &datagram) { socket.writeDatagram(datagram, to, port); },
        Timers::system());
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&] {
        // Drains everything waiting, since Qt does not signal readyRead again for datagrams left
        // unread.
        while (socket.hasPendingDatagrams())
            phone.receive(socket.receiveDatagram().data());
    });
    phone.start();
    Reading out;
    out.complete = spinUntil([&] { return phone.received().size() >= bytes.size(); }, limit) && phone.received() == bytes;
    out.seconds = sender.seconds();
    out.dataPackets = phone.dataPackets();
    out.duplicates = phone.duplicates();
    out.beyondBuffer = phone.beyondBuffer();
    return out;
}

Reading readWithTcp(NetLab &lab, const QByteArray &bytes, std::chrono::seconds limit)
{
    QTcpServer server;
    {
        NetLab::Entered in(lab, NetLab::Node::pub);
        if (!server.listen(QHostAddress(QString::fromLatin1(NetLab::publicAddress)), 0))
            return {};
    }
    int fd = -1;
    {
        NetLab::Entered in(lab, NetLab::Node::hostA);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    // Timed from the connect: its round trip stands for a request's.
    const auto began = Clock::now();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.serverPort());
    inet_pton(AF_INET, NetLab::publicAddress, &to.sin_addr);
    // This blocking connect can finish before the server accepts, because the kernel completes the
    // handshake for a listening socket.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return {};
    auto *socket = new QTcpSocket;
    socket->setSocketDescriptor(fd);
    TCPTransport reader(socket);
    QByteArray received;
    reader.onBytes = [&](const QByteArray &chunk) { received += chunk; };
    reader.start();
    if (!server.waitForNewConnection(10000))
        return {};
    TCPTransport sender(server.nextPendingConnection());
    sender.start();
    sender.send(bytes);
    Reading out;
    out.complete = spinUntil([&] { return received.size() >= bytes.size(); }, limit) && received == bytes;
    // Includes the connect, whereas the punched readings count from the stream's opening at the
    // sender.
    out.seconds = secondsSince(began);
    return out;
}

} // namespace kestrel::test
