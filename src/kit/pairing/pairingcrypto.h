#pragma once

#include "kit/core/result.h"
#include "kit/pairing/pairing.h"

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_pkey_st;

namespace kestrel {

namespace detail {

// A Curve25519 private key held by the key library; copies share one immutable key.
class Curve25519PrivateKey {
public:
    static constexpr qsizetype rawSize = 32;

    // The 32-byte raw private key, as the keychain keeps it.
    QByteArray rawRepresentation() const;
    // The 32-byte raw public key, as other devices store and publish it.
    QByteArray publicKey() const;

protected:
    Curve25519PrivateKey() = default;
    static Result<std::shared_ptr<evp_pkey_st>, PairingError> generateKey(int type);
    static Result<std::shared_ptr<evp_pkey_st>, PairingError> keyFromRaw(int type, const QByteArray &raw);

    template <class Key>
    static Result<Key, PairingError> wrap(Result<std::shared_ptr<evp_pkey_st>, PairingError> key)
    {
        if (!key)
            return key.error();
        Key out;
        out.m_key = std::move(*key);
        return out;
    }

    std::shared_ptr<evp_pkey_st> m_key;
};

} // namespace detail

// An X25519 key-agreement private key.
class AgreementKey : public detail::Curve25519PrivateKey {
public:
    static Result<AgreementKey, PairingError> generate();
    static Result<AgreementKey, PairingError> fromRawRepresentation(const QByteArray &raw);

    // The X25519 shared secret with a peer's raw public key. Fails for a key of the
    // wrong length and for a low-order point, whose secret would be all zeros.
    Result<QByteArray, PairingError> sharedSecret(const QByteArray &peerPublicKey) const;
};

// An Ed25519 signing private key.
class SigningKey : public detail::Curve25519PrivateKey {
public:
    static Result<SigningKey, PairingError> generate();
    static Result<SigningKey, PairingError> fromRawRepresentation(const QByteArray &raw);
};

// What this device and one peer share: the pairing's long-term channel key and the
// six-digit code both users compare. Both devices compute the same pair.
struct PairingCrypto {
    QByteArray channelKey;
    QString sas;

    static Result<PairingCrypto, PairingError> derive(const AgreementKey &privateKey, const QByteArray &peerPublicKey);

    // The six-digit code of two raw public keys, whichever order they come in.
    static QString comparisonCode(const QByteArray &a, const QByteArray &b);
};

} // namespace kestrel
