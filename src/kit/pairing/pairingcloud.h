#pragma once

#include "kit/pairing/clouddatabase.h"
#include "kit/pairing/pairedpeer.h"
#include "kit/pairing/peerrecord.h"

#include <QStringList>

namespace kestrel {

// The rendezvous of the user's devices in the private cloud database: each device keeps a
// record "device-<id>" about itself and lists its id in "device-directory"; devices of an
// earlier generation keep one record per role ("peer-mac", "peer-phone") instead, which a
// device still paired with one keeps up to date too. The only code that touches these
// records. Holds no state of its own.
class PairingCloud {
public:
    static const QString recordType;      // "DevicePeer"
    static const QString directoryName;   // "device-directory"
    static const QString directoryField;  // "deviceIDs"

    // Two devices writing one record conflict; each conflict is merged onto the stored record
    // and saved again, this many times at most, so a busy directory loses no id.
    static constexpr int maxSaveAttempts = 32;

    // Over a database, as the device with this id.
    PairingCloud(CloudDatabase &database, QString deviceID);

    const QString &deviceID() const { return m_deviceID; }
    CloudDatabase &database() const { return *m_database; }

    QCoro::Task<CloudResult<CloudAccountStatus>> accountStatus() const;

    // What a publication that saved its records could not do.
    struct Published {
        // Why this device is missing from the directory, where the others look for it.
        std::optional<QString> unlisted;
    };

    // Saves this device's record under "device-<id>" (with its deviceID set), lists the id in
    // the directory, and with alsoLegacy saves it under "peer-<role>" without a deviceID.
    // Reports the error of either record save; a directory failure is logged and returned
    // beside the success.
    QCoro::Task<CloudResult<Published>> publish(PeerRecord record, PeerRecord::Fields fields, bool alsoLegacy) const;
    // Removes an approval this device's records still carry, from an attempt that ended
    // without withdrawing it (the process quit first). Creates no record. Never fails.
    QCoro::Task<> withdrawApproval(DeviceRole ownRole) const;

    // The readable records of every other device in the directory, in directory order.
    QCoro::Task<QList<PeerRecord>> others() const;
    // Nothing when the record does not exist or cannot be read; other errors are reported.
    QCoro::Task<CloudResult<std::optional<PeerRecord>>> fetch(QString recordName) const;
    // The legacy record of the counterpart role ("peer-phone" for a Mac).
    QCoro::Task<CloudResult<std::optional<PeerRecord>>> fetchLegacy(DeviceRole counterpartOf) const;
    // The ids in the directory; empty on any failure.
    QCoro::Task<QStringList> directory() const;

    // The cloud traces of one revoked pairing: the peer's record and directory entry, or
    // for a legacy peer its legacy record and this device's own. Never fails.
    QCoro::Task<> remove(PairedPeer peer, DeviceRole ownRole) const;
    // Every record this device wrote: its device record, its directory entry and its legacy
    // record. Other devices' records stay theirs. Never fails.
    QCoro::Task<> removeOwnRecords(DeviceRole ownRole) const;

    static QString deviceRecordName(const QString &deviceID);
    static QString legacyRecordName(DeviceRole role);

    // Applies `apply` to the stored record (a new one when it cannot be fetched) and saves
    // it; after each conflict it applies it again, with `merging` set, to the record the
    // conflict carries. `apply` returns false when the record needs no change; nothing is
    // saved then. A conflict that carries no stored record counts as saved.
    static QCoro::Task<CloudResult<Ok>> saveMerged(CloudDatabase &database, QString name,
                                                   std::function<bool(CloudRecord &, bool merging)> apply);

private:
    QCoro::Task<CloudResult<Ok>> addToDirectory(QString id) const;
    QCoro::Task<> removeFromDirectory(QString id) const;
    QCoro::Task<> removeQuietly(QString name) const;

    CloudDatabase *m_database;
    QString m_deviceID;
};

} // namespace kestrel
