#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>

#include <optional>
#include <span>
#include <utility>

namespace kestrel {

// Constants every device of the system shares: a phone or another Mac derives and stores
// exactly the same way, so none of these may change without breaking existing pairings.
namespace Pairing {

inline constexpr QLatin1StringView containerIdentifier{"iCloud.com.fernmoor.kestrelapp"};
inline constexpr QLatin1StringView recordType{"DevicePeer"};

inline constexpr QLatin1StringView keychainService{"com.fernmoor.kestrelapp"};
inline constexpr QLatin1StringView agreementAccount{"pairing.agreement"};
inline constexpr QLatin1StringView signingAccount{"pairing.signing"};

// The two labels of the channel-key derivation.
inline constexpr QLatin1StringView channelKeySalt{"kestrel-pair1"};
inline constexpr QLatin1StringView channelKeyInfo{"channel"};

// Settings keys.
inline constexpr QLatin1StringView deviceIdKey{"kestrelapp.deviceID"};
inline constexpr QLatin1StringView pairedPeersKey{"kestrelapp.pairedPeers"};
inline constexpr QLatin1StringView pairedDeviceKey{"kestrelapp.pairedDevice"};
inline constexpr QLatin1StringView hasEverPairedKey{"kestrelapp.hasEverPaired"};

inline constexpr QLatin1StringView fallbackDeviceName{"Mac"};

// The name this device gives itself: the pretty host name the desktop lets people set
// (PRETTY_HOSTNAME in /etc/machine-info, what `hostnamectl --pretty` shows), else the host
// name, else "Mac". Two machines both called "localhost" or "vm" still read apart.
QString deviceName();
// The same from a machine-info file's text and a host name.
QString deviceName(QByteArrayView machineInfo, const QString &hostName);

} // namespace Pairing

enum class DeviceRole { mac, phone };

inline std::span<const std::pair<DeviceRole, QLatin1StringView>> jsonNames(DeviceRole)
{
    static constexpr std::pair<DeviceRole, QLatin1StringView> names[] = {
        {DeviceRole::mac, QLatin1StringView("mac")},
        {DeviceRole::phone, QLatin1StringView("phone")},
    };
    return names;
}

// The role's wire word ("mac", "phone"); nothing for any other text, case included.
QLatin1StringView rawValue(DeviceRole role);
std::optional<DeviceRole> deviceRoleFromRaw(QStringView raw);
// The word shown to people: "Mac" or "iPhone".
QString displayWord(DeviceRole role);
DeviceRole counterpart(DeviceRole role);

// The errors of pairing and connectivity, each carrying the text shown to the user.
struct PairingError {
    enum class Kind {
        keychain,  // the keychain refused: status code and the system's reason
        network,   // a text for the user
        notPaired, // no paired device
        key,       // a key that the key library rejects
    };

    Kind kind = Kind::network;
    int status = 0;
    QString detail;
    // For a path that found no way to a device: what it tried, as a piece of a sentence
    // ("the cloud folder, where …"); empty when it says nothing more than the message.
    QString tried;

    static PairingError keychain(int status, QString reason = {});
    static PairingError network(QString message);
    static PairingError notPaired();
    static PairingError key(QString reason);

    QString message() const;

    bool operator==(const PairingError &) const = default;
};

} // namespace kestrel
