/*
 * Tests the STUN binding exchange without a network. Small helpers build server responses byte by
 * byte, and the parser must return the mapped address only from a well-formed success response
 * with the expected transaction id. Other input has to give no address. The request builder is
 * then checked for its fixed header and for an id that ties an answer to one request.
 */
#include "kit/net/stun.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace kestrel {
namespace {

const QByteArray txid = QByteArray::fromHex("0102030405060708090a0b0c");

struct Attribute {
    quint16 type;
    QByteArray value;
};

QByteArray join(std::initializer_list<QByteArrayView> parts)
{
    QByteArray out;
    for (QByteArrayView part : parts)
        out.append(part);
    return out;
}

QByteArray be16(quint16 value)
{
    QByteArray out(2, Qt::Uninitialized);
    qToBigEndian(value, out.data());
    return out;
}

// A response as a server sends it: header, then each attribute padded to 4 bytes.
QByteArray response(quint16 type, const QByteArray &id, const std::vector<Attribute> &attributes)
{
    QByteArray body;
    for (const Attribute &a : attributes) {
        // The length field gives the value's size without padding, whereas the message length
        // below counts the padding too.
        body += join({be16(a.type), be16(quint16(a.value.size())), a.value});
        // A 5-byte value gets 3 zero bytes; the outer modulo makes a multiple of 4 get none
        // instead of 4.
        body += QByteArray((4 - a.value.size() % 4) % 4, '\0');
    }
    // Type, length, cookie and a 12-byte id make up the 20-byte header, and the message length
    // counts only what follows it.
    return join({be16(type), be16(quint16(body.size())), QByteArray::fromHex("2112a442"), id, body});
}

// 203.0.113.5:51000 with the port XOR 0x2112 and the address XOR the cookie.
const Attribute xorMapped{0x0020, QByteArray::fromHex("0001e62aea12d547")};

TEST(Stun, ReadsTheMappedAddressOfItsOwnAnswerOnly)
{
    const PeerEndpoint mapped{QStringLiteral("203.0.113.5"), 51000};
    const Attribute software{0x8022, "kestrel"};
    struct Case {
        const char *name;
        QByteArray datagram;
        std::optional<PeerEndpoint> expected;
    };
    // In the overrun case, offset 22 is the first attribute's length: 20 header bytes plus its
    // 2-byte type. Claiming 400 bytes there must stop the parser before it reaches the valid
    // address. The plain MAPPED-ADDRESS case holds the same address and port without the XOR, yet
    // is not accepted as a fallback.
    const Case cases[] = {
        {"plain answer", response(0x0101, txid, {xorMapped}), mapped},
        {"after other attributes", response(0x0101, txid, {{0x0001, QByteArray(8, '\1')}, software, xorMapped}),
         mapped},
        {"after a 5-byte attribute and its padding", response(0x0101, txid, {{0x8023, "abcde"}, xorMapped}), mapped},
        {"longer XOR-MAPPED-ADDRESS value", response(0x0101, txid, {{0x0020, join({xorMapped.value, "xyz"})}}), mapped},
        {"first usable address wins",
         response(0x0101, txid, {xorMapped, {0x0020, QByteArray::fromHex("0001e62a5e12a443")}}), mapped},
        {"foreign transaction id", response(0x0101, QByteArray(12, '\x7f'), {xorMapped}), std::nullopt},
        {"error response", response(0x0111, txid, {xorMapped}), std::nullopt},
        {"binding request", response(0x0001, txid, {xorMapped}), std::nullopt},
        {"shorter than a header", response(0x0101, txid, {}).first(19), std::nullopt},
        {"no attributes", response(0x0101, txid, {}), std::nullopt},
        {"IPv6 only", response(0x0101, txid, {{0x0020, join({QByteArray::fromHex("0002e62a"), QByteArray(16, '\1')})}}),
         std::nullopt},
        {"plain MAPPED-ADDRESS only", response(0x0101, txid, {{0x0001, QByteArray::fromHex("0001c738cb007105")}}),
         std::nullopt},
        {"XOR-MAPPED-ADDRESS too short", response(0x0101, txid, {{0x0020, xorMapped.value.first(7)}}),
         std::nullopt},
        {"attribute running past the end hides what follows",
         response(0x0101, txid, {{0x8022, "abcd"}, xorMapped}).replace(22, 2, be16(400)), std::nullopt},
        {"answer cut inside the address", response(0x0101, txid, {xorMapped}).chopped(2), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseStunBindingResponse(c.datagram, txid), c.expected);
    }
    // An id cut to 11 bytes must not match merely because it is a prefix of the right one.
    EXPECT_FALSE(parseStunBindingResponse(response(0x0101, txid, {xorMapped}), txid.first(11)));
}

TEST(Stun, RequestCarriesAFreshTransactionIdTheAnswerMustEcho)
{
    const StunBindingRequest first = stunBindingRequest();
    const StunBindingRequest second = stunBindingRequest();
    // This is type 0001, length 0000 and the cookie; a zero length means no attributes, so the
    // request is just the 20-byte header.
    EXPECT_EQ(first.bytes.first(8).toHex(), "000100002112a442");
    ASSERT_EQ(first.bytes.size(), 20);
    EXPECT_EQ(first.bytes.sliced(8), first.transactionId);
    // Fresh ids are what keep an answer to one request from being taken for another's.
    EXPECT_NE(first.transactionId, second.transactionId);

    const QByteArray answer = response(0x0101, first.transactionId, {xorMapped});
    EXPECT_EQ(parseStunBindingResponse(answer, first.transactionId), (PeerEndpoint{QStringLiteral("203.0.113.5"), 51000}));
    // The answer is valid and holds a usable address, so the id is the sole ground for refusal.
    EXPECT_FALSE(parseStunBindingResponse(answer, second.transactionId));
}

} // namespace
} // namespace kestrel
