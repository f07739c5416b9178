/*
 * Finds a stored peer's shared key through this device's identity, and its cloud record by device
 * id or by legacy role name.
 */
#include "kit/pairing/pairedpeer.h"

#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingcloud.h"

namespace kestrel {

Result<QByteArray, PairingError> PairedPeer::channelKey(const DeviceIdentity &identity) const
{
    return identity.channelKey(pubKeyAgreement);
}

QString PairedPeer::recordName() const
{
    return legacy ? PairingCloud::legacyRecordName(DeviceRole::phone) : PairingCloud::deviceRecordName(id);
}

} // namespace kestrel
