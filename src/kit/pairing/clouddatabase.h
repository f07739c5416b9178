#pragma once

#include "kit/core/date.h"
#include "kit/core/json.h"
#include "kit/core/result.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <span>
#include <variant>

namespace kestrel {

// One value a cloud record field holds.
using CloudValue = std::variant<QString, QByteArray, Date, qint64, double, QStringList>;

// One record of the user's private cloud database: a record type, a name unique within the
// database, typed fields, and the change tag of the stored version it was read from.
struct CloudRecord {
    QString type;
    QString name;
    QMap<QString, CloudValue> fields;
    std::optional<QString> changeTag; // absent for a record not yet saved

    std::optional<QString> text(const QString &key) const { return get<QString>(key); }
    std::optional<QByteArray> bytes(const QString &key) const { return get<QByteArray>(key); }
    std::optional<Date> date(const QString &key) const { return get<Date>(key); }
    std::optional<QStringList> strings(const QString &key) const { return get<QStringList>(key); }

    bool operator==(const CloudRecord &) const = default;

private:
    template <class T>
    std::optional<T> get(const QString &key) const
    {
        const auto it = fields.constFind(key);
        if (it == fields.cend() || !std::holds_alternative<T>(*it))
            return std::nullopt;
        return std::get<T>(*it);
    }
};

struct CloudError {
    // The numbers are the ones the account's cloud reports, so logs read the same on every device.
    enum class Code {
        failed = 1,           // the database could not be reached, read or written
        notAuthenticated = 9, // no account is signed in
        notFound = 11,        // no record has that name
        invalid = 12,         // a name or record the database cannot hold
        conflict = 14,        // the stored record changed since it was read; serverRecord holds it when known
    };
    Code code = Code::failed;
    QString message;
    std::optional<CloudRecord> serverRecord;

    bool operator==(const CloudError &) const = default;
};

template <class T>
using CloudResult = Result<T, CloudError>;

// Whether an account is signed in, as the cloud reports it.
enum class CloudAccountStatus { couldNotDetermine, available, restricted, noAccount, temporarilyUnavailable };

// What a subscriber is told when a record it subscribed to is created.
struct CloudNotificationInfo {
    QString alertBody;
    QString soundName;
    QString category;
    bool contentAvailable = false;

    static constexpr auto fields()
    {
        return std::tuple{
            json::field("alertBody", &CloudNotificationInfo::alertBody),
            json::field("soundName", &CloudNotificationInfo::soundName),
            json::field("category", &CloudNotificationInfo::category),
            json::field("contentAvailable", &CloudNotificationInfo::contentAvailable),
        };
    }

    bool operator==(const CloudNotificationInfo &) const = default;
};

// A standing query of one subscriber: it fires when a record of `recordType` is created
// whose text field `field` equals `value` (or differs from it).
struct CloudSubscription {
    enum class Comparison { equals, differs };

    QString id;
    QString recordType;
    QString field;
    Comparison comparison = Comparison::equals;
    QString value;
    CloudNotificationInfo notification;

    bool matches(const CloudRecord &record) const;

    static constexpr auto fields()
    {
        return std::tuple{
            json::field("id", &CloudSubscription::id),
            json::field("recordType", &CloudSubscription::recordType),
            json::field("field", &CloudSubscription::field),
            json::field("comparison", &CloudSubscription::comparison),
            json::field("value", &CloudSubscription::value),
            json::field("notification", &CloudSubscription::notification),
        };
    }

    bool operator==(const CloudSubscription &) const = default;
};

inline std::span<const std::pair<CloudSubscription::Comparison, QLatin1StringView>> jsonNames(CloudSubscription::Comparison)
{
    static constexpr std::pair<CloudSubscription::Comparison, QLatin1StringView> names[] = {
        {CloudSubscription::Comparison::equals, QLatin1StringView("equals")},
        {CloudSubscription::Comparison::differs, QLatin1StringView("differs")},
    };
    return names;
}

// One notification as a subscriber receives it: which subscription fired on which record.
// Its payload form is a JSON object; anything else in a payload is ignored.
struct CloudNotification {
    QString subscriptionID;
    QString recordName;
    CloudNotificationInfo info;

    static constexpr auto fields()
    {
        return std::tuple{
            json::field("subscriptionID", &CloudNotification::subscriptionID),
            json::field("recordName", &CloudNotification::recordName),
            json::field("info", &CloudNotification::info),
        };
    }

    QJsonObject toPayload() const;
    // Nothing unless the payload is a query notification that names a record.
    static std::optional<CloudNotification> fromPayload(const QJsonObject &payload);

    bool operator==(const CloudNotification &) const = default;
};

// The private database shared by the devices of one user: where paired devices find each
// other and where attention records are left for a phone. A save is optimistic: a record read
// with fetch replaces the stored one only while its change tag is still current, and a new
// record only while no record has its name; otherwise it fails with a conflict that carries
// the stored record, so the caller can merge and save once more.
class CloudDatabase {
public:
    virtual ~CloudDatabase() = default;

    virtual QCoro::Task<CloudResult<CloudRecord>> fetch(QString name) = 0;
    // Returns the record as stored, with its new change tag.
    virtual QCoro::Task<CloudResult<CloudRecord>> save(CloudRecord record) = 0;
    // Fails with notFound when no record has the name.
    virtual QCoro::Task<CloudResult<Ok>> remove(QString name) = 0;

    virtual QCoro::Task<CloudResult<CloudAccountStatus>> accountStatus() = 0;
    // Saves (replacing any with the same id) and deletes this subscriber's subscriptions in
    // one step; deleting an id that does not exist is not an error.
    virtual QCoro::Task<CloudResult<Ok>> modifySubscriptions(QList<CloudSubscription> save, QStringList remove) = 0;
};

} // namespace kestrel
