/*
 * Converts between the named fields of a cloud record and a PeerRecord. Reading is strict about
 * the five base fields and lenient about the rest, so a record lacking the optional ones still
 * yields a peer. Writing merges into a record the caller supplies, and the flags decide which
 * optional groups are touched. Both directions spell the field names out separately, so a renamed
 * field has to change in both.
 */
#include "kit/pairing/peerrecord.h"

namespace kestrel {

namespace {

// Removing the key on an absent value matters because the record may already hold an earlier one,
// which would otherwise survive the merge.
template <class T>
void setOrRemove(CloudRecord &record, const QString &key, const std::optional<T> &value)
{
    if (value)
        record.fields.insert(key, *value);
    else
        record.fields.remove(key);
}

} // namespace

std::optional<PeerRecord> PeerRecord::read(const CloudRecord &record)
{
    const auto name = record.text(QStringLiteral("deviceName"));
    const auto roleText = record.text(QStringLiteral("role"));
    const auto agreement = record.bytes(QStringLiteral("pubKeyAgreement"));
    const auto signing = record.bytes(QStringLiteral("pubKeySigning"));
    const auto heartbeat = record.date(QStringLiteral("heartbeatAt"));
    if (!name || !roleText || !agreement || !signing || !heartbeat)
        return std::nullopt;
    const auto role = deviceRoleFromRaw(*roleText);
    if (!role)
        return std::nullopt;
    PeerRecord out;
    out.deviceName = *name;
    out.role = *role;
    out.pubKeyAgreement = *agreement;
    out.pubKeySigning = *signing;
    out.heartbeatAt = *heartbeat;
    out.approvedAt = record.date(QStringLiteral("approvedAt"));
    out.approvedDeviceID = record.text(QStringLiteral("approvedDeviceID"));
    out.approvedKey = record.bytes(QStringLiteral("approvedKey"));
    // A missing list and an empty one become the same here, so callers can't tell them apart.
    out.endpoints = record.strings(QStringLiteral("endpoints")).value_or(QStringList{});
    out.connectRequestedAt = record.date(QStringLiteral("connectRequestedAt"));
    out.deviceID = record.text(QStringLiteral("deviceID"));
    return out;
}

void PeerRecord::write(CloudRecord &record, Fields fields) const
{
    record.fields.insert(QStringLiteral("deviceName"), deviceName);
    record.fields.insert(QStringLiteral("role"), QString(rawValue(role)));
    record.fields.insert(QStringLiteral("pubKeyAgreement"), pubKeyAgreement);
    record.fields.insert(QStringLiteral("pubKeySigning"), pubKeySigning);
    record.fields.insert(QStringLiteral("heartbeatAt"), heartbeatAt);
    if (deviceID)
        record.fields.insert(QStringLiteral("deviceID"), *deviceID);
    // Without this flag a stored approval stays as it is; withdrawing one takes the flag together
    // with an empty approvedAt.
    if (fields.testFlag(Field::approval)) {
        setOrRemove(record, QStringLiteral("approvedAt"), approvedAt);
        // An approval never outlives the device it was given to.
        setOrRemove(record, QStringLiteral("approvedDeviceID"), approvedAt ? approvedDeviceID : std::nullopt);
        setOrRemove(record, QStringLiteral("approvedKey"), approvedAt ? approvedKey : std::nullopt);
    }
    if (fields.testFlag(Field::endpoints))
        record.fields.insert(QStringLiteral("endpoints"), endpoints);
    if (fields.testFlag(Field::connectRequest))
        setOrRemove(record, QStringLiteral("connectRequestedAt"), connectRequestedAt);
}

// Devices of one role that publish no device id share one id here, so PairingStore::add() lets the
// later replace the earlier.
QString PeerRecord::peerID() const
{
    return deviceID ? *deviceID : QStringLiteral("legacy-") + rawValue(role);
}

} // namespace kestrel
