#pragma once

#include "kit/core/date.h"
#include "kit/core/json.h"
#include "kit/core/result.h"
#include "kit/pairing/pairing.h"

#include <QByteArray>
#include <QString>

namespace kestrel {

class DeviceIdentity;

// A device this one is paired with, as stored here.
struct PairedPeer {
    QString id; // the peer's device id, or "legacy-" and its role for a peer that published none
    QString name;
    DeviceRole role = DeviceRole::mac;
    QByteArray pubKeyAgreement; // raw X25519 public key
    Date pairedAt;
    bool legacy = false; // known only through the single legacy record of its role

    static constexpr auto fields()
    {
        return std::tuple{
            json::field("id", &PairedPeer::id),
            json::field("name", &PairedPeer::name),
            json::field("role", &PairedPeer::role),
            json::field("pubKeyAgreement", &PairedPeer::pubKeyAgreement),
            json::field("pairedAt", &PairedPeer::pairedAt),
            json::field("legacy", &PairedPeer::legacy),
        };
    }

    // The key shared with this peer: from this device's agreement key (made when
    // missing) and the peer's public key.
    Result<QByteArray, PairingError> channelKey(const DeviceIdentity &identity) const;

    // The cloud record the peer publishes its endpoints in: "device-" and its id, or for a
    // legacy peer the phone's legacy record "peer-phone", whatever its role.
    QString recordName() const;

    bool operator==(const PairedPeer &) const = default;
};

// The one paired device stored before devices had ids.
struct PairedDevice {
    QString name;
    DeviceRole role = DeviceRole::mac;
    QByteArray pubKeyAgreement;
    Date pairedAt;

    static constexpr auto fields()
    {
        return std::tuple{
            json::field("name", &PairedDevice::name),
            json::field("role", &PairedDevice::role),
            json::field("pubKeyAgreement", &PairedDevice::pubKeyAgreement),
            json::field("pairedAt", &PairedDevice::pairedAt),
        };
    }

    bool operator==(const PairedDevice &) const = default;
};

} // namespace kestrel
