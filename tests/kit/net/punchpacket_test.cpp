#include "kit/net/punchpacket.h"

#include "kit/wire/crypto.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using Kind = PunchPacket::Kind;
using Role = PunchPacket::Role;

QByteArray join(std::initializer_list<QByteArrayView> parts)
{
    QByteArray out;
    for (QByteArrayView part : parts)
        out.append(part);
    return out;
}

const QByteArray key = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QByteArray otherKey(32, '\x5a');

// The tag as the format defines it: HMAC-SHA256 under the key of the sender's role byte
// followed by the header and payload.
QByteArray withTag(const QByteArray &body, Role sender)
{
    return join({body, *Wire::Crypto::hmacSha256(key, join({QByteArray(1, char(sender)), body}))});
}

Role other(Role role) { return role == Role::client ? Role::server : Role::client; }

TEST(PunchPacket, EncodesTheExactBytes)
{
    struct Case {
        const char *name;
        PunchPacket packet;
        Role sender;
        QByteArray body;
    };
    const Case cases[] = {
        {"probe ping", {}, Role::client, join({QByteArray::fromHex("01"), QByteArray(16, '\0')})},
        {"probe pong", {Kind::pong}, Role::server, join({QByteArray::fromHex("02"), QByteArray(16, '\0')})},
        {"data",
         {Kind::data, 0x0102030405060708, 1, 0xa0b0c0d0, "hi"},
         Role::server,
         QByteArray::fromHex("04" "0102030405060708" "00000001" "a0b0c0d0" "6869")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray datagram = c.packet.encode(key, c.sender);
        EXPECT_EQ(datagram.toHex(), withTag(c.body, c.sender).toHex());
        EXPECT_EQ(datagram.size(), PunchPacket::overhead + c.packet.payload.size());
        EXPECT_EQ(PunchPacket::decode(datagram, key, other(c.sender)), c.packet);
    }
}

TEST(PunchPacket, RoundTripsEveryKindBothWays)
{
    const QByteArray full(PunchPacket::maxPayload, '\xee');
    const PunchPacket packets[] = {
        {Kind::ping, 77, 0, 12, {}},         {Kind::open, 0xffffffffffffffff, 0, 0, {}},
        {Kind::data, 9, 0xffffffff, 3, full}, {Kind::data, 9, 2, 0, {}},
        {Kind::ack, 9, 0, 41, {}},            {Kind::fin, 9, 0, 0, {}},
    };
    for (const PunchPacket &packet : packets) {
        for (Role sender : {Role::client, Role::server}) {
            SCOPED_TRACE(testing::Message() << int(packet.kind) << " from " << int(sender));
            EXPECT_EQ(PunchPacket::decode(packet.encode(key, sender), key, other(sender)), packet);
        }
    }
}

TEST(PunchPacket, RefusesWhatDoesNotAuthenticateAsThePeer)
{
    const QByteArray data = PunchPacket{Kind::data, 42, 5, 4, "payload"}.encode(key, Role::client);
    struct Case {
        std::string name;
        QByteArray datagram;
        QByteArray key;
        Role receiver;
    };
    std::vector<Case> cases = {
        {"own datagram reflected to the client", data, key, Role::client},
        {"own probe reflected to the server", PunchPacket{}.encode(key, Role::server), key, Role::server},
        {"another pair's key", data, otherKey, Role::server},
        {"a key of the wrong size", PunchPacket{}.encode(key.first(16), Role::client), key.first(16), Role::server},
        {"kind 0 under a valid tag", withTag(QByteArray(17, '\0'), Role::client), key, Role::server},
        {"kind 7 under a valid tag", withTag(join({QByteArray(1, '\x07'), QByteArray(16, '\0')}), Role::client), key,
         Role::server},
        {"kind 255 under a valid tag", withTag(QByteArray(17, '\xff'), Role::client), key, Role::server},
        {"tag only", data.last(PunchPacket::tagSize), key, Role::server},
    };
    for (qsizetype size = 0; size < PunchPacket::overhead; ++size)
        cases.push_back({"cut to " + std::to_string(size) + " bytes", data.first(size), key, Role::server});
    for (qsizetype bit = 0; bit < data.size() * 8; ++bit) {
        QByteArray flipped = data;
        flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
        cases.push_back({"bit " + std::to_string(bit) + " flipped", flipped, key, Role::server});
    }

    ASSERT_TRUE(PunchPacket::decode(data, key, Role::server));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(PunchPacket::decode(c.datagram, c.key, c.receiver));
    }
}

} // namespace
} // namespace kestrel
