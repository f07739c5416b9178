#pragma once

#include "kit/core/keychain.h"
#include "kit/core/result.h"
#include "kit/pairing/pairing.h"
#include "kit/pairing/pairingcrypto.h"

#include <QHash>
#include <QString>

#include <mutex>

namespace kestrel {

class Settings;

// This device's stable id: an upper-case canonical UUID, made on first use and kept in
// the settings under "kestrelapp.deviceID". It names this device to every other one.
namespace DeviceID {
QString current(Settings &settings);
QString current(); // over Settings::shared()
// The id current() will give, without storing one a first start makes: for what only holds it
// until it is used (a database's subscriber), so that a start that ends early writes nothing.
QString upcoming(Settings &settings);
QString upcoming(); // over Settings::shared()
} // namespace DeviceID

// This device's two key pairs, kept as raw private keys in the keychain and made on
// first use. Public keys are always derived, never stored.
//
// Every call reads the keychain, so a reset or a key replaced elsewhere is seen at once.
// An item that exists but cannot be read is reported, never replaced: a fresh agreement
// key would silently end every pairing.
class DeviceIdentity {
public:
    explicit DeviceIdentity(Keychain &keychain);

    // The identity over Keychain::shared().
    static DeviceIdentity &shared();

    Result<AgreementKey, PairingError> agreementKey() const;
    Result<SigningKey, PairingError> signingKey() const;

    // The channel key shared with the owner of this raw agreement public key. The server
    // asks for every paired peer on every authentication, so derivations are remembered,
    // named by the stored private key and the peer key together: one keychain read per call.
    Result<QByteArray, PairingError> channelKey(const QByteArray &peerPublicKey) const;

    // Deletes both keys; an item already gone is fine, and nothing is reported.
    void reset() const;

    Keychain &keychain() const { return m_keychain; }

private:
    // The stored raw private key, made and stored first when there is none.
    template <class Key>
    Result<QByteArray, PairingError> rawKeyOnFirstUse(QLatin1StringView account) const;

    static constexpr qsizetype maxDerivedKeys = 256;

    Keychain &m_keychain;
    mutable std::mutex m_derivedMutex;
    mutable QHash<QByteArray, QByteArray> m_derived;
};

} // namespace kestrel
