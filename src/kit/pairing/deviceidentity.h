#pragma once

#include "kit/core/keychain.h"
#include "kit/core/result.h"
#include "kit/pairing/pairing.h"
#include "kit/pairing/pairingcrypto.h"

#include <QString>

namespace kestrel {

class Settings;

// This device's stable id: an upper-case canonical UUID, made on first use and kept in
// the settings under "kestrelapp.deviceID". It names this device to every other one.
namespace DeviceID {
QString current(Settings &settings);
QString current(); // over Settings::shared()
} // namespace DeviceID

// This device's two key pairs, kept as raw private keys in the keychain and made on
// first use. Public keys are always derived, never stored.
//
// Nothing is cached: every call reads the keychain, so a reset or a key replaced
// elsewhere is seen at once. An item that exists but cannot be read is reported, never
// replaced: a fresh agreement key would silently end every pairing.
class DeviceIdentity {
public:
    explicit DeviceIdentity(Keychain &keychain);

    // The identity over Keychain::shared().
    static DeviceIdentity &shared();

    Result<AgreementKey, PairingError> agreementKey() const;
    Result<SigningKey, PairingError> signingKey() const;

    // Deletes both keys; an item already gone is fine, and nothing is reported.
    void reset() const;

    Keychain &keychain() const { return m_keychain; }

private:
    template <class Key>
    Result<Key, PairingError> keyOnFirstUse(QLatin1StringView account) const;

    Keychain &m_keychain;
};

} // namespace kestrel
