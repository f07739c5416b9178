/*
 * Reads single members and whole arrays out of parsed JSON without converting between types. The
 * keyed readers fetch a value, test its type and return nothing on a mismatch; a missing key gives
 * an undefined value that fails the same test, so absent, null and mistyped look alike to the
 * caller. The array readers take the value itself, and the OrEmpty forms turn a refusal into an
 * empty result.
 */
#include "host/opencode/lenientjson.h"

#include <cmath>

namespace kestrel::lenient {

std::optional<QString> string(const QJsonObject &object, QStringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<bool> boolean(const QJsonObject &object, QStringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

std::optional<QJsonObject> object(const QJsonObject &object, QStringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}

std::optional<qint64> integer(const QJsonObject &object, QStringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // 2^63 itself is out of range; below it every whole double converts exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    // Asks the value again rather than returning d, since a number held as an integer has digits a
    // double loses: 9007199254740993 comes back whole, while d is 9007199254740992.
    return value.toInteger(qint64(d));
}

std::optional<double> number(const QJsonObject &object, QStringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

std::optional<Date> time(const QJsonObject &object, QStringView key)
{
    // The namespace is spelled out because the parameter named object hides the function.
    const auto times = lenient::object(object, u"time");
    const auto ms = times ? number(*times, key) : std::nullopt;
    if (!ms)
        return std::nullopt;
    return Date::fromUnixMilliseconds(*ms);
}

std::optional<QList<QJsonObject>> objects(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    QList<QJsonObject> out;
    out.reserve(array.size());
    for (const QJsonValue &element : array) {
        // One wrong element drops what was gathered so far; an empty array still gives an empty
        // list, not nothing.
        if (!element.isObject())
            return std::nullopt;
        out.append(element.toObject());
    }
    return out;
}

QList<QJsonObject> objectsOrEmpty(const QJsonValue &value) { return objects(value).value_or(QList<QJsonObject>()); }

std::optional<QStringList> strings(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    QStringList out;
    out.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isString())
            return std::nullopt;
        out.append(element.toString());
    }
    return out;
}

QJsonObject objectOrEmpty(const QJsonValue &value) { return value.isObject() ? value.toObject() : QJsonObject(); }

} // namespace kestrel::lenient
