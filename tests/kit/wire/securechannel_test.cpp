/*
 * Checks how messages are sealed into lines and opened again on one connection. A key derived from
 * a shared key and two nonces encrypts the plaintext into a box of nonce, ciphertext and tag,
 * which travels as base64 under "s" in a one-line JSON object. The fixture derives the same
 * channel afresh for each test, and its helpers build boxes and envelopes without the channel's
 * own sealing, so opening can be tested apart from it. Sealed lines end in a line feed, which most
 * tests cut off before opening them.
 */
#include "kit/wire/securechannel.h"

#include "kit/wire/crypto.h"
#include "kit/wire/security.h"

#include <gtest/gtest.h>

namespace kestrel::Wire {
namespace {

using namespace Qt::StringLiterals;

// Gives 32 consecutive byte values starting at the seed: 0 to 31 for seed 0, 1 to 32 for seed 1.
// Keys from these two seeds differ at every position.
QByteArray testKey(char seed = 0)
{
    QByteArray k;
    for (int i = 0; i < 32; ++i)
        k.append(char(seed + i));
    return k;
}

// Both nonces are fixed because the expected session key and the ready-made sealed line below were
// computed from them. Changing either one breaks those tests.
const QString serverNonce = u"3f1c0a9b8e7d6c5b4a39281706f5e4d3"_s;
const QString clientNonce = u"a0b1c2d3e4f5061728394a5b6c7d8e9f"_s;

QByteArray envelope(const QByteArray &box) { return "{\"s\":\"" + box.toBase64() + "\"}"; }

struct Channel : ::testing::Test {
    SecureChannel channel = *SecureChannel::derive(testKey(), serverNonce, clientNonce);

