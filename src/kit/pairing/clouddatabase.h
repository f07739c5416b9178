#pragma once

#include "kit/core/date.h"
#include "kit/core/result.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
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
    enum class Code {
        notFound, // no record has that name
        conflict, // the stored record changed since it was read; serverRecord holds it when known
        invalid,  // a name or record the database cannot hold
        failed,   // the database could not be reached, read or written
    };
    Code code = Code::failed;
    QString message;
    std::optional<CloudRecord> serverRecord;

    bool operator==(const CloudError &) const = default;
};

template <class T>
using CloudResult = Result<T, CloudError>;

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
};

} // namespace kestrel
