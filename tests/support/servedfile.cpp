/*
 * Builds a paired Mac and phone in one process, serves one file from a temporary project folder
 * and reads it back over three kinds of link. The constructor fills a Parts; each reader then
 * borrows its key, ports and project path, opens a socket with host A entered and wraps it in a
 * WireTransport. askForTheFile runs the handshake over that transport, times the answer and
 * compares its bytes, after which the punched readers add the packet counts of their own link.
 * Check error() before using a reader, because the readers use the listener and the server without
 * testing them for null.
 */
#include "support/servedfile.h"

#include "host/files/projectfolders.h"
#include "host/files/repodiscovery.h"
#include "host/link/connectedclients.h"
#include "host/link/remoteserver.h"
#include "host/server/serverenvironment.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/net/punchpacket.h"
#include "kit/net/tcptransport.h"
#include "kit/net/udpsocket.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchlistener.h"
#include "kit/punch/punchtransport.h"
#include "kit/wire/clienthandshake.h"
#include "support/cumulativeackpeer.h"
#include "support/fakeopencodeserver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel::test {

using Clock = std::chrono::steady_clock;

// Members are built from top to bottom and destroyed in reverse, so their order matters. The
// folder must exist before the paths taken from it, the keychains before the identities, and
// settings and mac before pairing. The listener and the server stand below the stores whose
// addresses they are given, and so are destroyed before them.
struct ServedFile::Parts {
    QTemporaryDir dir;
    QString home = dir.filePath(QStringLiteral("home"));
    QString project = dir.filePath(QStringLiteral("project"));
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    MemoryKeychain macKeychain, phoneKeychain;
    DeviceIdentity mac{macKeychain}, phone{phoneKeychain};
    PairingStore pairing{settings, mac};
    ConnectedClients clients;
    ProjectFolders folders{settings, home};
    RepoDiscovery discovery{home};
    FakeOpenCodeServer opencode;
    std::unique_ptr<PunchListener> listener;
    std::unique_ptr<RemoteServer> server;
    QByteArray key; // the phone's channel key, which seals its punched packets too
};

namespace {

constexpr const char *fileName = "clip.mp4";

// The path is the bare file name, relative to the project folder, which goes in a field of its
// own.
Wire::Request fileRequest(const ServedFile::Parts &parts)
{
    Wire::Request request(Wire::RequestKind::file);
    request.project = parts.project;
    request.path = QString::fromLatin1(fileName);
    return request;
}

// A stream over the phone of the description, for the line protocol's client.
class PhoneStream final : public WireTransport {
public:
    explicit PhoneStream(CumulativeAckPeer &peer) : m_peer(peer)
    {
        m_peer.onBytes = [this](const QByteArray &bytes) { deliverBytes(bytes); };
    }
    // The peer is only borrowed and outlives the stream, so its callback is cleared here; bytes
    // arriving later would otherwise reach a destroyed object.
    ~PhoneStream() override { m_peer.onBytes = nullptr; }
    void start() override
    {
        // exchange returns the old value, so the peer is started by the first call and a second
        // one does nothing.
        if (!std::exchange(m_started, true))
            m_peer.start();
    }
    void send(const QByteArray &bytes) override { m_peer.send(bytes); }
    void close() override { m_peer.close(); }

private:
    CumulativeAckPeer &m_peer;
    bool m_started = false;
};

// Asks for the file over `stream` and waits for the answer; fills the reading's timing and
// whether it is complete.
void askForTheFile(WireTransport &stream, ServedFile::Parts &parts, const QByteArray &content,
                   std::chrono::seconds limit, Reading &out)
{
    Wire::ClientHandshake reader(&stream, parts.key, QStringLiteral("Phone"), fileRequest(parts));
    std::optional<Clock::time_point> asked;
    std::optional<Clock::time_point> answered;
    bool ended = false;
    QObject::connect(&reader, &Wire::ClientHandshake::eventReceived, &reader, [&](const Wire::Event &event) {
        // The clock starts at "ready", which keeps connecting and authenticating out of the
        // measured time.
        if (event.is(Wire::EventKind::ready))
            asked = Clock::now();
        if (event.file && event.file->data) {
            answered = Clock::now();
            out.complete = *event.file->data == content;
        }
    });
    QObject::connect(&reader, &Wire::ClientHandshake::ended, &reader, [&] { ended = true; });
    reader.start(std::chrono::seconds(30));
    // Ends when the handshake reports its end or when the limit runs out; a reading cut off by the
    // limit keeps whatever had arrived.
    spinUntil([&] { return ended; }, limit);
    // Matching bytes are not enough: both times must be set too, which also makes the dereferences
    // below valid. With "ready" at 2.0 s and the file at 5.5 s, seconds becomes 3.5.
    out.complete = out.complete && asked && answered;
    if (out.complete)
        out.seconds = std::chrono::duration<double>(*answered - *asked).count();
}

} // namespace

