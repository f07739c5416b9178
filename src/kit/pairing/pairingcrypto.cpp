/*
 * Creates and imports X25519 and Ed25519 private keys through OpenSSL's EVP interface, and turns
 * an agreement key plus a peer's public key into a channel key and a comparison code. Both key
 * kinds share the same creation and export code; the EVP type constant passed in tells them apart.
 * Derivation runs from the raw shared secret through HKDF to the channel key, while the code is
 * hashed from the two public keys alone. Failures inside OpenSSL become a PairingError carrying
 * the text from its error queue.
 */
#include "kit/pairing/pairingcrypto.h"

#include "kit/wire/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace kestrel {
namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

const uchar *bytes(const QByteArray &data) { return reinterpret_cast<const uchar *>(data.constData()); }
// The non-const data() detaches first, so writing through this pointer leaves other copies of the
// array unchanged.
uchar *bytes(QByteArray &data) { return reinterpret_cast<uchar *>(data.data()); }

// The library's own words for the last failure, with the queue left empty for the next call.
PairingError libraryError(const QString &what)
{
    QString text = what;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buffer[256] = {};
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += QStringLiteral(": ") + QString::fromLatin1(buffer);
    }
    // ERR_get_error takes only the oldest entry; any left behind would be reported as the cause of
    // a later, unrelated failure.
    ERR_clear_error();
    return PairingError::key(text);
}

// Every type other than X25519 is named Ed25519, so a third key type needs its own branch here.
QString typeName(int type) { return type == EVP_PKEY_X25519 ? QStringLiteral("X25519") : QStringLiteral("Ed25519"); }

// The deleter travels with the pointer, so the last copy of a key frees it through OpenSSL even
// where evp_pkey_st is only forward declared.
KeyPtr adopt(EVP_PKEY *key) { return KeyPtr(key, EVP_PKEY_free); }

QByteArray sha256(const QByteArray &data)
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_Digest(data.constData(), size_t(data.size()), bytes(digest), &length, EVP_sha256(), nullptr);
    return digest;
}

} // namespace

namespace detail {

Result<std::shared_ptr<evp_pkey_st>, PairingError> Curve25519PrivateKey::generateKey(int type)
{
    // Must start null: keygen allocates a new key only then, and otherwise writes into the key
    // pointed at.
    EVP_PKEY *key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(type, nullptr),
                                                                     EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return libraryError(QStringLiteral("cannot generate an %1 key").arg(typeName(type)));
    return adopt(key);
}

Result<std::shared_ptr<evp_pkey_st>, PairingError> Curve25519PrivateKey::keyFromRaw(int type, const QByteArray &raw)
{
    if (raw.size() != rawSize)
        return PairingError::key(
            QStringLiteral("an %1 private key must be 32 bytes, not %2").arg(typeName(type)).arg(raw.size()));
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(type, nullptr, bytes(raw), size_t(raw.size()));
    if (!key)
        return libraryError(QStringLiteral("invalid %1 private key").arg(typeName(type)));
    return adopt(key);
}

QByteArray Curve25519PrivateKey::rawRepresentation() const
{
    QByteArray raw(rawSize, Qt::Uninitialized);
    size_t length = size_t(raw.size());
    // The length goes in as the buffer size and comes back as the bytes written. A missing key or
    // a failed export gives an empty array, not an error, so callers have to check for that.
    if (!m_key || EVP_PKEY_get_raw_private_key(m_key.get(), bytes(raw), &length) != 1 || length != size_t(rawSize))
        return {};
    return raw;
}

QByteArray Curve25519PrivateKey::publicKey() const
{
    QByteArray raw(rawSize, Qt::Uninitialized);
    size_t length = size_t(raw.size());
    if (!m_key || EVP_PKEY_get_raw_public_key(m_key.get(), bytes(raw), &length) != 1 || length != size_t(rawSize))
        return {};
    return raw;
}

} // namespace detail

Result<AgreementKey, PairingError> AgreementKey::generate() { return wrap<AgreementKey>(generateKey(EVP_PKEY_X25519)); }

Result<AgreementKey, PairingError> AgreementKey::fromRawRepresentation(const QByteArray &raw)
{
    return wrap<AgreementKey>(keyFromRaw(EVP_PKEY_X25519, raw));
}

Result<QByteArray, PairingError> AgreementKey::sharedSecret(const QByteArray &peerPublicKey) const
{
    if (peerPublicKey.size() != rawSize)
        return PairingError::key(QStringLiteral("an X25519 public key must be 32 bytes, not %1").arg(peerPublicKey.size()));
    const KeyPtr peer = adopt(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), size_t(peerPublicKey.size())));
    if (!peer)
        return libraryError(QStringLiteral("invalid X25519 public key"));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(m_key.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    QByteArray secret(rawSize, Qt::Uninitialized);
    size_t length = size_t(secret.size());
    // The library refuses a low-order peer point (all-zero secret) here.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1
        || EVP_PKEY_derive(ctx.get(), bytes(secret), &length) != 1 || length != size_t(rawSize))
        return libraryError(QStringLiteral("X25519 key agreement failed"));
    return secret;
}

Result<SigningKey, PairingError> SigningKey::generate() { return wrap<SigningKey>(generateKey(EVP_PKEY_ED25519)); }

Result<SigningKey, PairingError> SigningKey::fromRawRepresentation(const QByteArray &raw)
{
    return wrap<SigningKey>(keyFromRaw(EVP_PKEY_ED25519, raw));
}

Result<PairingCrypto, PairingError> PairingCrypto::derive(const AgreementKey &privateKey, const QByteArray &peerPublicKey)
{
    auto secret = privateKey.sharedSecret(peerPublicKey);
    if (!secret)
        return secret.error();
    auto channelKey = Wire::Crypto::hkdfSha256(*secret, Pairing::channelKeySalt, Pairing::channelKeyInfo, 32);
    // Wiped before the result is checked, so the raw secret is cleared from this buffer whether or
    // not HKDF succeeded.
    OPENSSL_cleanse(secret->data(), size_t(secret->size()));
    if (!channelKey)
        return libraryError(QStringLiteral("HKDF failed"));
    return PairingCrypto{std::move(*channelKey), comparisonCode(privateKey.publicKey(), peerPublicKey)};
}

QString PairingCrypto::comparisonCode(const QByteArray &a, const QByteArray &b)
{
    // QByteArray orders bytes unsigned with a prefix first, so both devices hash the same text.
    const QByteArray digest = sha256(a < b ? a + b : b + a);
    // The uchar casts matter: where char is signed, a byte such as 0x80 would sign-extend and
    // overwrite the higher bytes in the OR.
    const quint32 head = (quint32(uchar(digest[0])) << 24) | (quint32(uchar(digest[1])) << 16)
                         | (quint32(uchar(digest[2])) << 8) | quint32(uchar(digest[3]));
    // Zero padding keeps six digits: a digest starting 00 0F 42 4A gives head 1000010, remainder
    // 10 and the code "000010".
    return QStringLiteral("%1").arg(head % 1000000u, 6, 10, QLatin1Char('0'));
}

} // namespace kestrel
