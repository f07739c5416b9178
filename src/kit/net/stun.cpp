/*
 * Builds a STUN Binding request and reads the public IPv4 endpoint out of the answer. The caller
 * keeps the request's transaction id and hands it to the parser, which ties an answer to its
 * question. Neither function touches a socket or keeps state, so sending and waiting are the
 * caller's work.
 */
#include "kit/net/stun.h"

#include "kit/wire/security.h"

#include <QtEndian>

namespace kestrel {

namespace {

constexpr quint32 magicCookie = 0x2112A442;
constexpr qsizetype stunHeaderSize = 20;
constexpr quint16 xorMappedAddress = 0x0020;
constexpr quint8 familyIPv4 = 0x01;

quint16 read16(QByteArrayView bytes, qsizetype at) { return qFromBigEndian<quint16>(bytes.data() + at); }

} // namespace

StunBindingRequest stunBindingRequest()
{
    StunBindingRequest request;
    request.transactionId = Wire::Security::randomBytes(stunTransactionIdSize);
    // Eight fixed bytes plus the 12-byte id make the 20-byte header.
    request.bytes.resize(8);
    qToBigEndian(quint16(0x0001), request.bytes.data());
    qToBigEndian(quint16(0), request.bytes.data() + 2);
    qToBigEndian(magicCookie, request.bytes.data() + 4);
    request.bytes += request.transactionId;
    return request;
}

std::optional<PeerEndpoint> parseStunBindingResponse(QByteArrayView datagram, QByteArrayView transactionId)
{
    if (datagram.size() < stunHeaderSize || datagram[0] != 0x01 || datagram[1] != 0x01)
        return std::nullopt;
    if (transactionId.size() != stunTransactionIdSize || datagram.sliced(8, stunTransactionIdSize) != transactionId)
        return std::nullopt;

    qsizetype at = stunHeaderSize;
    while (datagram.size() - at >= 4) {
        const quint16 type = read16(datagram, at);
        const qsizetype length = read16(datagram, at + 2);
        const qsizetype value = at + 4;
        if (length > datagram.size() - value)
            return std::nullopt;
        // Eight bytes cover a reserved byte, the family, the port (2) and the address (4).
        if (type == xorMappedAddress && length >= 8 && quint8(datagram[value + 1]) == familyIPv4) {
            // The port is XORed with the cookie's upper half: 0xA147 ^ 0x2112 = 0x8055, port
            // 32853.
            const auto port = quint16(read16(datagram, value + 2) ^ (magicCookie >> 16));
            const quint32 address = qFromBigEndian<quint32>(datagram.data() + value + 4) ^ magicCookie;
            const QString host = QStringLiteral("%1.%2.%3.%4")
                                     .arg(address >> 24)
                                     .arg((address >> 16) & 0xff)
                                     .arg((address >> 8) & 0xff)
                                     .arg(address & 0xff);
            return PeerEndpoint{host, port};
        }
        // Values are padded to four bytes, so a length of 5 advances by 8. Passing the end makes
        // the signed remainder negative and ends the loop.
        at = value + (length + 3) / 4 * 4;
    }
    return std::nullopt;
}

} // namespace kestrel
