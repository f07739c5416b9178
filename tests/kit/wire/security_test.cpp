/*
 * Checks the building blocks of authentication: drawing nonces, turning bytes into hex and back,
 * and making and verifying the tag that proves a peer holds a key. The constants at the top belong
 * together, since the known tag holds only for exactly that key, those nonces and that name. The
 * tag tests alter copies of them and expect the check to fail. One test forks a real process,
 * because the rule it guards concerns what a child inherits from its parent.
 */
#include "kit/wire/security.h"

#include "kit/wire/crypto.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::Wire {
namespace {

using namespace Qt::StringLiterals;

// The bytes 0 to 31 in order, 32 in all, which is the size a key must have to authenticate.
// Changing any of them makes knownTag wrong.
const QByteArray key = [] {
    QByteArray k;
    for (int i = 0; i < 32; ++i)
        k.append(char(i));
    return k;
}();
const QString serverNonce = QStringLiteral("3f1c0a9b8e7d6c5b4a39281706f5e4d3");
const QString clientNonce = QStringLiteral("a0b1c2d3e4f5061728394a5b6c7d8e9f");
// The curly apostrophe, the dash and the ü each take more than one byte in UTF-8, so the known tag
// also pins the encoding the name is hashed in.
const QString name = QStringLiteral(u"Ana’s Mac — Büro");
// Computed with an independent HMAC over "kestrel-auth-v1:" + nonces + name: pins the label
// and the layout every device must share.
const QString knownTag = QStringLiteral("f7dfadf1cbe0c60b6486c9cbee2f4b6d5c0922a65436a13c28df20ecb61584f7");

TEST(Security, LabelsAreTheProtocolConstants)
{
    EXPECT_EQ(Security::tagLabel, QLatin1StringView("kestrel-auth-v1:"));
    EXPECT_EQ(Security::tagLabel.size(), 16);
}

TEST(Security, NoncesAreFreshLowerCaseHex)
{
    const QString a = Security::makeNonce();
    const QString b = Security::makeNonce();
    EXPECT_NE(a, b);
    for (const QString &nonce : {a, b}) {
        ASSERT_EQ(nonce.size(), 32);
        EXPECT_EQ(nonce, nonce.toLower());
        const auto bytes = Security::hexDecode(nonce);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), 16);
    }
}

// Nonces are drawn ahead per thread; a child made by fork must not hand out the ones its
// parent will (a nonce under one key twice breaks the cipher).
TEST(Security, AForkedChildDrawsNoncesOfItsOwn)
{
    char first[12];
    Security::nonceBytes(first, sizeof first); // the pool now holds bytes drawn ahead
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Far more than the 12 bytes drawn above, yet small enough for a pipe to take in one atomic
    // write, so a single read in the parent gets all 64.
    constexpr int count = 64;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char drawn[count];
        Security::nonceBytes(drawn, count);
        // The child reports through the pipe and its exit code instead of test macros, and leaves
        // by _exit so that it runs no exit handlers or further tests of the parent.
        const bool written = ::write(pipeFds[1], drawn, count) == count;
        ::_exit(written ? 0 : 1);
    }
    char parent[count];
    Security::nonceBytes(parent, count);
    char inChild[count];
    ASSERT_EQ(::read(pipeFds[0], inChild, count), count);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_NE(QByteArray(parent, count), QByteArray(inChild, count));
    // Within one process, too, the bytes handed out first must not come round again in the next
    // draw.
    EXPECT_NE(QByteArray(first, sizeof first), QByteArray(parent, sizeof first));
}

TEST(Security, HexPairsAreTwoLowerCaseDigitsPerByte)
{
    EXPECT_EQ(Security::hexPairs(QByteArray::fromHex("000aff1B")),
              (QStringList{u"00"_s, u"0a"_s, u"ff"_s, u"1b"_s}));
    EXPECT_TRUE(Security::hexPairs({}).isEmpty());
}

TEST(Security, HexDecodeTakesEitherCaseAndRefusesAnythingElse)
{
    struct Case {
        const char16_t *text;
        std::optional<QByteArray> bytes;
    };
    // Empty text decodes to an empty array, which is not the same as a refusal. "abc" fails for
    // its odd length. The arrays are given explicit lengths because a zero byte would otherwise
    // end the last one early.
    const Case cases[] = {
        {u"", QByteArray()},
        {u"0a1B", QByteArray("\x0a\x1b", 2)},
        {u"FFff00", QByteArray("\xff\xff\x00", 3)},
        {u"0g", std::nullopt},
        {u"abc", std::nullopt},
        {u"0 ", std::nullopt},
        {u"+1", std::nullopt},
        {u"０a", std::nullopt}, // a full-width digit is not hexadecimal
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        EXPECT_EQ(Security::hexDecode(QStringView(c.text)), c.bytes);
    }
}

