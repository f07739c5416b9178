/*
 * Holds the HMAC, HKDF and ChaCha20-Poly1305 functions to published RFC vectors. The tests feed
 * fixed inputs and compare the whole output; the HMAC and AEAD tests also change a single bit or
 * byte, or shorten an input, and expect a refusal. HMAC is further run over a message in pieces
 * and over many keys in turn, because its keyed contexts outlive a single call.
 */
#include "kit/wire/crypto.h"

#include <gtest/gtest.h>

namespace kestrel::Wire {
namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a typo in a vector surfaces as
// a failed comparison and not as an error here.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// Both ends are included: run(0x00, 0x0c) gives 13 bytes.
QByteArray run(unsigned char from, unsigned char to)
{
    QByteArray bytes;
    // The counter is an int because an unsigned char never exceeds 0xff, and run(0xb0, 0xff) would
    // loop forever.
    for (int b = from; b <= to; ++b)
        bytes.append(char(b));
    return bytes;
}

TEST(Crypto, HmacSha256MatchesRfc4231)
{
    struct Case {
        const char *name;
        QByteArray key;
        QByteArray data;
        QByteArray mac;
    };
    // The 131-byte keys of the last two cases exceed the 64-byte block of SHA-256, so HMAC hashes
    // them first; the shorter keys are used directly.
    const Case cases[] = {
        {"1", QByteArray(20, '\x0b'), "Hi There",
         hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7")},
        {"2", "Jefe", "what do ya want for nothing?",
         hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
        {"3", QByteArray(20, '\xaa'), QByteArray(50, '\xdd'),
         hex("773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe")},
        {"4", run(0x01, 0x19), QByteArray(50, '\xcd'),
         hex("82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b")},
        {"6", QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
        {"7", QByteArray(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         hex("9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crypto::hmacSha256(c.key, c.data), c.mac);

        // The same message fed in pieces, as datagrams are checked without joining them.
        const QByteArrayView data(c.data);
        // Case 1 has 8 bytes and splits into 4 and 4. The call below also puts an empty piece in
        // front, which must not affect the tag.
        const qsizetype half = data.size() / 2;
        char pieced[Crypto::hmacSize];
        ASSERT_TRUE(Crypto::hmacSha256(c.key, {{}, data.first(half), data.sliced(half)}, pieced));
        EXPECT_EQ(QByteArray(pieced, Crypto::hmacSize), c.mac);
        EXPECT_TRUE(Crypto::verifyHmacSha256(c.key, {data.first(half), data.sliced(half)}, c.mac));
        QByteArray wrong = c.mac;
        // Only the lowest bit of the last byte changes, f7 to f6 in case 1, so a comparison that
        // stopped early would accept it.
        wrong[31] = char(wrong[31] ^ 1);
        EXPECT_FALSE(Crypto::verifyHmacSha256(c.key, {data}, wrong));
        // The 31 bytes left all match, so this refusal rests on the length alone.
        EXPECT_FALSE(Crypto::verifyHmacSha256(c.key, {data}, c.mac.first(31)));
    }
}

// Keyed contexts are kept per key and reused: keys taking turns, and more keys than are kept,
// still give each message the tag of its own key.
TEST(Crypto, HmacSha256KeepsEachKeysTagAcrossTurnsAndEvictions)
{
    const QByteArray keyA(20, '\x0b');
    const QByteArray keyB = "Jefe";
    const QByteArray tagA = hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    const QByteArray tagB = hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // The same bytes as keyA apart from one, and a prefix of it: neither may be taken for it.
    QByteArray nearA = keyA;
    nearA[19] = '\x0c';
    // Within a round the keys alternate; the 200 fillers at its end are distinct keys, each a
    // number's digits repeated eight times. Rounds two and three therefore meet keyA and keyB
    // again after the fillers, and their tags must not have changed.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Crypto::hmacSha256(keyA, "Hi There"), tagA);
        EXPECT_EQ(Crypto::hmacSha256(keyB, "what do ya want for nothing?"), tagB);
        EXPECT_NE(Crypto::hmacSha256(nearA, "Hi There"), tagA);
        EXPECT_NE(Crypto::hmacSha256(keyA.first(19), "Hi There"), tagA);
        EXPECT_FALSE(Crypto::verifyHmacSha256(keyA, {"Hi There"}, tagB));
        EXPECT_TRUE(Crypto::verifyHmacSha256(keyA, {"Hi There"}, tagA));
        // Enough other keys to push both out of whatever is kept.
        for (int filler = 0; filler < 200; ++filler)
            ASSERT_TRUE(Crypto::hmacSha256(QByteArray::number(filler).repeated(8), "filler"));
    }
}

TEST(Crypto, HkdfSha256MatchesRfc5869)
{
    struct Case {
        const char *name;
        QByteArray ikm;
        QByteArray salt;
        QByteArray info;
        // Its size is also the length asked for. The second case wants 82 bytes, which takes three
        // 32-byte blocks with the last cut to 18; the others want 42.
        QByteArray okm;
    };
    const Case cases[] = {
        {"basic", QByteArray(22, '\x0b'), run(0x00, 0x0c), run(0xf0, 0xf9),
         hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
        {"long inputs", run(0x00, 0x4f), run(0x60, 0xaf), run(0xb0, 0xff),
         hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32"
             "75600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87")},
        {"no salt, no info", QByteArray(22, '\x0b'), {}, {},
         hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Crypto::hkdfSha256(c.ikm, c.salt, c.info, c.okm.size()), c.okm);
    }
}

// RFC 8439, 2.8.2.
struct Rfc8439 : ::testing::Test {
    const QByteArray key = run(0x80, 0x9f);
    const QByteArray nonce = hex("070000004041424344454647");
    // Covered by the tag but not encrypted, so it does not appear in the ciphertext, yet opening
    // must fail when it differs.
    const QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray plaintext = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                                 "future, sunscreen would be it.";
    // Exactly as long as the plaintext, 114 bytes, because the cipher adds no padding. The 16-byte
    // tag is kept apart.
    const QByteArray ciphertext =
        hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
            "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de"
            "576d26586cec64b6116");
    const QByteArray tag = hex("1ae10b594f09e26a7e902ecbd0600691");
};

TEST_F(Rfc8439, SealsTheAeadVector)
{
    // aeadSeal writes through bare pointers and cannot grow an array, so both buffers need their
    // full size beforehand.
    QByteArray out(plaintext.size(), '\0');
    QByteArray outTag(Crypto::aeadTagSize, '\0');
    ASSERT_TRUE(Crypto::aeadSeal(key, nonce, aad, plaintext, out.data(), outTag.data()));
    EXPECT_EQ(out, ciphertext);
    EXPECT_EQ(outTag, tag);
}

TEST_F(Rfc8439, OpensTheAeadVectorAndRefusesAnyChange)
{
    QByteArray out(ciphertext.size(), '\0');
    ASSERT_TRUE(Crypto::aeadOpen(key, nonce, aad, ciphertext, tag, out.data()));
    EXPECT_EQ(out, plaintext);

    // Each copy differs from the vector in one byte: here af becomes ae, and the last tag byte
    // below goes from 91 to 11.
    QByteArray flippedText = ciphertext;
    flippedText[10] = char(flippedText[10] ^ 1);
    QByteArray flippedTag = tag;
    flippedTag[15] = char(flippedTag[15] ^ 0x80);
    QByteArray otherAad = aad;
    otherAad[0] = 'X';
    // Only the return value is checked from here on; the test promises nothing about what a
    // refused open leaves in out.
    EXPECT_FALSE(Crypto::aeadOpen(key, nonce, aad, flippedText, tag, out.data()));
    EXPECT_FALSE(Crypto::aeadOpen(key, nonce, aad, ciphertext, flippedTag, out.data()));
    EXPECT_FALSE(Crypto::aeadOpen(key, nonce, otherAad, ciphertext, tag, out.data()));
    // A tag or key one byte short is refused, not padded.
    EXPECT_FALSE(Crypto::aeadOpen(key, nonce, aad, ciphertext, tag.first(15), out.data()));
    EXPECT_FALSE(Crypto::aeadOpen(key.first(31), nonce, aad, ciphertext, tag, out.data()));
}

} // namespace
} // namespace kestrel::Wire
