#pragma once

#include "kit/core/date.h"
#include "kit/pairing/clouddatabase.h"
#include "kit/pairing/pairing.h"

#include <QByteArray>
#include <QFlags>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

// One device as it publishes itself in the private cloud database. Every device of the
// system reads and writes these fields by these names.
struct PeerRecord {
    // Which fields a publication writes; the base fields are written whatever the set says.
    enum class Field {
        base = 1,
        approval = 2, // approvedAt, approvedDeviceID and approvedKey
        endpoints = 4,
        connectRequest = 8,
    };
    Q_DECLARE_FLAGS(Fields, Field)

    QString deviceName;
    DeviceRole role = DeviceRole::mac;
    QByteArray pubKeyAgreement; // raw X25519 public key
    QByteArray pubKeySigning;   // raw Ed25519 public key
    Date heartbeatAt;
    std::optional<Date> approvedAt;
    // Written beside an approval by this program, read when present, never required (other
    // devices write only approvedAt): the device the approval is for (its device id, or
    // "legacy-" and its role) and the agreement key it had, so an approval of another device,
    // or of the same device before it made new keys, does not count.
    std::optional<QString> approvedDeviceID;
    std::optional<QByteArray> approvedKey;
    QStringList endpoints;
    std::optional<Date> connectRequestedAt;
    std::optional<QString> deviceID;

    // Nothing when a required field is missing or holds another type, or the role is unknown.
    static std::optional<PeerRecord> read(const CloudRecord &record);
    // Writes the selected fields onto a stored record, keeping the others; a selected
    // optional field that is absent is removed. An absent deviceID removes nothing.
    void write(CloudRecord &record, Fields fields) const;

    // The id a paired peer is stored under: the device id, or "legacy-" and the role.
    QString peerID() const;

    bool operator==(const PeerRecord &) const = default;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(PeerRecord::Fields)

} // namespace kestrel