    // A box under this channel's key, made without the channel, with a chosen nonce.
    QByteArray box(const QByteArray &plaintext, const QByteArray &nonce = QByteArray(12, '\7')) const
    {
        // The cipher writes through bare pointers, so both buffers need their full size
        // beforehand: the ciphertext is as long as the plaintext and the tag takes 16 bytes.
        QByteArray out(plaintext.size(), '\0');
        QByteArray tag(16, '\0');
        EXPECT_TRUE(Crypto::aeadSeal(channel.key(), nonce, {}, plaintext, out.data(), tag.data()));
        // The order is 12 bytes of nonce, the ciphertext, then 16 bytes of tag, so a box over an
        // empty plaintext has 28 bytes.
        return nonce + out + tag;
    }
};

TEST_F(Channel, SessionKeyIsHkdfOverTheNoncesWithTheSessionLabel)
{
    EXPECT_EQ(SecureChannel::sessionLabel, QLatin1StringView("kestrel-session-v1"));
    EXPECT_EQ(SecureChannel::sessionLabel.size(), 18);
    // Computed independently: HKDF-SHA256(key, salt "<server>|<client>", info the label).
    EXPECT_EQ(channel.key().toHex(), "279caa1b4de14098b42544264740db3c12c84ff69e77e18294146e1c43c450dd");
}

TEST_F(Channel, OpensALineSealedByAnotherImplementation)
{
    const QByteArray line = "{\"s\":\"AAECAwQFBgcICQoLBWvwPOC6rpq3lDiBhIGYL7D/dSk7D/WqFWRmd9hQ3Te62R6rxLC/"
                            "5TaerSAOGAvN\"}";
    EXPECT_EQ(channel.open(line), QByteArray(R"({"kind":"ready","compress":true})"));
}

TEST_F(Channel, SealsOneEnvelopeLineWithAFreshNonce)
{
    const QByteArray plaintext = R"({"kind":"projects"})";
    const auto a = channel.seal(plaintext);
    const auto b = channel.seal(plaintext);
    ASSERT_TRUE(a && b);
    // The same key, nonce and plaintext would give the same box, so two different lines show that
    // the nonce changed.
    EXPECT_NE(*a, *b);
    for (const QByteArray &line : {*a, *b}) {
        EXPECT_TRUE(line.endsWith('\n'));
        EXPECT_EQ(line.count('\n'), 1);
        const QByteArray body = line.chopped(1);
        const auto object = QJsonDocument::fromJson(body).object();
        EXPECT_EQ(object.keys(), QStringList{u"s"_s});
        // The plaintext has 19 bytes, so the box must have 12 + 19 + 16 = 47.
        EXPECT_EQ(QByteArray::fromBase64(object.value(u"s"_s).toString().toLatin1()).size(),
                  12 + plaintext.size() + 16);
        EXPECT_EQ(channel.open(body), plaintext);
    }
}

TEST_F(Channel, RoundTripsPayloadsOfEverySize)
{
    // Sizes 0 to 3 give boxes of 28 to 31 bytes, which covers base64 endings with two, one and no
    // padding characters.
    for (const qsizetype size : {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(4096),
                                 qsizetype(1) << 20}) {
        SCOPED_TRACE(size);
        QByteArray plaintext(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            plaintext[i] = char(i * 7 + 3);
        const auto line = channel.seal(plaintext);
        ASSERT_TRUE(line);
        EXPECT_EQ(channel.open(line->chopped(1)), plaintext);
    }
}

// A long line is sealed a piece at a time, in pieces cut to the cipher's blocks: the box, opened
// in one go without the channel, must be the plaintext whatever the pieces were, sealed as one
// line or through a Sealer fed in uneven parts.
TEST_F(Channel, SealsInPiecesABoxThatOpensInOneGo)
{
    // The sizes step over likely edges: 11264 has a neighbour on either side, and 12276 plus the
    // 12-byte nonce makes exactly 12288, a multiple of both 3 and 16.
    for (const qsizetype size : {qsizetype(1023), qsizetype(1024), qsizetype(11263), qsizetype(11264), qsizetype(11265),
                                 qsizetype(12276), qsizetype(12288), qsizetype(3 * 12288 + 5), qsizetype(300000)}) {
        QByteArray plaintext(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            plaintext[i] = char(i * 13 + 5);
        QByteArray streamed;
        {
            SecureChannel::Sealer sealer(channel, streamed);
            // Parts grow as 1, 4, 13, 40, 121, 364, 1093 and so on, wrapping below 40000, so they
            // rarely end on a block edge. The last part is cut to what is left: with 1023 bytes,
            // 543 are fed by the first six parts and the seventh shrinks from 1093 to 480.
            for (qsizetype at = 0, part = 1; at < size; at += part, part = part * 3 % 40000 + 1)
                ASSERT_TRUE(sealer.update(QByteArrayView(plaintext).sliced(at, std::min(part, size - at))));
            ASSERT_TRUE(sealer.finish());
        }
        const auto whole = channel.seal(plaintext);
        ASSERT_TRUE(whole);
        for (const QByteArray &line : {*whole, streamed}) {
            SCOPED_TRACE(testing::Message() << size << (&line == &streamed ? " bytes through a Sealer" : " bytes"));
            const QByteArray box =
                QByteArray::fromBase64(QJsonDocument::fromJson(line).object().value(u"s"_s).toString().toLatin1());
            // This has to stop the test on failure, because the slices below rely on the exact
            // size.
            ASSERT_EQ(box.size(), 12 + size + 16);
            QByteArray opened(size, '\0');
            EXPECT_TRUE(Crypto::aeadOpen(channel.key(), box.first(12), {}, QByteArrayView(box).sliced(12, size),
                                         box.last(16), opened.data()));
            EXPECT_TRUE(opened == plaintext);
        }
    }
}

TEST_F(Channel, ALineOpensOnlyOnItsOwnConnection)
{
    const auto line = channel.seal("hello");
    ASSERT_TRUE(line);
    const QString otherServerNonce = Security::makeNonce();
    // Each of the three channels changes one thing: the server nonce, the key, or the order of the
    // nonces. The order matters because the salt is the server nonce followed by the client nonce.
    const auto sameKeyOtherConnection = SecureChannel::derive(testKey(), otherServerNonce, clientNonce);
    const auto otherKey = SecureChannel::derive(testKey(1), serverNonce, clientNonce);
    const auto swappedNonces = SecureChannel::derive(testKey(), clientNonce, serverNonce);
    for (const auto &other : {sameKeyOtherConnection, otherKey, swappedNonces}) {
        ASSERT_TRUE(other);
        EXPECT_FALSE(other->open(line->chopped(1)));
    }
}

TEST_F(Channel, RefusesAnythingButAnIntactBox)
{
    QByteArray tampered = box("secret");
    // Offset 14 is the third ciphertext byte, after the 12-byte nonce. Flipping one bit keeps the
    // length, base64 and JSON valid, so only the tag can give it away.
    tampered[14] = char(tampered[14] ^ 1);
    struct Case {
        const char *what;
        QByteArray line;
    };
    const Case cases[] = {
        {"27-byte box", envelope(box({}).left(27))},
        {"tampered ciphertext", envelope(tampered)},
        {"s not base64", R"({"s":"not base64!"})"},
        {"s not a string", R"({"s":12})"},
        {"no s", R"({"t":"AAAA"})"},
        {"not JSON", "AAECAwQFBgcICQoL"},
        {"empty line", ""},
        {"plain JSON message", R"({"kind":"projects"})"},
        {"JSON array", R"(["AAAA"])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(channel.open(c.line));
    }
}

// The decoder underneath reads '=' as a zero and trims white space at the ends of what it is
// given, which the line is fed to it in blocks of; a character off the alphabet anywhere, at a
// block's edge included, must still refuse the line rather than decode to the same box.
TEST_F(Channel, RefusesACharacterOffTheAlphabetAnywhereInALongLine)
{
    // 40000 bytes make a box of 40028 and 53372 base64 characters, enough to run past three blocks
    // of 16384.
    QByteArray plaintext(40000, Qt::Uninitialized);
    for (qsizetype i = 0; i < plaintext.size(); ++i)
        plaintext[i] = char(i * 13 + 5);
    const auto sealed = channel.seal(plaintext);
    ASSERT_TRUE(sealed);
    const QByteArray line = sealed->chopped(1);
    const qsizetype textAt = 6; // after {"s":"
    // Drops the closing quote and brace and any padding, so textEnd is one past the last character
    // that carries data.
    const qsizetype textEnd = line.size() - 2 - line.count('=');
    ASSERT_EQ(channel.open(line), plaintext);

    // The 'A' nearest each place: '=' there decodes to the very same bits.
    const auto nearestA = [&](qsizetype at) {
        while (at < textEnd && line[at] != 'A')
            ++at;
        return at;
    };
    const qsizetype block = 16384;
    // The places lie around the edges of a 16-character head followed by full blocks, for example
    // offsets 15 and 16, then 16399 and 16400. If the reader's split changes, these have to move
    // with it.
    const qsizetype places[] = {textAt, textAt + 15, textAt + 16, textAt + 16 + block - 1, textAt + 16 + block,
                                textAt + 16 + 2 * block - 4, textEnd - 1};
    for (const qsizetype place : places) {
        // '-' and '_' belong to the URL form of base64, and 0xc1 is 'A' with its top bit set,
        // which a lookup that ignores that bit would accept.
        for (const char c : {'=', ' ', '\n', '-', '_', char(0x80), char(0xc1)}) {
            const qsizetype at = c == '=' ? nearestA(place) : place;
            // nearestA returns textEnd when no 'A' follows, and there is then nothing to replace.
            if (at >= textEnd)
                continue;
            SCOPED_TRACE(testing::Message() << "offset " << at - textAt << ", char " << int(uchar(c)));
            QByteArray bad = line;
            bad[at] = c;
            EXPECT_FALSE(channel.open(bad));
        }
    }
    // Four spaces at the start of a block keep the count a multiple of four.
    QByteArray spaced = line;
    spaced.replace(textAt + 16 + block, 4, "    ");
    EXPECT_FALSE(channel.open(spaced));
}

TEST_F(Channel, AcceptsEveryJsonSpellingOfTheEnvelope)
{
    // Three 0xff bytes at the front of the nonce are 24 one-bits, which base64 writes as four
    // slashes. That gives the escaped-slash case something to escape.
    const QByteArray sealed = box("payload", QByteArray(3, '\xff') + QByteArray(9, '\7'));
    const QByteArray base64 = sealed.toBase64();
    ASSERT_TRUE(base64.startsWith("////"));
    QByteArray escaped = base64;
    escaped.replace("/", "\\/");
    struct Case {
        const char *what;
        QByteArray line;
        QByteArray plaintext;
    };
    const Case cases[] = {
        {"28-byte box over empty plaintext", envelope(box({})), QByteArray()},
        {"compact", envelope(sealed), "payload"},
        {"carriage return before the line feed", envelope(sealed) + '\r', "payload"},
        {"spaces", "{ \"s\" : \"" + base64 + "\" }", "payload"},
        {"escaped slashes", "{\"s\":\"" + escaped + "\"}", "payload"},
        {"an unknown key beside s", "{\"v\":1,\"s\":\"" + base64 + "\"}", "payload"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto opened = channel.open(c.line);
        // An empty plaintext is a valid result, so whether the line opened is checked apart from
        // what it held.
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, c.plaintext);
    }
}

TEST(SecureChannelDerive, RefusesKeysThatAreNot32Bytes)
{
    EXPECT_FALSE(SecureChannel::derive({}, serverNonce, clientNonce));
    // 31 and 32 bytes stand on either side of the lower limit; the repeated letter shows that only
    // the length is judged.
    EXPECT_FALSE(SecureChannel::derive(QByteArray(31, 'k'), serverNonce, clientNonce));
    EXPECT_TRUE(SecureChannel::derive(QByteArray(32, 'k'), serverNonce, clientNonce));
}

} // namespace
} // namespace kestrel::Wire