TEST(Security, AuthTagMatchesTheIndependentlyComputedValue)
{
    EXPECT_EQ(Security::authTag(key, serverNonce, clientNonce, name), knownTag);
}

TEST(Security, VerifyAcceptsOnlyTheExactTag)
{
    QString changedByte = knownTag;
    // Swaps one digit for another that is still valid hex, here the 5 at index 40 for a 0, so only
    // the comparison of byte 20 can turn the tag down.
    changedByte[40] = changedByte[40] == u'0' ? u'1' : u'0';
    struct Case {
        const char *what;
        QString tag;
        bool ok;
    };
    // The 63 characters fail as hex, being an odd count, while 62 and 66 decode cleanly to 31 and
    // 33 bytes and must fail on length. A comparison over the shorter length would accept both.
    const Case cases[] = {
        {"as made", knownTag, true},
        {"upper case", knownTag.toUpper(), true},
        {"63 characters", knownTag.left(63), false},
        {"62 characters (31 bytes)", knownTag.left(62), false},
        {"one more byte", knownTag + u"00"_s, false},
        {"one byte changed", changedByte, false},
        {"not hexadecimal", QString(knownTag).replace(0, 1, u'x'), false},
        {"empty", QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Security::verifyAuthTag(c.tag, key, serverNonce, clientNonce, name), c.ok);
    }
}

// The server reads a tag once and tries it against each trusted key in turn.
TEST(Security, OneCheckTriedAgainstManyKeysMatchesOnlyItsOwn)
{
    QByteArray otherKey = key;
    otherKey[0] = 'x';
    const Security::AuthCheck check(knownTag, serverNonce, clientNonce, name);
    // The second round shows that neither a failed nor a successful match uses up the check or
    // changes it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(check.matches(otherKey));
        EXPECT_FALSE(check.matches(QByteArray()));
        EXPECT_TRUE(check.matches(key));
    }
    EXPECT_FALSE(Security::AuthCheck(knownTag.left(62), serverNonce, clientNonce, name).matches(key));
}

TEST(Security, EveryInputIsCoveredByTheTag)
{
    QByteArray otherKey = key;
    // Alters the last byte, where the test before alters the first, so a key read only in part
    // would be noticed.
    otherKey[31] = 'x';
    QString otherName = name;
    otherName[otherName.size() - 2] = u'ü'; // "Büro" becomes "Büüo": one non-ASCII character changed
    EXPECT_FALSE(Security::verifyAuthTag(knownTag, otherKey, serverNonce, clientNonce, name));
    // Both nonces are genuine but swapped, so the tag depends on which side drew which.
    EXPECT_FALSE(Security::verifyAuthTag(knownTag, key, clientNonce, serverNonce, name));
    EXPECT_FALSE(Security::verifyAuthTag(knownTag, key, serverNonce, clientNonce, otherName));
    // The separators keep the parts apart: moving a character across one changes the tag.
    EXPECT_FALSE(Security::verifyAuthTag(knownTag, key, QString(serverNonce + u'|' + clientNonce.left(31)),
                                         clientNonce.right(1), name));
}

TEST(Security, KeysOfAnotherSizeNeverAuthenticate)
{
    // An empty key (a broken store) would give a tag anybody can compute.
    for (const QByteArray &bad : {QByteArray(), QByteArray(16, 'k'), QByteArray(33, 'k')}) {
        SCOPED_TRACE(bad.size());
        EXPECT_TRUE(Security::authTag(bad, serverNonce, clientNonce, name).isEmpty());
        // Rebuilds the layout authTag hashes, so the forged tag is the true HMAC under the bad
        // key. Its refusal can then come only from the key's size, not from a mismatch.
        const QByteArray message =
            QString(Security::tagLabel + serverNonce + u'|' + clientNonce + u'|' + name).toUtf8();
        const QString forged = QString::fromLatin1(Crypto::hmacSha256(bad, message)->toHex());
        EXPECT_FALSE(Security::verifyAuthTag(forged, bad, serverNonce, clientNonce, name));
    }
}

} // namespace
} // namespace kestrel::Wire
