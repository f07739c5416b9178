#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace kestrel {

// One reliable, ordered byte stream: a TCP connection or a punched UDP stream. Framing,
// the handshake, sealing and compression belong to the owner, never to a transport.
//
// The contract every implementation keeps:
// - the callbacks run on the main thread; the owner installs onBytes and onClosed
//   before start();
// - onBytes gets every received byte once, in order, in non-empty chunks of any size;
// - onClosed runs at most once, when the stream has ended, with a readable reason for an
//   abnormal end and nothing for an orderly one; no onBytes follows it, and the transport
//   drops onBytes and onClosed right after (breaking cycles through owner captures);
// - send() returns at once and keeps the order of the calls; a failure ends the stream
//   through onClosed;
// - close() may be called any time, more than once; the owner's own close may be
//   reported once with no reason or not at all, so owners clean up without waiting.
class WireTransport : public QObject {
    Q_OBJECT
public:
    using BytesHandler = std::function<void(const QByteArray &bytes)>;
    using ClosedHandler = std::function<void(const std::optional<QString> &reason)>;
    using SendProgressHandler = std::function<void(qint64 acknowledged, qint64 queued)>;

    BytesHandler onBytes;
    ClosedHandler onClosed;
    // Running totals of acknowledged and queued bytes, from transports that learn of delivery.
    SendProgressHandler onSendProgress;

    ~WireTransport() override;

    virtual void start() = 0;
    virtual void send(const QByteArray &bytes) = 0;
    virtual void close() = 0;
    // Ends the stream now, dropping what is still queued to send: for a peer that must get
    // nothing more. Reported like close(). A transport that cannot tell the two apart closes.
    virtual void abort() { close(); }

    // Whether the other end is a process on this machine, reached over loopback. A punched
    // stream never is.
    virtual bool peerIsLoopback() const { return false; }
    // The other end's address without a port (IPv4 as a.b.c.d), for logs and per-source
    // limits; empty when the stream has none.
    virtual QString peerAddress() const { return {}; }

    // Bytes send() has taken that this process has not handed to the network yet. What may
    // be queued on a transport is bounded by these, never by bytes in flight: the transport's
    // own window and pacing decide what goes out. A transport whose count shrinks tells so
    // through onSendProgress.
    virtual qint64 unsentBytes() const { return 0; }
    // Bytes send() has taken that this process still holds: the unsent ones, and those sent
    // and kept until the peer acknowledges them. What memory budgets count.
    virtual qint64 heldBytes() const { return unsentBytes(); }

    // The path's round trip as this end measures it; nothing while it is not known.
    virtual std::optional<std::chrono::microseconds> roundTrip() const { return std::nullopt; }
    // Whether bytes have arrived that onBytes has not been given yet (a transport that cannot
    // tell says no).
    virtual bool bytesArrived() const { return false; }
    // The peer proved itself: a transport that held back what only a lasting link needs
    // (keep-alive, no delay for short lines) sets it up now.
    virtual void proven() {}

    // Whether the end of the stream has been reported.
    bool finished() const { return m_finished; }

protected:
    explicit WireTransport(QObject *parent = nullptr) : QObject(parent) {}

    // Hands a chunk to onBytes unless the stream has ended. The owner may close or even
    // delete the transport from inside its handler.
    void deliverBytes(const QByteArray &bytes);
    // Reports the end once, then drops onBytes and onClosed.
    void finish(const std::optional<QString> &reason);

private:
    bool m_finished = false;
};

} // namespace kestrel
