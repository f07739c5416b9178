/*
 * Carries a link's bytes over a QTcpSocket, either one already accepted or one it connects itself.
 * Nothing is read until start connects the socket's signals; arriving bytes then go through
 * readAvailable to deliverBytes, and the peer's end or an error leads to finish. close and abort
 * set m_closing, which stops reading and mutes the end and error handlers, and report the end from
 * a queued call.
 */
#include "kit/net/tcptransport.h"

#include <QHostAddress>
#include <QMetaObject>

#include <cstddef>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kestrel {

namespace {

// The most handed to onBytes at once; chunk boundaries carry no meaning.
constexpr qint64 readChunk = 65536;

// An idle connection whose peer has vanished is given up after about 15 + 3 * 5 = 30 seconds.
constexpr int keepAliveIdleSeconds = 15;
constexpr int keepAliveIntervalSeconds = 5;
constexpr int keepAliveProbes = 3;

} // namespace

TCPTransport::TCPTransport(QTcpSocket *socket, QObject *parent) : WireTransport(parent), m_socket(socket)
{
    m_socket->setParent(this);
    applyParameters(*m_socket);
}

TCPTransport::TCPTransport(QString host, quint16 port, QObject *parent)
    : WireTransport(parent), m_socket(new QTcpSocket(this)), m_host(std::move(host)), m_port(port), m_outgoing(true)
{
}

TCPTransport::~TCPTransport()
{
    // Nobody listens any more: tear down without reporting. The owner may be deleting us
    // from inside one of the socket's own signals, so the socket goes later.
    m_socket->disconnect(this);
    m_socket->abort();
    // As a child, the socket would be destroyed along with this object at once; without a parent
    // it lives until deleteLater takes effect.
    m_socket->setParent(nullptr);
    m_socket->deleteLater();
}

void TCPTransport::applyParameters(QAbstractSocket &socket)
{
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    applyParameters(socket.socketDescriptor());
}

// Works on a bare descriptor so that SocketTransport can share it. Results are not checked: an
// option the system refuses leaves the link running without it.
void TCPTransport::applyParameters(qintptr fd)
{
    if (fd < 0)
        return;
    const int on = 1;
    setsockopt(int(fd), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int idle = keepAliveIdleSeconds;
    const int interval = keepAliveIntervalSeconds;
    const int probes = keepAliveProbes;
    setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void TCPTransport::start()
{
    if (m_started || finished())
        return;
    m_started = true;
    connect(m_socket, &QTcpSocket::readyRead, this, &TCPTransport::readAvailable);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TCPTransport::onError);
    connect(m_socket, &QTcpSocket::disconnected, this, &TCPTransport::endOrderly);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        m_written += written;
        if (onSendProgress) {
            // The local copy stays alive even if the handler deletes this transport or replaces
            // onSendProgress while it runs.
            const SendProgressHandler handler = onSendProgress;
            handler(m_written, m_queued);
        }
    });
    if (m_outgoing) {
        // An outgoing socket has no descriptor at construction, so its options wait until it is
        // connected.
        connect(m_socket, &QTcpSocket::connected, this, [this] { applyParameters(*m_socket); });
        m_socket->connectToHost(m_host, m_port);
        return;
    }
    // An accepted socket may hold bytes, or have ended, before anyone listened.
    QMetaObject::invokeMethod(
        this,
        [this] {
            readAvailable();
            // The disconnected signal may have fired before start connected to it, so the state is
            // checked here instead.
            if (!finished() && !m_closing && m_socket->state() == QAbstractSocket::UnconnectedState)
                endOrderly();
        },
        Qt::QueuedConnection);
}

void TCPTransport::send(const QByteArray &bytes)
{
    if (finished() || m_closing || bytes.isEmpty())
        return;
    // While connecting, the socket buffers what is written and sends it once connected.
    m_queued += bytes.size();
    m_socket->write(bytes);
}

qint64 TCPTransport::unsentBytes() const { return finished() ? 0 : m_socket->bytesToWrite(); }

