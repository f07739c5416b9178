/*
 * Checks the cryptography under pairing, together with the role words and error texts shown around
 * it. Known X25519 and Ed25519 test values and results computed elsewhere pin the exact bytes;
 * freshly generated keys then show that the two sides of a pairing agree and a third does not.
 * PairingCrypto::derive is the centre: from one's own private key and the peer's public key it
 * gives a channel key and a comparison code, or an error instead of both.
 */
#include "kit/pairing/localkey.h"
#include "kit/pairing/pairing.h"
#include "kit/pairing/pairingcrypto.h"


#include <gtest/gtest.h>

#include <thread>

namespace kestrel {
namespace {

// fromHex skips characters that are not hex digits, so a typing error in a constant gives a
// shorter array and no failure here.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// RFC 7748 section 6.1: Alice's and Bob's X25519 keys.
const QByteArray alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray alicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const QByteArray bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const QByteArray bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

TEST(PairingCrypto, MatchesTheDerivationEveryDeviceUses)
{
    // Computed outside this code base: X25519 of the RFC keys, then HKDF-SHA256 with salt
    // "kestrel-pair1" and info "channel"; the code from SHA-256 of the ordered public keys.
    const QByteArray expectedKey = hex("7d97fb6dac88683a193d9177113a7c8e7445bb8dfc43c16179f8ff0f932832cc");
    auto alice = AgreementKey::fromRawRepresentation(alicePrivate);
    auto bob = AgreementKey::fromRawRepresentation(bobPrivate);
    ASSERT_TRUE(alice.ok() && bob.ok());
    EXPECT_EQ(alice->publicKey(), alicePublic);
    EXPECT_EQ(alice->rawRepresentation(), alicePrivate);
    // Looks at the bare shared secret before the derivation below, so a failure tells whether the
    // agreement or the step after it is off.
    EXPECT_EQ(alice->sharedSecret(bobPublic).value(),
              hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

    // Runs the derivation from both ends. Each device holds its own private key and the other's
    // public key, yet both must arrive at this one key and code.
    for (const auto &[self, peer] : {std::pair{*alice, bobPublic}, std::pair{*bob, alicePublic}}) {
        const auto crypto = PairingCrypto::derive(self, peer);
        ASSERT_TRUE(crypto.ok()) << crypto.error().message().toStdString();
        EXPECT_EQ(crypto->channelKey, expectedKey);
        EXPECT_EQ(crypto->sas, QStringLiteral("359953"));
    }
}

TEST(PairingCrypto, TwoFreshIdentitiesAgreeOnKeyAndCode)
{
    auto mac = AgreementKey::generate();
    auto phone = AgreementKey::generate();
    ASSERT_TRUE(mac.ok() && phone.ok());
    // With two equal keys the agreement checked below would hold trivially.
    ASSERT_NE(mac->publicKey(), phone->publicKey());
    const auto onMac = PairingCrypto::derive(*mac, phone->publicKey());
    const auto onPhone = PairingCrypto::derive(*phone, mac->publicKey());
    ASSERT_TRUE(onMac.ok() && onPhone.ok());
    EXPECT_EQ(onMac->channelKey.size(), 32);
    EXPECT_EQ(onMac->channelKey, onPhone->channelKey);
    EXPECT_EQ(onMac->sas, onPhone->sas);
    EXPECT_EQ(onMac->sas.size(), 6);

    // A third party derives something else with either of them.
    auto other = AgreementKey::generate();
    EXPECT_NE(PairingCrypto::derive(*other, phone->publicKey())->channelKey, onMac->channelKey);
}

TEST(PairingCrypto, ComparisonCodeOrdersItsInputsAndPadsToSixDigits)
{
    // Expected codes: SHA-256 of the lower input then the higher, computed outside this code base.
    const struct {
        const char *name;
        // As signed characters 0x80 would be -128 and sort before 0x01; as unsigned bytes it is
        // 128 and comes second. An input that is the beginning of the other comes first, so "a"
        // precedes "ab". The last pair gives the number 32, which must be shown as 000032.
        QByteArray lower, higher;
        const char *code;
    } cases[] = {
        {"the RFC public keys", alicePublic, bobPublic, "359953"},
        {"bytes compare unsigned", QByteArray("\x01", 1), QByteArray("\x80", 1), "129017"},
        {"a prefix comes first", QByteArray("a"), QByteArray("ab"), "261099"},
        {"leading zeros are kept", QByteArray(), QByteArray("kestrel-14503"), "000032"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PairingCrypto::comparisonCode(c.lower, c.higher), QLatin1StringView(c.code));
        // Each device passes its own key and the peer's without knowing which is lower, so the
        // swapped call must give the same code.
        EXPECT_EQ(PairingCrypto::comparisonCode(c.higher, c.lower), QLatin1StringView(c.code));
    }
}

TEST(PairingCrypto, UnusablePeerKeysYieldNoKeyAndNoCode)
{
    auto self = AgreementKey::generate();
    ASSERT_TRUE(self.ok());
    const struct {
        const char *name;
        // The first three have the wrong length. The last two have the right 32 bytes, so a length
        // check alone would let them through.
        QByteArray key;
    } cases[] = {
        {"empty", QByteArray()},
        {"31 bytes", QByteArray(31, '\x09')},
        {"33 bytes", QByteArray(33, '\x09')},
        // Low-order points give an all-zero secret that anyone could compute.
        {"the zero point", QByteArray(32, '\0')},
        {"a point of order 4", hex("0100000000000000000000000000000000000000000000000000000000000000")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto crypto = PairingCrypto::derive(*self, c.key);
        ASSERT_FALSE(crypto.ok());
        EXPECT_EQ(crypto.error().kind, PairingError::Kind::key);
        EXPECT_FALSE(crypto.error().message().isEmpty());
    }
}

TEST(PairingCrypto, PrivateKeysOfTheWrongLengthAreRefused)
{
    // 64 bytes is the common Ed25519 form that joins seed and public key; it is refused like the
    // others, since the raw form here is 32 bytes.
    for (qsizetype size : {0, 31, 33, 64}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(AgreementKey::fromRawRepresentation(QByteArray(size, 'k')).error().kind, PairingError::Kind::key);
        EXPECT_EQ(SigningKey::fromRawRepresentation(QByteArray(size, 'k')).error().kind, PairingError::Kind::key);
    }
}

TEST(PairingCrypto, SigningKeyDerivesItsPublicKey)
{
    // RFC 8032 section 7.1, test 1.
    auto key = SigningKey::fromRawRepresentation(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    ASSERT_TRUE(key.ok());
    // The private key holds no public half; this value has to be computed from the 32-byte seed.
    EXPECT_EQ(key->publicKey(), hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

TEST(LocalKey, IsOneRandomKeyPerProcess)
{
    std::vector<QByteArray> seen(8);
    std::vector<std::thread> threads;
    // This test does not call localKey() before the threads start, so their first calls may meet
    // while the key is still being made.
    for (auto &slot : seen)
        threads.emplace_back([&slot] { slot = localKey(); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(localKey().size(), 32);
    EXPECT_NE(localKey(), QByteArray(32, '\0'));
    for (const QByteArray &key : seen)
        EXPECT_EQ(key, localKey());
}

TEST(Pairing, RolesAndErrorTexts)
{
    EXPECT_EQ(deviceRoleFromRaw(u"mac"), DeviceRole::mac);
    EXPECT_EQ(deviceRoleFromRaw(u"phone"), DeviceRole::phone);
    // The match is exact. "iPhone" is the word shown to people, not the stored one, and neither
    // another case nor a trailing blank is forgiven.
    for (QStringView bad : {u"Mac", u"iPhone", u"", u"mac "})
        EXPECT_FALSE(deviceRoleFromRaw(bad).has_value()) << bad.toString().toStdString();
    EXPECT_EQ(rawValue(DeviceRole::phone), QLatin1StringView("phone"));
    EXPECT_EQ(displayWord(DeviceRole::mac), QStringLiteral("Mac"));
    EXPECT_EQ(displayWord(DeviceRole::phone), QStringLiteral("iPhone"));
    EXPECT_EQ(counterpart(DeviceRole::mac), DeviceRole::phone);
    EXPECT_EQ(counterpart(DeviceRole::phone), DeviceRole::mac);

    EXPECT_EQ(PairingError::notPaired().message(), QStringLiteral("No paired device."));
    EXPECT_EQ(PairingError::network(QStringLiteral("Lost the connection to your Mac.")).message(),
              QStringLiteral("Lost the connection to your Mac."));
    // Without a text the message ends after the number; with one, as below, it follows after a
    // colon.
    EXPECT_EQ(PairingError::keychain(-25308).message(), QStringLiteral("keychain error -25308"));
    EXPECT_EQ(PairingError::keychain(13, QStringLiteral("cannot open /k: Permission denied")).message(),
              QStringLiteral("keychain error 13: cannot open /k: Permission denied"));
    // Takes its data from the machine the test runs on, so no particular name can be expected.
    EXPECT_FALSE(Pairing::deviceName().isEmpty());
}

} // namespace
} // namespace kestrel
