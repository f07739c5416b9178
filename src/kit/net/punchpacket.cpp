/*
 * Turns punch packets into authenticated datagrams and back, and lets a sender recognise its own
 * datagrams by their tags. encode writes header and payload, then appends an HMAC over both;
 * decode verifies that HMAC before it interprets any field. SentTags keeps recent tags in a ring
 * and finds them through tagOf.
 */
#include "kit/net/punchpacket.h"

#include "kit/wire/crypto.h"
#include "kit/wire/security.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace kestrel {

QByteArray PunchPacket::encode(QByteArrayView key) const
{
    QByteArray out(overhead + payload.size(), Qt::Uninitialized);
    char *p = out.data();
    p[0] = char(kind);
    qToBigEndian(session, p + 1);
    qToBigEndian(seq, p + 9);
    qToBigEndian(ack, p + 13);
    if (!payload.isEmpty())
        std::memcpy(p + headerSize, payload.constData(), size_t(payload.size()));
    const QByteArrayView body(p, headerSize + payload.size());
    // Should OpenSSL ever fail, an all-zero tag goes out: the peer drops it like any forgery.
    if (!Wire::Crypto::hmacSha256(key, {body}, p + body.size()))
        std::memset(p + body.size(), 0, size_t(tagSize));
    return out;
}

std::optional<PunchPacket> PunchPacket::decode(QByteArrayView datagram, QByteArrayView key)
{
    // An empty payload gives exactly 17 + 32 = 49 bytes, the least accepted; this check keeps the
    // slices and fixed offsets below in range.
    if (datagram.size() < overhead || key.size() != Wire::Security::keySize)
        return std::nullopt;
    const QByteArrayView body = datagram.first(datagram.size() - tagSize);
    if (!Wire::Crypto::verifyHmacSha256(key, {body}, datagram.last(tagSize)))
        return std::nullopt;

    // The range test relies on the kinds being contiguous from ping to fin, so a kind added
    // outside that range is refused until the bounds move.
    const auto kindByte = quint8(body[0]);
    if (kindByte < quint8(Kind::ping) || kindByte > quint8(Kind::fin))
        return std::nullopt;
    PunchPacket packet;
    packet.kind = Kind(kindByte);
    packet.session = qFromBigEndian<quint64>(body.data() + 1);
    packet.seq = qFromBigEndian<quint32>(body.data() + 9);
    packet.ack = qFromBigEndian<quint32>(body.data() + 13);
    packet.payload = body.sliced(headerSize).toByteArray();
    return packet;
}

QByteArrayView PunchPacket::tagOf(QByteArrayView datagram)
{
    return datagram.size() < overhead ? QByteArrayView() : datagram.last(tagSize);
}

bool SentTags::remembers(PunchPacket::Kind kind)
{
    using Kind = PunchPacket::Kind;
    return kind == Kind::data || kind == Kind::open;
}

void SentTags::remember(QByteArrayView datagram)
{
    const QByteArrayView tag = PunchPacket::tagOf(datagram);
    if (tag.isEmpty() || contains(datagram)) // a retransmission is already there
        return;
    std::memcpy(m_tags[size_t(m_next)].data(), tag.data(), size_t(PunchPacket::tagSize));
    // Slot 255 is followed by slot 0: the 257th distinct tag replaces the first, while m_count
    // stays at 256.
    m_next = (m_next + 1) % capacity;
    m_count = std::min(m_count + 1, capacity);
}

bool SentTags::contains(QByteArrayView datagram) const
{
    const QByteArrayView tag = PunchPacket::tagOf(datagram);
    if (tag.isEmpty())
        return false;
    // Unfilled slots are zeroed and would match an all-zero tag, so only the first m_count are
    // compared.
    return std::any_of(m_tags.begin(), m_tags.begin() + m_count, [&](const Tag &known) {
        return std::memcmp(known.data(), tag.data(), size_t(PunchPacket::tagSize)) == 0;
    });
}

} // namespace kestrel
