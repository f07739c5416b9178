#include "kit/net/punchpacket.h"

#include "kit/wire/crypto.h"
#include "kit/wire/security.h"

#include <QtEndian>

#include <cstring>

namespace kestrel {

namespace {

char roleByte(PunchPacket::Role role) { return char(role); }

PunchPacket::Role otherRole(PunchPacket::Role role)
{
    return role == PunchPacket::Role::client ? PunchPacket::Role::server : PunchPacket::Role::client;
}

} // namespace

QByteArray PunchPacket::encode(QByteArrayView key, Role sender) const
{
    QByteArray out(overhead + payload.size(), Qt::Uninitialized);
    char *p = out.data();
    p[0] = char(kind);
    qToBigEndian(session, p + 1);
    qToBigEndian(seq, p + 9);
    qToBigEndian(ack, p + 13);
    if (!payload.isEmpty())
        std::memcpy(p + headerSize, payload.constData(), size_t(payload.size()));
    const char role = roleByte(sender);
    const QByteArrayView body(p, headerSize + payload.size());
    // Should OpenSSL ever fail, an all-zero tag goes out: the peer drops it like any forgery.
    if (!Wire::Crypto::hmacSha256(key, {QByteArrayView(&role, 1), body}, p + body.size()))
        std::memset(p + body.size(), 0, size_t(tagSize));
    return out;
}

std::optional<PunchPacket> PunchPacket::decode(QByteArrayView datagram, QByteArrayView key, Role receiver)
{
    if (datagram.size() < overhead || key.size() != Wire::Security::keySize)
        return std::nullopt;
    const QByteArrayView body = datagram.first(datagram.size() - tagSize);
    const char role = roleByte(otherRole(receiver));
    if (!Wire::Crypto::verifyHmacSha256(key, {QByteArrayView(&role, 1), body}, datagram.last(tagSize)))
        return std::nullopt;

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

} // namespace kestrel
