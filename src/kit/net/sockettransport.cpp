#include "kit/net/sockettransport.h"

#include "kit/net/tcptransport.h"

#include <QHostAddress>
#include <QMetaObject>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrel {

namespace {

// The most handed to onBytes at once; chunk boundaries carry no meaning.
constexpr qsizetype readChunk = 65536;

} // namespace

SocketTransport::SocketTransport(int descriptor, QString peer, SocketPoller &poller, QObject *parent)
    : WireTransport(parent), m_fd(descriptor), m_peer(std::move(peer)), m_poller(&poller)
{
    const QHostAddress address(m_peer);
    m_loopback = !address.isNull() && address.isLoopback();
    const int nonBlocking = 1;
    if (m_fd >= 0)
        ::ioctl(m_fd, FIONBIO, &nonBlocking);
}

void SocketTransport::proven()
{
    if (std::exchange(m_proven, true))
        return;
    TCPTransport::applyParameters(m_fd);
}

SocketTransport::~SocketTransport() { release(); }

void SocketTransport::start()
{
    if (m_started || finished())
        return;
    m_started = true;
    if (m_fd < 0 || !m_poller || !(m_watch = m_poller->watch(m_fd, this))) {
        finishLater(QStringLiteral("the link could not be watched"));
        return;
    }
    if (m_blocked && !std::exchange(m_writeWatched, true))
        m_poller->wantWrite(m_watch, m_fd);
    // Bytes that came, or an end, before the watch began arrive as its first news.
}

void SocketTransport::send(const QByteArray &bytes)
{
    if (finished() || m_closing || m_ending || bytes.isEmpty() || m_fd < 0)
        return;
    m_queued += bytes.size();
    m_unsent += bytes.size();
    m_out.push_back(bytes);
    if (m_blocked)
        return;
    // The owner is inside its own call here: a failure is told later, as the contract has it.
    if (flush() == Flushed::failed)
        finishLater(QString::fromLocal8Bit(std::strerror(errno)));
}

SocketTransport::Flushed SocketTransport::flush()
{
    while (!m_out.empty()) {
        const QByteArray &head = m_out.front();
        const ssize_t sent = ::send(m_fd, head.constData() + m_outOffset, size_t(head.size() - m_outOffset),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                m_blocked = true;
                if (m_watch && !std::exchange(m_writeWatched, true))
                    m_poller->wantWrite(m_watch, m_fd);
                return Flushed::blocked;
            }
            const int error = errno;
            m_out.clear();
            m_unsent = 0;
            m_outOffset = 0;
            errno = error;
            return Flushed::failed;
        }
        m_written += sent;
        m_unsent -= sent;
        m_outOffset += sent;
        if (m_outOffset == head.size()) {
            m_out.pop_front();
            m_outOffset = 0;
        }
    }
    return Flushed::all;
}

void SocketTransport::socketReady(std::uint32_t events)
{
    QPointer<SocketTransport> self(this);
    if (events & EPOLLOUT && m_blocked) {
        m_blocked = false;
        const qint64 before = m_written;
        const Flushed flushed = flush();
        if (flushed == Flushed::failed) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            release();
            if (!m_closing && !m_ending)
                finish(reason);
            return;
        }
        if (m_closing) {
            if (flushed == Flushed::all)
                release();
            return;
        }
        if (m_written != before && onSendProgress) {
            const SendProgressHandler handler = onSendProgress;
            handler(m_written, m_queued);
            if (!self)
                return;
        }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        readAvailable((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
}

void SocketTransport::readAvailable(bool toTheEnd)
{
    QPointer<SocketTransport> self(this);
    static thread_local char buffer[readChunk];
    while (self && !m_closing && !m_ending && !finished() && m_fd >= 0) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            deliverBytes(QByteArray(buffer, got));
            // Less than asked for: the socket is empty now, and the next bytes bring news of
            // their own. Only an end still to be read is read for.
            if (got < qsizetype(sizeof buffer) && !toTheEnd)
                return;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The peer ended the stream: orderly, or reset as a peer that closed with bytes unread
        // does. Anything else is an abnormal end.
        const int error = got < 0 ? errno : 0;
        release();
        if (error == 0 || error == ECONNRESET || error == EPIPE)
            finish(std::nullopt);
        else
            finish(QString::fromLocal8Bit(std::strerror(error)));
        return;
    }
}

void SocketTransport::close()
{
    if (finished() || m_closing)
        return;
    m_closing = true;
    if (m_fd >= 0 && !m_blocked)
        flush();
    // What was sent goes out before the descriptor closes, unless the transport goes first.
    if (m_fd >= 0 && m_blocked && m_watch) {
        finishLater(std::nullopt);
        return;
    }
    release();
    finishLater(std::nullopt);
}

void SocketTransport::abort()
{
    if (finished() || m_closing)
        return;
    m_closing = true;
    m_out.clear();
    m_unsent = 0;
    release();
    finishLater(std::nullopt);
}

void SocketTransport::release()
{
    if (m_fd < 0)
        return;
    // Closing the descriptor takes it out of the epoll set.
    if (m_poller && m_watch)
        m_poller->unwatch(m_watch);
    m_watch = 0;
    ::close(m_fd);
    m_fd = -1;
}

void SocketTransport::finishLater(const std::optional<QString> &reason)
{
    if (std::exchange(m_ending, true))
        return;
    QMetaObject::invokeMethod(this, [this, reason] { finish(reason); }, Qt::QueuedConnection);
}

std::optional<std::chrono::microseconds> SocketTransport::roundTrip() const
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (m_fd < 0 || ::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < socklen_t(offsetof(tcp_info, tcpi_rttvar)) || info.tcpi_rtt == 0)
        return std::nullopt;
    return std::chrono::microseconds(info.tcpi_rtt);
}

bool SocketTransport::bytesArrived() const
{
    int waiting = 0;
    return !finished() && m_fd >= 0 && ::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

} // namespace kestrel