ServedFile::ServedFile(NetLab &lab, QByteArray content) : m_content(std::move(content)), m_parts(std::make_unique<Parts>())
{
    Parts &p = *m_parts;
    QDir().mkpath(p.home);
    QDir().mkpath(p.project);
    QFile file(p.project + u'/' + QLatin1StringView(fileName));
    // A short write counts as a failure as well, since a reader compares the answer with the whole
    // content.
    if (!file.open(QIODevice::WriteOnly) || file.write(m_content) != m_content.size()) {
        m_error = QStringLiteral("could not write the served file");
        return;
    }
    // QFile buffers what it writes, so the file is closed before anything reads it by its path.
    file.close();
    if (!p.folders.add(p.project)) {
        m_error = QStringLiteral("could not add the project folder");
        return;
    }
    // Each side needs the other's public key: the Mac finds the phone's in the pairing store, and
    // the phone derives its channel key from the Mac's.
    const QByteArray phonePublic = p.phone.agreementKey().value().publicKey();
    p.pairing.add(PairedPeer{QStringLiteral("PHONE-60"), QStringLiteral("Phone"), DeviceRole::phone, phonePublic,
                             Date::now(), false});
    p.key = p.phone.channelKey(p.mac.agreementKey().value().publicKey()).value();
    p.opencode.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonArray{}); });

    // The environment is shared, but it holds plain pointers into Parts and keeps none of them
    // alive. The server must therefore be gone before they are.
    auto env = std::make_shared<ServerEnvironment>();
    env->adapter = [port = p.opencode.port()] { return std::optional<OpenCodeAdapter>(OpenCodeAdapter(port)); };
    env->pairing = &p.pairing;
    env->clients = &p.clients;
    env->folders = &p.folders;
    env->discovery = &p.discovery;
    env->home = p.home;
    PunchEnvironment punch;
    punch.store = &p.pairing;
    punch.settings = &p.settings;
    punch.bindAddress = QString::fromLatin1(NetLab::publicAddress);
    p.listener = std::make_unique<PunchListener>(std::move(punch));
    env->punch = p.listener.get();
    RemoteServer::Options options;
    options.address = QHostAddress(QString::fromLatin1(NetLab::publicAddress));
    // Port 0 lets the system pick a free port, so the readers ask the running server and listener
    // for the real ones.
    options.port = 0;
    options.advertising = DnsSdPublisher::Mode::folderOnly;
    options.registryFolder = p.dir.filePath(QStringLiteral("services"));
    p.server = std::make_unique<RemoteServer>(env, options);
    {
        // Both listeners' sockets are made as the server starts, on the public segment.
        NetLab::Entered in(lab, NetLab::Node::pub);
        // Starting without having entered the segment would bind the sockets in the wrong network,
        // so setup stops with the server built but not started.
        if (!in.ok()) {
            m_error = QStringLiteral("could not enter the public segment");
            return;
        }
        p.server->start();
    }
    if (!p.server->listening() || !p.listener->running())
        m_error = QStringLiteral("the server or its punch listener is not listening");
}

ServedFile::~ServedFile()
{
    // The server is still null if the constructor returned early, and then there is nothing to
    // wind down.
    if (m_parts && m_parts->server) {
        m_parts->server.reset();
        // What the server's links cancelled ends before the stores they point at go.
        QCoreApplication::processEvents();
    }
}

