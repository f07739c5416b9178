#pragma once

#include "kit/core/date.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// OpenCode's answers are read leniently: a value of another JSON type than the one
// expected counts as missing, and a list of objects is taken whole or not at all.
namespace kestrel::lenient {

std::optional<QString> string(const QJsonObject &object, QStringView key);
std::optional<bool> boolean(const QJsonObject &object, QStringView key);
std::optional<QJsonObject> object(const QJsonObject &object, QStringView key);
// A number with a whole value that fits in 64 bits.
std::optional<qint64> integer(const QJsonObject &object, QStringView key);
std::optional<double> number(const QJsonObject &object, QStringView key);
// The date under "time"."key", given in milliseconds since 1970 as OpenCode keeps its times.
std::optional<Date> time(const QJsonObject &object, QStringView key);

// An array whose every element is an object; anything else is nothing.
std::optional<QList<QJsonObject>> objects(const QJsonValue &value);
QList<QJsonObject> objectsOrEmpty(const QJsonValue &value);
// An array whose every element is a string; anything else is nothing.
std::optional<QStringList> strings(const QJsonValue &value);
QJsonObject objectOrEmpty(const QJsonValue &value);

} // namespace kestrel::lenient
