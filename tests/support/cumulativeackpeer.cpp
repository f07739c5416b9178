#include "support/cumulativeackpeer.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

namespace kestrel::test {

namespace {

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
        m_received += payload;
        ++m_expected;
        for (auto next = m_reorder.find(m_expected); next != m_reorder.end(); next = m_reorder.find(m_expected)) {
            m_received += next->second;
            m_reorder.erase(next);
            ++m_expected;
        }
    } else if (quint64(seq) <= quint64(m_expected) + reorderBuffer) {
        if (m_reorder.count(seq))
            ++m_duplicates;
        m_reorder[seq] = payload;
    } else {
        ++m_beyond;
    }
    sendPacket(ack, m_expected - 1);
}

} // namespace kestrel::test
