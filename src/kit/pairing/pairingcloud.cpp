/*
 * Keeps this device's pairing records in the cloud database, along with a directory record listing
 * device ids through which devices find each other. Writes to existing records go through
 * saveMerged, which fetches, applies a change and saves, then applies it again to the server's
 * copy on a conflict. Reading the others means reading the directory and then one record per id.
 * Deletions and approval withdrawals log their failures instead of returning them.
 */
#include "kit/pairing/pairingcloud.h"

#include "kit/core/log.h"

#include <algorithm>

namespace kestrel {

const QString PairingCloud::recordType = QStringLiteral("DevicePeer");
const QString PairingCloud::directoryName = QStringLiteral("device-directory");
const QString PairingCloud::directoryField = QStringLiteral("deviceIDs");

PairingCloud::PairingCloud(CloudDatabase &database, QString deviceID)
    : m_database(&database), m_deviceID(std::move(deviceID))
{
}

QString PairingCloud::deviceRecordName(const QString &deviceID)
{
    return QStringLiteral("device-") + deviceID;
}

QString PairingCloud::legacyRecordName(DeviceRole role)
{
    return QStringLiteral("peer-") + rawValue(role);
}

QCoro::Task<CloudResult<CloudAccountStatus>> PairingCloud::accountStatus() const
{
    co_return co_await m_database->accountStatus();
}

// The callback edits the record in place and may run several times, so it must work from the
// record it is given and not from an earlier attempt. Returning false means nothing needs saving
// and counts as success. Its second argument is false on the first run and true after a conflict.
QCoro::Task<CloudResult<Ok>> PairingCloud::saveMerged(CloudDatabase &database, QString name,
                                                      std::function<bool(CloudRecord &, bool merging)> apply)
{
    auto fetched = co_await database.fetch(name);
    CloudRecord record;
    if (fetched) {
        record = std::move(*fetched);
    } else {
        // The new record has no fields yet, so the callback can tell it from a stored one.
        record.type = recordType;
        record.name = name;
    }
    bool merging = false;
    for (int attempt = 0; attempt < maxSaveAttempts; ++attempt) {
        if (!apply(record, merging))
            co_return Ok{};
        auto saved = co_await database.save(record);
        if (saved)
            co_return Ok{};
        // Only a conflict is worth another attempt; any other error goes straight to the caller.
        if (saved.error().code != CloudError::Code::conflict)
            co_return saved.error();
        if (!saved.error().serverRecord)
            co_return Ok{};
        // The local edit is dropped and made afresh on the server's copy, which keeps the other
        // writer's changes and carries the change tag the next save needs.
        record = *saved.error().serverRecord;
        merging = true;
    }
    co_return CloudError{CloudError::Code::conflict,
                         QStringLiteral("The record %1 kept changing while it was saved.").arg(name), std::nullopt};
}

QCoro::Task<CloudResult<PairingCloud::Published>> PairingCloud::publish(PeerRecord record, PeerRecord::Fields fields,
                                                                       bool alsoLegacy) const
{
    record.deviceID = m_deviceID;
    // The device record is saved before its id is listed, so a first publish does not list an id
    // that has no record yet.
    auto saved = co_await saveMerged(*m_database, deviceRecordName(m_deviceID), [&](CloudRecord &stored, bool) {
        record.write(stored, fields);
        return true;
    });
    if (!saved)
        co_return saved.error();
    Published published;
    // A failed listing does not fail the publish, since the record itself is stored; the caller
    // finds the reason in the result.
    if (auto listed = co_await addToDirectory(m_deviceID); !listed)
        published.unlisted = listed.error().message;
    if (!alsoLegacy)
        co_return published;
    // The legacy record is named by role alone, so it is written without a device id. The record
    // is a by-value parameter, so the caller's copy keeps its own.
    record.deviceID.reset();
    saved = co_await saveMerged(*m_database, legacyRecordName(record.role), [&](CloudRecord &stored, bool) {
        record.write(stored, fields);
        return true;
    });
    if (!saved)
        co_return saved.error();
    co_return published;
}

QCoro::Task<> PairingCloud::withdrawApproval(DeviceRole ownRole) const
{
    // Both names are tried even if the first fails.
    for (const QString &name : {deviceRecordName(m_deviceID), legacyRecordName(ownRole)}) {
        auto withdrawn = co_await saveMerged(*m_database, name, [](CloudRecord &stored, bool) {
            // A record that is not there is not made: the fresh one has no fields at all.
            const auto approved = PeerRecord::read(stored);
            // With no approval to withdraw, the callback declines and no save is made.
            if (!approved || !approved->approvedAt)
                return false;
            PeerRecord unapproved = *approved;
            unapproved.approvedAt.reset();
            // Only the approval field is selected for writing, now with no value in it.
            unapproved.write(stored, PeerRecord::Field::approval);
            return true;
        });
        if (withdrawn)
            continue;
        qCInfo(lcPairing, "could not withdraw the approval in %s: %s", qUtf8Printable(name),
               qUtf8Printable(withdrawn.error().message));
    }
}

namespace {

QStringList idsOf(const CloudRecord &record)
{
    return record.strings(PairingCloud::directoryField).value_or(QStringList{});
}

CloudResult<Ok> logDirectoryFailure(CloudResult<Ok> result)
{
    if (!result)
        qCCritical(lcPunch, "directory write failed: %s", qUtf8Printable(result.error().message));
    return result;
}

} // namespace

QCoro::Task<CloudResult<Ok>> PairingCloud::addToDirectory(QString id) const
{
    co_return logDirectoryFailure(co_await saveMerged(*m_database, directoryName, [&](CloudRecord &record, bool merging) {
        QStringList ids = idsOf(record);
        if (!merging) {
            // An id already listed costs a fetch but no write.
            if (ids.contains(id))
                return false;
            ids.append(id);
        } else {
            // Another device wrote in between: settle on one order both can agree on.
            if (!ids.contains(id))
                ids.append(id);
            // Sorting makes the result independent of who wrote first. Adding C to [B, A] first
            // tries [B, A, C]; if the server meanwhile holds [D, B], the retry saves [B, C, D].
            ids.removeDuplicates();
            ids.sort();
        }
        record.fields.insert(directoryField, ids);
        return true;
    }));
}

QCoro::Task<> PairingCloud::removeFromDirectory(QString id) const
{
    std::ignore = logDirectoryFailure(co_await saveMerged(*m_database, directoryName, [&](CloudRecord &record, bool merging) {
        QStringList ids = idsOf(record);
        // An id that is not listed needs no write, and a missing directory is not created just to
        // remove something from it.
        if (ids.removeAll(id) == 0 && !merging)
            return false;
        if (merging) {
            ids.removeDuplicates();
            ids.sort();
        }
        record.fields.insert(directoryField, ids);
        return true;
    }));
}

QCoro::Task<QStringList> PairingCloud::directory() const
{
    auto fetched = co_await m_database->fetch(directoryName);
    // A directory that cannot be read gives the same empty list as one with no ids.
    co_return fetched ? idsOf(*fetched) : QStringList{};
}

QCoro::Task<QList<PeerRecord>> PairingCloud::others() const
{
    QList<PeerRecord> out;
    for (const QString &id : co_await directory()) {
        if (id == m_deviceID)
            continue;
        // Ids whose record is missing, unreadable or fails to load are passed over, so one bad
        // entry does not hide the other devices.
        auto record = co_await fetch(deviceRecordName(id));
        if (record && *record)
            out.append(**record);
    }
    co_return out;
}

// A missing record is an empty optional, not an error, so callers can tell "nothing published"
// from a failed lookup. A record that PeerRecord::read rejects also comes back empty.
QCoro::Task<CloudResult<std::optional<PeerRecord>>> PairingCloud::fetch(QString recordName) const
{
    auto fetched = co_await m_database->fetch(recordName);
    if (!fetched) {
        if (fetched.error().code == CloudError::Code::notFound)
            co_return std::optional<PeerRecord>{};
        co_return fetched.error();
    }
    co_return PeerRecord::read(*fetched);
}

QCoro::Task<CloudResult<std::optional<PeerRecord>>> PairingCloud::fetchLegacy(DeviceRole counterpartOf) const
{
    // Takes the caller's own role and looks up the opposite one: a mac reads "peer-phone".
    co_return co_await fetch(legacyRecordName(counterpart(counterpartOf)));
}

QCoro::Task<> PairingCloud::removeQuietly(QString name) const
{
    auto removed = co_await m_database->remove(name);
    // Already being gone is the wanted outcome, so it is not logged.
    if (!removed && removed.error().code != CloudError::Code::notFound)
        qCInfo(lcPairing, "could not delete %s: %s", qUtf8Printable(name), qUtf8Printable(removed.error().message));
}

QCoro::Task<> PairingCloud::remove(PairedPeer peer, DeviceRole ownRole) const
{
    // A legacy pairing lives in the two role records, one for each side, so both go and the
    // directory is left alone.
    if (peer.legacy) {
        co_await removeQuietly(legacyRecordName(peer.role));
        co_await removeQuietly(legacyRecordName(ownRole));
        co_return;
    }
    co_await removeQuietly(deviceRecordName(peer.id));
    co_await removeFromDirectory(peer.id);
}

// Each step runs whether or not the one before succeeded. Between the last two the id is listed
// without a record, which others() skips.
QCoro::Task<> PairingCloud::removeOwnRecords(DeviceRole ownRole) const
{
    co_await removeQuietly(legacyRecordName(ownRole));
    co_await removeQuietly(deviceRecordName(m_deviceID));
    co_await removeFromDirectory(m_deviceID);
}

} // namespace kestrel
