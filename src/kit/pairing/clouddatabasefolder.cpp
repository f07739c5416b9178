#include "kit/pairing/clouddatabasefolder.h"

#include "kit/core/paths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

#include <cmath>

namespace kestrel {
namespace {

const QString extension = QStringLiteral(".json");

CloudError error(CloudError::Code code, QString message)
{
    return CloudError{code, std::move(message), std::nullopt};
}

QJsonObject encodeValue(const CloudValue &value)
{
    return std::visit(
        [](const auto &v) -> QJsonObject {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>)
                return {{QStringLiteral("string"), v}};
            else if constexpr (std::is_same_v<T, QByteArray>)
                return {{QStringLiteral("bytes"), QString::fromLatin1(v.toBase64())}};
            else if constexpr (std::is_same_v<T, Date>)
                return {{QStringLiteral("date"), v.sinceReference}};
            else if constexpr (std::is_same_v<T, qint64>)
                return {{QStringLiteral("int"), QString::number(v)}};
            else if constexpr (std::is_same_v<T, double>)
                return {{QStringLiteral("double"), v}};
            else
                return {{QStringLiteral("strings"), QJsonArray::fromStringList(v)}};
        },
        value);
}

std::optional<CloudValue> decodeValue(const QJsonObject &object)
{
    if (object.size() != 1)
        return std::nullopt;
    const QString tag = object.begin().key();
    const QJsonValue v = object.begin().value();
    if (tag == u"string" && v.isString())
        return CloudValue(v.toString());
    if (tag == u"bytes" && v.isString()) {
        auto decoded = QByteArray::fromBase64Encoding(v.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return CloudValue(*decoded);
    }
    if (tag == u"date" && v.isDouble() && std::isfinite(v.toDouble()))
        return CloudValue(Date{v.toDouble()});
    if (tag == u"int" && v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        return CloudValue(n);
    }
    if (tag == u"double" && v.isDouble())
        return CloudValue(v.toDouble());
    if (tag == u"strings" && v.isArray()) {
        QStringList list;
        for (const auto &item : v.toArray()) {
            if (!item.isString())
                return std::nullopt;
            list.append(item.toString());
        }
        return CloudValue(list);
    }
    return std::nullopt;
}

} // namespace

FolderCloudDatabase::FolderCloudDatabase(QString folder) : m_folder(std::move(folder)) {}

QString FolderCloudDatabase::defaultFolder()
{
    return paths::dataDir() + QStringLiteral("/cloud/private");
}

FolderCloudDatabase &FolderCloudDatabase::shared()
{
    static FolderCloudDatabase database(defaultFolder());
    return database;
}

bool FolderCloudDatabase::isValidName(QStringView name)
{
    if (name.isEmpty() || name.size() > 255 || name.front() == u'.')
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
               c == u'_' || c == u'-';
    });
}

QString FolderCloudDatabase::pathOf(const QString &name) const
{
    return m_folder + u'/' + name + extension;
}

