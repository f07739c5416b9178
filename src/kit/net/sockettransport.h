#pragma once

#include "kit/net/socketpoller.h"
#include "kit/wire/wiretransport.h"

#include <QPointer>

#include <deque>

namespace kestrel {

// A WireTransport over an accepted TCP descriptor, watched through a SocketPoller rather than a
// socket notifier of its own: a server holding thousands of links that have not proved
// themselves pays for each only when it has news, not on every turn of the event loop. What
// send() is given goes to the system at once, as much as it takes; the rest waits for the
// socket to drain. Lives on the poller's thread.
class SocketTransport final : public WireTransport, private SocketPoller::Watcher {
    Q_OBJECT
public:
    // Takes the descriptor over; `peer` is its address as TCPTransport::peerAddressOf writes it.
    SocketTransport(int descriptor, QString peer, SocketPoller &poller, QObject *parent = nullptr);
    ~SocketTransport() override;

    void start() override;
    void send(const QByteArray &bytes) override;
    // Stops reading; what send() took still goes out, then the descriptor closes.
    void close() override;
    void abort() override;
    bool peerIsLoopback() const override { return m_loopback; }
    QString peerAddress() const override { return m_peer; }
    qint64 unsentBytes() const override { return m_unsent; }
    std::optional<std::chrono::microseconds> roundTrip() const override;
    bool bytesArrived() const override;
    // Keep-alive and no delay, as TCPTransport has them from the start: a link that has not
    // proved itself is closed by its deadlines long before keep-alive would tell, and each
    // option is a system call a crowd would make the server spend on every link.
    void proven() override;

private:
    enum class Flushed { all, blocked, failed };

    void socketReady(std::uint32_t events) override;
    void readAvailable(bool toTheEnd);
    Flushed flush();
    // Ends the watch and closes the descriptor.
    void release();
    void finishLater(const std::optional<QString> &reason);

    int m_fd;
    QString m_peer;
    bool m_loopback = false;
    QPointer<SocketPoller> m_poller;
    std::uint64_t m_watch = 0;
    std::deque<QByteArray> m_out;
    qsizetype m_outOffset = 0; // of m_out's first piece, already sent
    qint64 m_unsent = 0;
    qint64 m_queued = 0;  // every byte send() took
    qint64 m_written = 0; // every byte handed to the system
    bool m_started = false;
    bool m_closing = false;
    bool m_blocked = false; // the system took no more; EPOLLOUT says when it will
    bool m_writeWatched = false;
    bool m_ending = false; // an end is on its way to finish()
    bool m_proven = false;
};

} // namespace kestrel
