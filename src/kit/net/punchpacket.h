#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <array>
#include <optional>

namespace kestrel {

// One datagram of hole punching: path probes and every packet of a punched stream.
// Layout (big-endian): kind (1), session (8), seq (4), ack (4), payload (to 32 bytes before
// the end), then an HMAC-SHA256 tag under the pair's channel key over everything before it.
// Every device of the pair, the phone included, must produce exactly these bytes.
struct PunchPacket {
    enum class Kind : quint8 { ping = 1, pong = 2, open = 3, data = 4, ack = 5, fin = 6 };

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

    // The datagram under key.
    QByteArray encode(QByteArrayView key) const;

    // The packet a datagram carries when it authenticates under key; nothing otherwise, with
    // no reason given: too short, wrong key and unknown kind all look alike to a prober. The
    // tag is checked before any byte of the datagram is read or copied.
    static std::optional<PunchPacket> decode(QByteArrayView datagram, QByteArrayView key);

    // The tag of an encoded datagram (its last 32 bytes), or an empty view when it is too short.
    static QByteArrayView tagOf(QByteArrayView datagram);

    bool operator==(const PunchPacket &) const = default;
};

// Both ends of a pair hold the same key, so a datagram that a NAT or a relay bounces back to
// its sender authenticates there as if the peer had sent it. The sender remembers the tags of
// what it sent lately and takes a datagram carrying one of them for its own echo. Only data
// and `open` are remembered: probes, acknowledgements, keep-alives and fins may go out byte for
// byte alike from both ends, so remembering them would refuse the peer's own. A stream's own
// acknowledgements, keep-alives and fins carry a mark of the end that sent them instead, which
// the stream checks.
class SentTags {
public:
    static constexpr qsizetype capacity = 256;

    void remember(QByteArrayView datagram);
    bool contains(QByteArrayView datagram) const;

    // Whether a packet of this kind is remembered when sent.
    static bool remembers(PunchPacket::Kind kind);

private:
    using Tag = std::array<char, PunchPacket::tagSize>;
    std::array<Tag, capacity> m_tags{};
    qsizetype m_count = 0; // filled entries, up to capacity
    qsizetype m_next = 0;  // where the next one goes, overwriting the oldest when full
};

} // namespace kestrel
