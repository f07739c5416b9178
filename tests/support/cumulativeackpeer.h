#pragma once

#include "kit/core/timers.h"

#include <QByteArray>
#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace kestrel::test {

// The reading end of a punched stream as a phone built from the stream's description alone
// would run it, with nothing taken from this program's own transport: datagrams of kind byte,
// session, seq and ack (big-endian) and payload, closed by an HMAC-SHA256 tag over them; a
// reorder buffer of 127 packets ahead of the next expected one; after every data packet and
// every open an `ack` whose seq is 0 and whose ack is the highest sequence number delivered in
// order. As the client it announces the stream with `open` every 0.25 s until it hears from
// the other end, and it ends on a `fin`. What it sends goes as the description has it: chunks
// of at most 1100 bytes, at most 32 unacknowledged, each sent again on a 0.1 s tick once
// 0.25 s doubling up to 2 s have passed, the stream lost after 12 sendings; the `ack` of every
// packet that comes releases what it covers.
class CumulativeAckPeer : public QObject {
public:
    enum Kind : quint8 { ping = 1, pong = 2, open = 3, data = 4, ack = 5, fin = 6 };
    static constexpr quint32 reorderBuffer = 127;
    static constexpr int window = 32;
    static constexpr qsizetype chunk = 1100;

    using Send = std::function<void(const QByteArray &datagram)>;

    CumulativeAckPeer(quint64 session, QByteArray key, Send send, Timers &timers, QObject *parent = nullptr);

    // Sends the first `open` and keeps announcing until something comes back.
    void start();
    // One datagram from the other end; one that does not authenticate is ignored.
    void receive(const QByteArray &datagram);
    // Stream bytes to the other end.
    void send(const QByteArray &bytes);
    // Says fin once and ends.
    void close();
    // Each run of bytes delivered in order, as it is.
    std::function<void(const QByteArray &bytes)> onBytes;

    // The stream's bytes, in order.
    const QByteArray &received() const { return m_received; }
    // Data packets that authenticated, those that brought nothing new (below the next expected
    // one, or a copy of one held), and those past the reorder buffer, dropped.
    qint64 dataPackets() const { return m_dataPackets; }
    qint64 duplicates() const { return m_duplicates; }
    qint64 beyondBuffer() const { return m_beyond; }
    bool finished() const { return m_finished; }
    // A packet of its own went unacknowledged through every sending.
    bool lost() const { return m_lost; }

    // The datagram the description lays out, tagged under key.
    static QByteArray encode(Kind kind, quint64 session, quint32 seq, quint32 ack, const QByteArray &payload,
                             const QByteArray &key);

private:
    struct Unacked {
        quint32 seq;
        QByteArray payload;
        std::chrono::milliseconds sentAt;
        int attempts;
    };
    void sendPacket(Kind kind, quint32 ack);
    void announce();
    void pump();
    void tick();
    void deliver(const QByteArray &bytes);

    quint64 m_session;
    QByteArray m_key;
    Send m_send;
    Timers &m_timers;
    quint32 m_expected = 1;
    std::map<quint32, QByteArray> m_reorder;
    QByteArray m_received;
    qint64 m_dataPackets = 0;
    qint64 m_duplicates = 0;
    qint64 m_beyond = 0;
    bool m_heard = false;
    bool m_finished = false;
    bool m_lost = false;
    bool m_ticking = false;
    quint32 m_nextSeq = 1;
    QByteArray m_backlog;
    std::deque<Unacked> m_unacked;
};

} // namespace kestrel::test