bool TCPTransport::bytesArrived() const
{
    if (finished() || !m_socket)
        return false;
    if (m_socket->bytesAvailable() > 0)
        return true;
    // Qt's own buffer is empty at this point, but the kernel may hold bytes that Qt has not read
    // yet.
    int waiting = 0;
    const qintptr descriptor = m_socket->socketDescriptor();
    return descriptor >= 0 && ::ioctl(int(descriptor), FIONREAD, &waiting) == 0 && waiting > 0;
}

std::optional<std::chrono::microseconds> TCPTransport::roundTrip() const
{
    const qintptr descriptor = m_socket ? m_socket->socketDescriptor() : -1;
    tcp_info info{};
    socklen_t length = sizeof info;
    // The kernel may fill in less of tcp_info than the headers declare. tcpi_rtt lies just before
    // tcpi_rttvar, so a length reaching that offset means it was written; zero is taken as no
    // measurement.
    if (descriptor < 0 || ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < socklen_t(offsetof(tcp_info, tcpi_rttvar)) || info.tcpi_rtt == 0)
        return std::nullopt;
    return std::chrono::microseconds(info.tcpi_rtt);
}

void TCPTransport::close()
{
    if (finished() || m_closing)
        return;
    // Set before disconnecting, because the socket may emit disconnected inside that call, and
    // endOrderly would then finish while the owner is still in close().
    m_closing = true;
    // Bytes already sent still go out before the connection ends; nothing more is read.
    m_socket->disconnectFromHost();
    QMetaObject::invokeMethod(this, [this] { finish(std::nullopt); }, Qt::QueuedConnection);
}

void TCPTransport::abort()
{
    if (finished() || m_closing)
        return;
    m_closing = true;
    // What is still buffered is dropped: the peer gets nothing more.
    m_socket->abort();
    // Queued so that the owner's call returns before the end is reported; if the transport is
    // deleted first, Qt drops the call.
    QMetaObject::invokeMethod(this, [this] { finish(std::nullopt); }, Qt::QueuedConnection);
}

// An IPv4 peer on a dual-stack socket appears as an IPv4-mapped IPv6 address. Converting it gives
// that peer one spelling and lets the loopback test see plain IPv4; other IPv6 peers keep their
// form.
QHostAddress TCPTransport::unmapped(QHostAddress peer)
{
    bool mapped = false;
    const quint32 v4 = peer.toIPv4Address(&mapped);
    if (mapped)
        peer = QHostAddress(v4);
    return peer;
}

QHostAddress TCPTransport::unmappedPeer() const { return unmapped(m_socket->peerAddress()); }

QString TCPTransport::peerAddressOf(qintptr descriptor)
{
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    // A descriptor without a connected peer yields an empty string.
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &size) != 0)
        return {};
    const QHostAddress address = unmapped(QHostAddress(reinterpret_cast<const sockaddr *>(&peer)));
    return address.isNull() ? QString() : address.toString();
}

bool TCPTransport::peerIsLoopback() const
{
    const QHostAddress peer = unmappedPeer();
    return !peer.isNull() && peer.isLoopback();
}

QString TCPTransport::peerAddress() const
{
    const QHostAddress peer = unmappedPeer();
    return peer.isNull() ? QString() : peer.toString();
}

void TCPTransport::readAvailable()
{
    QPointer<TCPTransport> self(this);
    // deliverBytes runs the owner's code, which may close or delete this transport, so self is
    // tested first, before any member, on each round.
    while (self && !m_closing && !finished() && m_socket->bytesAvailable() > 0) {
        const QByteArray chunk = m_socket->read(readChunk);
        if (chunk.isEmpty())
            break;
        deliverBytes(chunk);
    }
}

void TCPTransport::onError(QAbstractSocket::SocketError error)
{
    if (m_closing || finished())
        return;
    // Qt reports the peer's ordinary close as an error too; it ends the link without a reason.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        endOrderly();
        return;
    }
    QPointer<TCPTransport> self(this);
    readAvailable();
    if (!self || finished())
        return;
    // Taken before abort, which closes the device and can clear the error text.
    const QString reason = m_socket->errorString();
    m_socket->abort();
    finish(reason);
}

void TCPTransport::endOrderly()
{
    if (m_closing || finished())
        return;
    QPointer<TCPTransport> self(this);
    // Whatever arrived before the end is delivered before the end is reported.
    readAvailable();
    if (self)
        finish(std::nullopt);
}

} // namespace kestrel
