#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QJsonValue>
#include <QStringList>

#include <optional>

namespace kestrel {

// An array of strings as a list; nothing when the value is no array or holds anything else.
// Hand-edited configuration is read this way: one odd element voids the list, never the file.
inline std::optional<QStringList> jsonStringList(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isString())
            return std::nullopt;
        out.append(item.toString());
    }
    return out;
}

// An object of strings as a map, read the same way.
inline std::optional<QMap<QString, QString>> jsonStringMap(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    QMap<QString, QString> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        out.insert(it.key(), it.value().toString());
    }
    return out;
}

} // namespace kestrel
