/*
 * Runs one end of an ordered byte stream over datagrams that may be lost, repeated or reordered.
 * Outgoing bytes go from the backlog through pump() into the unacknowledged queue, where tick()
 * sends them again until an acknowledgement seen by receive() releases them. Incoming data passes
 * the tag check and the reorder map before deliver(). There is no locking, so calls and timer
 * callbacks belong on one thread.
 */
#include "support/cumulativeackpeer.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

namespace kestrel::test {

namespace {

// 1 byte of kind, 8 of session, 4 of seq and 4 of ack: offsets 0, 1, 9 and 13.
constexpr qsizetype headerSize = 17;
constexpr qsizetype tagSize = 32;

QByteArray tagOf(QByteArrayView body, const QByteArray &key)
{
    return QMessageAuthenticationCode::hash(body.toByteArray(), key, QCryptographicHash::Sha256);
}

} // namespace

CumulativeAckPeer::CumulativeAckPeer(quint64 session, QByteArray key, Send send, Timers &timers, QObject *parent)
    : QObject(parent), m_session(session), m_key(std::move(key)), m_send(std::move(send)), m_timers(timers)
{
}

QByteArray CumulativeAckPeer::encode(Kind kind, quint64 session, quint32 seq, quint32 ack, const QByteArray &payload,
                                 const QByteArray &key)
{
    QByteArray out(headerSize, '\0');
    out[0] = char(kind);
    qToBigEndian(session, out.data() + 1);
    qToBigEndian(seq, out.data() + 9);
    qToBigEndian(ack, out.data() + 13);
    out += payload;
    // The tag is computed before it is appended, so it covers header and payload but not itself.
    // Without payload a datagram is 17 + 32 = 49 bytes, the least receive() accepts.
    out += tagOf(out, key);
    return out;
}

void CumulativeAckPeer::start() { announce(); }

void CumulativeAckPeer::announce()
{
    if (m_heard || m_finished)
        return;
    sendPacket(open, 0);
    m_timers.after(std::chrono::milliseconds(250), this, [this] { announce(); });
}

void CumulativeAckPeer::sendPacket(Kind kind, quint32 ackValue)
{
    m_send(encode(kind, m_session, 0, ackValue, {}, m_key));
}

void CumulativeAckPeer::send(const QByteArray &bytes)
{
    if (m_finished || m_lost)
        return;
    m_backlog += bytes;
    pump();
    // tick() rearms itself, so the flag keeps later sends from starting a second timer chain.
    if (!m_ticking) {
        m_ticking = true;
        tick();
    }
}

void CumulativeAckPeer::close()
{
    if (m_finished)
        return;
    // Does not wait for the backlog or for unacknowledged packets; once finished is set, nothing
    // is sent again.
    m_send(encode(fin, m_session, 0, 0, {}, m_key));
    m_finished = true;
}

void CumulativeAckPeer::pump()
{
    // With an empty window, 2500 bytes leave as packets of 1100, 1100 and 300.
    while (!m_backlog.isEmpty() && m_unacked.size() < size_t(window)) {
        const QByteArray payload = m_backlog.left(chunk);
        m_backlog.remove(0, payload.size());
        m_unacked.push_back({m_nextSeq++, payload, m_timers.now(), 1});
        m_send(encode(data, m_session, m_unacked.back().seq, m_expected - 1, payload, m_key));
    }
}

void CumulativeAckPeer::tick()
{
    if (m_finished || m_lost)
        return;
    const auto now = m_timers.now();
    for (Unacked &packet : m_unacked) {
        // Waits 250, 500, 1000 and then 2000 ms by number of sendings, checked only on each tick.
        const auto timeout = std::min(std::chrono::milliseconds(250) * (1 << std::min(packet.attempts - 1, 3)),
                                      std::chrono::milliseconds(2000));
        if (now - packet.sentAt < timeout)
            continue;
        if (packet.attempts > 11) {
            m_lost = true;
            return;
        }
        packet.sentAt = now;
        ++packet.attempts;
        m_send(encode(data, m_session, packet.seq, m_expected - 1, packet.payload, m_key));
    }
    m_timers.after(std::chrono::milliseconds(100), this, [this] { tick(); });
}

void CumulativeAckPeer::deliver(const QByteArray &bytes)
{
    m_received += bytes;
    if (onBytes)
        onBytes(bytes);
}

void CumulativeAckPeer::receive(const QByteArray &datagram)
{
    if (m_finished || datagram.size() < headerSize + tagSize)
        return;
    const QByteArrayView body(datagram.constData(), datagram.size() - tagSize);
    if (tagOf(body, m_key) != datagram.right(tagSize))
        return;
    const quint8 kind = quint8(body[0]);
    if (kind < ping || kind > fin || qFromBigEndian<quint64>(body.data() + 1) != m_session)
        return;
    m_heard = true;
    const quint32 seq = qFromBigEndian<quint32>(body.data() + 9);
    // Every kind carries the other end's acknowledgement of what this end sent; 0 covers none.
    if (const quint32 acked = qFromBigEndian<quint32>(body.data() + 13); acked != 0 && acked < m_nextSeq) {
        // The queue is in seq order: with 4, 5 and 6 waiting, an acknowledgement of 5 leaves 6.
        while (!m_unacked.empty() && m_unacked.front().seq <= acked)
            m_unacked.pop_front();
        pump();
    }
    switch (kind) {
    case open:
        sendPacket(ack, m_expected - 1);
        return;
    case fin:
        m_finished = true;
        return;
    case data:
        break;
    default:
        return;
    }
    ++m_dataPackets;
    const QByteArray payload = body.sliced(headerSize).toByteArray();
    if (seq < m_expected) {
        ++m_duplicates;
    } else if (seq == m_expected) {
        QByteArray delivery = payload;
        ++m_expected;
        // If 5 arrives while 6, 7 and 9 are held, 5 to 7 go out as one run and 9 stays.
        for (auto next = m_reorder.find(m_expected); next != m_reorder.end(); next = m_reorder.find(m_expected)) {
            delivery += next->second;
            m_reorder.erase(next);
            ++m_expected;
        }
        // m_expected has already moved on, so a send() from inside onBytes acknowledges this run
        // too.
        deliver(delivery);
    } else if (quint64(seq) <= quint64(m_expected) + reorderBuffer) {
        if (m_reorder.count(seq))
            ++m_duplicates;
        m_reorder[seq] = payload;
    } else {
        // When 5 is expected, 132 is the last number held and 133 is dropped.
        ++m_beyond;
    }
    // Duplicates are acknowledged too, since the earlier ack may have been lost.
    sendPacket(ack, m_expected - 1);
}

} // namespace kestrel::test
