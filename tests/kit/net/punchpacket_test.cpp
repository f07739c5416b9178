/*
 * Pins the byte format of punch packets and the rule that only authentic ones decode. Expected
 * datagrams are assembled by hand and tagged with an independently computed HMAC, so a mistake
 * shared by encode() and decode() still shows up. Further tests round-trip the packet kinds,
 * damage a valid datagram in many ways, and check the bounded memory of sent tags.
 */
#include "kit/net/punchpacket.h"

#include "kit/wire/crypto.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Kind = PunchPacket::Kind;

QByteArray join(std::initializer_list<QByteArrayView> parts)
{
    QByteArray out;
    for (QByteArrayView part : parts)
        out.append(part);
    return out;
}

const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray otherKey(32, '\x5a');

// The tag as the format defines it: HMAC-SHA256 under the key of the header and payload.
QByteArray withTag(const QByteArray &body) { return join({body, *Wire::Crypto::hmacSha256(key, body)}); }

TEST(PunchPacket, EncodesTheExactBytes)
{
    struct Case {
        const char *name;
        PunchPacket packet;
        QByteArray body;
    };
    // The header is 17 bytes: one for the kind, then big-endian fields of 8, 4 and 4 bytes,
    // followed by the payload. A default packet is a ping with those fields zero, hence 01 and
    // sixteen zero bytes.
    const Case cases[] = {
        {"probe ping", {}, join({QByteArray::fromHex("01"), QByteArray(16, '\0')})},
        {"probe pong", {Kind::pong}, join({QByteArray::fromHex("02"), QByteArray(16, '\0')})},
        {"data",
         {Kind::data, 0x0102030405060708, 1, 0xa0b0c0d0, "hi"},
         QByteArray::fromHex("04" "0102030405060708" "00000001" "a0b0c0d0" "6869")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray datagram = c.packet.encode(key);
        EXPECT_EQ(datagram.toHex(), withTag(c.body).toHex());
        EXPECT_EQ(datagram.size(), PunchPacket::overhead + c.packet.payload.size());
        EXPECT_EQ(PunchPacket::decode(datagram, key), c.packet);
    }
}

TEST(PunchPacket, RoundTripsEveryKind)
{
    // The largest allowed payload must pass, as must the highest values of the 8-byte and 4-byte
    // fields below.
    const QByteArray full(PunchPacket::maxPayload, '\xee');
    const PunchPacket packets[] = {
        {Kind::ping, 77, 0, 12, {}},         {Kind::open, 0xffffffffffffffff, 0, 0, {}},
        {Kind::data, 9, 0xffffffff, 3, full}, {Kind::data, 9, 2, 0, {}},
        {Kind::ack, 9, 0, 41, {}},            {Kind::fin, 9, 0, 0, {}},
    };
    for (const PunchPacket &packet : packets) {
        SCOPED_TRACE(int(packet.kind));
        EXPECT_EQ(PunchPacket::decode(packet.encode(key), key), packet);
    }
}

TEST(PunchPacket, RefusesWhatDoesNotAuthenticate)
{
    const QByteArray data = PunchPacket{Kind::data, 42, 5, 4, "payload"}.encode(key);
    struct Case {
        std::string name;
        QByteArray datagram;
        QByteArray key;
    };
    // The odd kinds carry a correct tag, so it is the check of the kind itself that must refuse
    // them. A 16-byte key is refused even though both sides use the same one.
    std::vector<Case> cases = {
        {"another pair's key", data, otherKey},
        {"a key of the wrong size", PunchPacket{}.encode(key.first(16)), key.first(16)},
        {"kind 0 under a valid tag", withTag(QByteArray(17, '\0')), key},
        {"kind 7 under a valid tag", withTag(join({QByteArray(1, '\x07'), QByteArray(16, '\0')})), key},
        {"kind 255 under a valid tag", withTag(QByteArray(17, '\xff')), key},
        {"tag only", data.last(PunchPacket::tagSize), key},
    };
    // The overhead is the size of a packet with no payload, so every shorter length, including 0,
    // is incomplete.
    for (qsizetype size = 0; size < PunchPacket::overhead; ++size)
        cases.push_back({"cut to " + std::to_string(size) + " bytes", data.first(size), key});
    // Each single-bit change is tried across header, payload and tag. Bit 10, for example, is in
    // byte 1 under mask 4.
    for (qsizetype bit = 0; bit < data.size() * 8; ++bit) {
        QByteArray flipped = data;
        flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
        cases.push_back({"bit " + std::to_string(bit) + " flipped", flipped, key});
    }

    // The untouched datagram has to decode first; otherwise the refusals below would prove
    // nothing.
    ASSERT_TRUE(PunchPacket::decode(data, key));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PunchPacket::decode(c.datagram, c.key));
    }
}

TEST(SentTags, KnowsItsOwnStreamDatagramsForAWhile)
{
    SentTags sent;
    const QByteArray mine = PunchPacket{Kind::data, 42, 1, 0, "hello"}.encode(key);
    // This differs from the other packet only in its last header field, which is enough to give it
    // another tag.
    const QByteArray peers = PunchPacket{Kind::data, 42, 1, 1, "hello"}.encode(key);
    sent.remember(mine);
    sent.remember(mine); // a retransmission takes no second place
    EXPECT_TRUE(sent.contains(mine));
    EXPECT_FALSE(sent.contains(peers));
    // A datagram shorter than the overhead must simply be reported as not sent.
    EXPECT_FALSE(sent.contains(mine.first(PunchPacket::overhead - 1)));

    // Only the latest `capacity` are kept: the first is forgotten once that many followed it.
    for (quint32 seq = 2; seq <= SentTags::capacity; ++seq)
        sent.remember(PunchPacket{Kind::data, 42, seq, 0, "x"}.encode(key));
    // The first tag and the capacity - 1 that followed fill the memory exactly, so nothing has
    // been forgotten yet.
    EXPECT_TRUE(sent.contains(mine));
    // One more tag exceeds the capacity and pushes out the oldest.
    sent.remember(PunchPacket{Kind::data, 42, SentTags::capacity + 1, 0, "x"}.encode(key));
    EXPECT_FALSE(sent.contains(mine));
    EXPECT_TRUE(sent.contains(PunchPacket{Kind::data, 42, SentTags::capacity + 1, 0, "x"}.encode(key)));
}

} // namespace
} // namespace kestrel
