/*
 * Decides whether a created record fires a subscription, and turns a notification into its JSON
 * payload and back; the marker written on the way out is what the way back checks first.
 */
#include "kit/pairing/clouddatabase.h"

namespace kestrel {

namespace {
const QString notificationTypeKey = QStringLiteral("notificationType");
const QString queryType = QStringLiteral("query");
} // namespace

bool CloudSubscription::matches(const CloudRecord &record) const
{
    // The type is checked before the comparison, so a "differs" subscription stays silent for
    // records of other types.
    if (record.type != recordType)
        return false;
    // A field that is missing or not text never equals the value, so it "differs".
    const bool equal = record.text(field) == value;
    return comparison == Comparison::equals ? equal : !equal;
}

QJsonObject CloudNotification::toPayload() const
{
    auto object = json::toObject(*this);
    QJsonObject payload = object ? *object : QJsonObject{};
    payload.insert(notificationTypeKey, queryType);
    return payload;
}

std::optional<CloudNotification> CloudNotification::fromPayload(const QJsonObject &payload)
{
    if (payload.value(notificationTypeKey) != queryType)
        return std::nullopt;
    auto notification = json::fromObject<CloudNotification>(payload);
    // Without a record name the receiver would have nothing to fetch.
    if (!notification || notification->recordName.isEmpty())
        return std::nullopt;
    return std::move(*notification);
}

} // namespace kestrel