Reading readFileWithOwnClient(NetLab &lab, ServedFile &mac, std::chrono::seconds limit)
{
    ServedFile::Parts &parts = *mac.m_parts;
    // Starts as an error so that the variable can outlive the scope below, where the socket is
    // opened. Only the opening needs host A entered; the traffic runs after the scope has closed.
    Result<std::shared_ptr<UDPSocket>> socket = Error{QString()};
    {
        NetLab::Entered in(lab, NetLab::Node::hostA);
        socket = UDPSocket::open(0);
    }
    if (!socket)
        return {};
    const PeerEndpoint at{QString::fromLatin1(NetLab::publicAddress), parts.listener->localPort()};
    // Setting the lowest bit rules out zero as a session number: a random 0 becomes 1, and 6
    // becomes 7.
    const quint64 session = QRandomGenerator::global()->generate64() | 1;
    PunchTransport stream(PunchTransport::Role::client, session, at, parts.key, *socket, PunchClock::system());
    // The callback below holds count, stream and session by reference while the socket is shared,
    // so it is unset before this function returns.
    DataCount count;
    (*socket)->onDatagram = [&](const QByteArray &datagram, const PeerEndpoint &from) {
        const auto packet = PunchPacket::decode(datagram, parts.key);
        if (!packet || packet->session != session)
            return;
        // Counted before the transport sees the packet, so the figures cover what the link
        // delivered, repeats included.
        if (packet->kind == PunchPacket::Kind::data)
            count.note(packet->seq, packet->payload.size());
        stream.receive(*packet, from);
    };
    Reading out;
    askForTheFile(stream, parts, mac.content(), limit, out);
    out.dataPackets = count.packets();
    out.duplicates = count.duplicates();
    out.streamBytes = count.bytes();
    (*socket)->onDatagram = nullptr;
    stream.abort();
    return out;
}

Reading readFileWithPhone(NetLab &lab, ServedFile &mac, std::chrono::seconds limit)
{
    ServedFile::Parts &parts = *mac.m_parts;
    // Declaration order matters here: the phone sends through the socket and the stream borrows
    // the phone, so they are destroyed in the reverse order.
    QUdpSocket socket;
    {
        NetLab::Entered in(lab, NetLab::Node::hostA);
        if (!socket.bind(QHostAddress::AnyIPv4, 0))
            return {};
    }
    const QHostAddress to{QString::fromLatin1(NetLab::publicAddress)};
    const quint16 port = parts.listener->localPort();
    CumulativeAckPeer phone(
        QRandomGenerator::global()->generate64() | 1, parts.key,
        [&](const QByteArray &datagram) { socket.writeDatagram(datagram, to, port); }, Timers::system());
    // One readyRead can stand for several datagrams and is not repeated for those already waiting,
    // so the loop drains the socket.
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&] {
        while (socket.hasPendingDatagrams())
            phone.receive(socket.receiveDatagram().data());
    });
    PhoneStream stream(phone);
    Reading out;
    askForTheFile(stream, parts, mac.content(), limit, out);
    out.dataPackets = phone.dataPackets();
    out.duplicates = phone.duplicates();
    out.beyondBuffer = phone.beyondBuffer();
    out.streamBytes = phone.received().size();
    phone.close();
    return out;
}

Reading readFileOverTcp(NetLab &lab, ServedFile &mac, std::chrono::seconds limit)
{
    ServedFile::Parts &parts = *mac.m_parts;
    int fd = -1;
    {
        NetLab::Entered in(lab, NetLab::Node::hostA);
        // A raw descriptor is made here so that the moment of its creation falls inside the scope.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(parts.server->serverPort());
    inet_pton(AF_INET, NetLab::publicAddress, &to.sin_addr);
    // This connect blocks, yet it can finish before the server accepts: the kernel completes the
    // TCP handshake for a listening socket, so no event loop has to turn here.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return {};
    }
    auto *socket = new QTcpSocket;
    // Qt takes the descriptor over as an already connected socket, so this function does not close
    // it.
    socket->setSocketDescriptor(fd);
    TCPTransport stream(socket);
    Reading out;
    askForTheFile(stream, parts, mac.content(), limit, out);
    // The packet counts are left untouched, as TCP does not show its packets to the program.
    return out;
}

} // namespace kestrel::test
