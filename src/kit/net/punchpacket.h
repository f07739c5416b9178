#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace kestrel {

// One datagram of hole punching: path probes and every packet of a punched stream.
// Layout (big-endian): kind (1), session (8), seq (4), ack (4), payload (to 32 bytes before
// the end), then an HMAC-SHA256 tag under the pair's channel key. Every device of the
// pair, the phone included, must produce exactly these bytes.
struct PunchPacket {
    enum class Kind : quint8 { ping = 1, pong = 2, open = 3, data = 4, ack = 5, fin = 6 };

    // Which end of the pair sent a datagram. Both ends hold the same key, so the tag also
    // covers the sender's role (one byte ahead of the header, never sent): a datagram that
    // a NAT or a hostile relay bounces back to its sender does not authenticate there,
    // and a probe can never be answered by its own echo.
    enum class Role : quint8 { client = 1, server = 2 };

    static constexpr qsizetype headerSize = 17;
    static constexpr qsizetype tagSize = 32;
    static constexpr qsizetype overhead = headerSize + tagSize;
    // The largest chunk a stream puts in one data packet, keeping datagrams under common MTUs.
    static constexpr qsizetype maxPayload = 1100;

    Kind kind = Kind::ping;
    quint64 session = 0; // 0 for a probe outside any stream
    quint32 seq = 0;
    quint32 ack = 0;
    QByteArray payload;

    // The datagram as sender sends it under key.
    QByteArray encode(QByteArrayView key, Role sender) const;

    // The packet a datagram carries when it authenticates under key as sent by the other
    // role than receiver; nothing otherwise, with no reason given: too short, wrong key,
    // own echo and unknown kind all look alike to a prober. The tag is checked before any
    // byte of the datagram is read or copied.
    static std::optional<PunchPacket> decode(QByteArrayView datagram, QByteArrayView key, Role receiver);

    bool operator==(const PunchPacket &) const = default;
};

} // namespace kestrel