QByteArray FolderCloudDatabase::encode(const CloudRecord &record)
{
    QJsonObject fields;
    for (auto it = record.fields.cbegin(); it != record.fields.cend(); ++it)
        fields.insert(it.key(), encodeValue(it.value()));
    QJsonObject object{{QStringLiteral("type"), record.type},
                       {QStringLiteral("name"), record.name},
                       {QStringLiteral("fields"), fields}};
    if (record.changeTag)
        object.insert(QStringLiteral("changeTag"), *record.changeTag);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

Result<CloudRecord> FolderCloudDatabase::decode(const QByteArray &bytes)
{
    QJsonParseError parseError;
    const auto document = QJsonDocument::fromJson(bytes, &parseError);
    if (!document.isObject())
        return makeError(QStringLiteral("The stored record is not a JSON object."));
    const QJsonObject object = document.object();
    const QJsonValue type = object.value(QStringLiteral("type"));
    const QJsonValue name = object.value(QStringLiteral("name"));
    const QJsonValue fields = object.value(QStringLiteral("fields"));
    const QJsonValue tag = object.value(QStringLiteral("changeTag"));
    if (!type.isString() || !name.isString() || !fields.isObject() || !(tag.isUndefined() || tag.isString()))
        return makeError(QStringLiteral("The stored record lacks its type, name or fields."));
    CloudRecord record;
    record.type = type.toString();
    record.name = name.toString();
    if (tag.isString())
        record.changeTag = tag.toString();
    const QJsonObject fieldObject = fields.toObject();
    for (auto it = fieldObject.begin(); it != fieldObject.end(); ++it) {
        auto value = it.value().isObject() ? decodeValue(it.value().toObject()) : std::nullopt;
        if (!value)
            return makeError(QStringLiteral("The stored record has an unreadable field \"%1\".").arg(it.key()));
        record.fields.insert(it.key(), std::move(*value));
    }
    return record;
}

CloudResult<CloudRecord> FolderCloudDatabase::fetchNow(const QString &name) const
{
    if (!isValidName(name))
        return error(CloudError::Code::invalid, QStringLiteral("Not a valid record name."));
    QFile file(pathOf(name));
    if (!file.exists())
        return error(CloudError::Code::notFound, QStringLiteral("No record named %1.").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return error(CloudError::Code::failed, QStringLiteral("Could not read the record %1: %2").arg(name, file.errorString()));
    if (file.size() > maxRecordBytes)
        return error(CloudError::Code::failed, QStringLiteral("The record %1 is too large.").arg(name));
    auto record = decode(file.read(maxRecordBytes + 1));
    if (!record)
        return error(CloudError::Code::failed, record.error().message);
    if (record->name != name)
        return error(CloudError::Code::failed, QStringLiteral("The record %1 is stored under another name.").arg(name));
    return std::move(record).value();
}

CloudResult<CloudRecord> FolderCloudDatabase::saveNow(CloudRecord record)
{
    if (!isValidName(record.name))
        return error(CloudError::Code::invalid, QStringLiteral("Not a valid record name."));
    auto stored = fetchNow(record.name);
    if (stored) {
        if (record.changeTag != stored->changeTag) {
            return CloudError{CloudError::Code::conflict,
                              QStringLiteral("The record %1 changed since it was read.").arg(record.name),
                              std::move(stored).value()};
        }
    } else if (stored.error().code != CloudError::Code::notFound) {
        return stored.error();
    }

    record.changeTag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray bytes = encode(record);
    if (bytes.size() > maxRecordBytes)
        return error(CloudError::Code::invalid, QStringLiteral("The record %1 is too large.").arg(record.name));
    if (!QDir().mkpath(m_folder))
        return error(CloudError::Code::failed, QStringLiteral("Could not create the folder %1.").arg(m_folder));
    QSaveFile file(pathOf(record.name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return error(CloudError::Code::failed,
                     QStringLiteral("Could not write the record %1: %2").arg(record.name, file.errorString()));
    return record;
}

CloudResult<Ok> FolderCloudDatabase::removeNow(const QString &name)
{
    if (!isValidName(name))
        return error(CloudError::Code::invalid, QStringLiteral("Not a valid record name."));
    QFile file(pathOf(name));
    if (!file.exists())
        return error(CloudError::Code::notFound, QStringLiteral("No record named %1.").arg(name));
    if (!file.remove())
        return error(CloudError::Code::failed, QStringLiteral("Could not delete the record %1: %2").arg(name, file.errorString()));
    return Ok{};
}

QStringList FolderCloudDatabase::names() const
{
    QStringList out;
    const auto files = QDir(m_folder).entryList({u'*' + extension}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        const QString name = file.chopped(extension.size());
        if (isValidName(name))
            out.append(name);
    }
    return out;
}

QCoro::Task<CloudResult<CloudRecord>> FolderCloudDatabase::fetch(QString name)
{
    co_return fetchNow(name);
}

QCoro::Task<CloudResult<CloudRecord>> FolderCloudDatabase::save(CloudRecord record)
{
    co_return saveNow(std::move(record));
}

QCoro::Task<CloudResult<Ok>> FolderCloudDatabase::remove(QString name)
{
    co_return removeNow(name);
}

} // namespace kestrel
