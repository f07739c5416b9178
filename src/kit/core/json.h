#pragma once

// The strict JSON layer every shared record uses.
//
// A record lists its fields once, in a static `fields()` function:
//
//     struct Session {
//         QString id;                         // required: a plain member
//         std::optional<QString> title;       // optional: std::optional
//         static constexpr auto fields() {
//             return std::tuple{json::field("id", &Session::id), json::field("title", &Session::title)};
//         }
//     };
//
// and that one list drives both reading and writing, so readers and writers cannot drift.
// Reading rules: a missing required key, or any present key of the wrong JSON type
// (optional ones too), makes the whole message unreadable; null reads as absent;
// unknown keys are ignored; no defaults are filled in. Writing leaves absent fields
// out and refuses numbers that are not finite.
//
// Member types map to JSON as: QString string; bool boolean; qint64/int integer
// (integral and within range); double number; Date number (2001 epoch); QByteArray
// base64 string; QList<T> array; QMap<QString,T> object; records (with fields())
// object; enums with a `jsonNames(E)` overload string; QJsonValue/QJsonObject any.

#include "kit/core/date.h"
#include "kit/core/result.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QList>
#include <QMap>
#include <QString>

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestrel::json {

template <class Record, class Member>
struct Field {
    QLatin1StringView key;
    Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(const char *key, Member Record::*member)
{
    return Field<Record, Member>{QLatin1StringView(key), member};
}

template <class T>
concept Record = requires { T::fields(); };

// An enum that travels as text provides, found by ADL:
//     std::span<const std::pair<E, QLatin1StringView>> jsonNames(E);
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) { jsonNames(e); };

template <NamedEnum E>
QLatin1StringView nameOf(E value)
{
    for (const auto &[v, name] : jsonNames(value)) {
        if (v == value)
            return name;
    }
    return {};
}

template <NamedEnum E>
std::optional<E> enumFromName(QStringView text)
{
    for (const auto &[v, name] : jsonNames(E{})) {
        if (text == name)
            return v;
    }
    return std::nullopt;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Collects the first reading failure as a readable path ("part.tool: expected a string").
class ReadContext {
public:
    bool failed() const { return m_failed; }
    const QString &message() const { return m_message; }
    void fail(QString what)
    {
        if (m_failed)
            return;
        m_failed = true;
        m_message = std::move(what);
    }
    void prefix(QLatin1StringView key)
    {
        if (!m_hasPath)
            m_message = key + QStringLiteral(": ") + m_message;
        else if (m_message.startsWith(u'['))
            m_message = key + m_message;
        else
            m_message = key + u'.' + m_message;
        m_hasPath = true;
    }
    void prefixIndex(qsizetype index)
    {
        const QString position = u'[' + QString::number(index) + u']';
        if (!m_hasPath)
            m_message = position + QStringLiteral(": ") + m_message;
        else if (m_message.startsWith(u'['))
            m_message = position + m_message;
        else
            m_message = position + u'.' + m_message;
        m_hasPath = true;
    }

private:
    bool m_failed = false;
    bool m_hasPath = false;
    QString m_message;
};

// Tracks whether a write met a number it cannot encode.
class WriteContext {
public:
    bool failed() const { return !m_message.isEmpty(); }
    const QString &message() const { return m_message; }
    void fail(QString what)
    {
        if (m_message.isEmpty())
            m_message = std::move(what);
    }

private:
    QString m_message;
};

template <class T>
bool readValue(const QJsonValue &value, T &out, ReadContext &ctx);
template <class T>
QJsonValue writeValue(const T &value, WriteContext &ctx);

namespace detail {

bool readInteger(const QJsonValue &value, qint64 &out);
bool readBase64(const QJsonValue &value, QByteArray &out);
QString typeName(const QJsonValue &value);

template <class R>
bool readRecord(const QJsonObject &object, R &out, ReadContext &ctx)
{
    bool ok = true;
    std::apply(
        [&](const auto &...f) {
            auto one = [&](const auto &fd) {
                if (!ok)
                    return;
                using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
                const QJsonValue value = object.value(fd.key);
                if (value.isUndefined() || value.isNull()) {
                    if constexpr (!IsOptional<M>::value) {
                        ctx.fail(QStringLiteral("required field is missing"));
                        ctx.prefix(fd.key);
                        ok = false;
                    } else {
                        out.*(fd.member) = std::nullopt;
                    }
                    return;
                }
                if constexpr (IsOptional<M>::value) {
                    typename M::value_type inner{};
                    if (!readValue(value, inner, ctx)) {
                        ctx.prefix(fd.key);
                        ok = false;
                        return;
                    }
                    out.*(fd.member) = std::move(inner);
                } else {
                    if (!readValue(value, out.*(fd.member), ctx)) {
                        ctx.prefix(fd.key);
                        ok = false;
                    }
                }
            };
            (one(f), ...);
        },
        R::fields());
    return ok;
}

template <class R>
QJsonObject writeRecord(const R &record, WriteContext &ctx)
{
    QJsonObject object;
    std::apply(
        [&](const auto &...f) {
            auto one = [&](const auto &fd) {
                using M = std::remove_cvref_t<decltype(record.*(fd.member))>;
                const auto &member = record.*(fd.member);
                if constexpr (IsOptional<M>::value) {
                    if (member)
                        object.insert(fd.key, writeValue(*member, ctx));
                } else {
                    object.insert(fd.key, writeValue(member, ctx));
                }
            };
            (one(f), ...);
        },
        R::fields());
    return object;
}

} // namespace detail

template <class T>
bool readValue(const QJsonValue &value, T &out, ReadContext &ctx)
{
    auto expected = [&](const char *what) {
        ctx.fail(QStringLiteral("expected %1, found %2").arg(QLatin1StringView(what), detail::typeName(value)));
        return false;
    };
    if constexpr (std::is_same_v<T, QString>) {
        if (!value.isString())
            return expected("a string");
        out = value.toString();
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.isBool())
            return expected("a boolean");
        out = value.toBool();
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        qint64 v = 0;
        if (!detail::readInteger(value, v))
            return expected("an integer");
        if (v < qint64(std::numeric_limits<T>::min()) || v > qint64(std::numeric_limits<T>::max()))
            return expected("an integer in range");
        out = T(v);
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.isDouble())
            return expected("a number");
        out = value.toDouble();
        return true;
    } else if constexpr (std::is_same_v<T, Date>) {
        if (!value.isDouble())
            return expected("a number of seconds");
        out = Date{value.toDouble()};
        return true;
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        if (!detail::readBase64(value, out))
            return expected("a base64 string");
        return true;
    } else if constexpr (std::is_same_v<T, QJsonValue>) {
        out = value;
        return true;
    } else if constexpr (std::is_same_v<T, QJsonObject>) {
        if (!value.isObject())
            return expected("an object");
        out = value.toObject();
        return true;
    } else if constexpr (NamedEnum<T>) {
        if (!value.isString())
            return expected("a string");
        const auto parsed = enumFromName<T>(value.toString());
        if (!parsed) {
            ctx.fail(QStringLiteral("unknown value \"%1\"").arg(value.toString()));
            return false;
        }
        out = *parsed;
        return true;
    } else if constexpr (Record<T>) {
        if (!value.isObject())
            return expected("an object");
        return detail::readRecord(value.toObject(), out, ctx);
    } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
        static_assert(std::is_same_v<typename T::key_type, QString>, "JSON objects have text keys");
        if (!value.isObject())
            return expected("an object");
        const QJsonObject object = value.toObject();
        out.clear();
        for (auto it = object.begin(); it != object.end(); ++it) {
            typename T::mapped_type item{};
            if (!readValue(it.value(), item, ctx)) {
                ctx.prefix(QLatin1StringView(it.key().toUtf8()));
                return false;
            }
            out.insert(it.key(), std::move(item));
        }
        return true;
    } else if constexpr (requires { typename T::value_type; } && std::is_same_v<T, QList<typename T::value_type>>) {
        if (!value.isArray())
            return expected("an array");
        const QJsonArray array = value.toArray();
        out.clear();
        out.reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i) {
            typename T::value_type item{};
            if (!readValue(array.at(i), item, ctx)) {
                ctx.prefixIndex(i);
                return false;
            }
            out.push_back(std::move(item));
        }
        return true;
    } else {
        static_assert(sizeof(T) == 0, "no JSON mapping for this type");
    }
}

template <class T>
QJsonValue writeValue(const T &value, WriteContext &ctx)
{
    if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, bool>) {
        return QJsonValue(value);
    } else if constexpr (std::is_integral_v<T>) {
        return QJsonValue(qint64(value));
    } else if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(value))
            ctx.fail(QStringLiteral("a number is not finite"));
        return QJsonValue(value);
    } else if constexpr (std::is_same_v<T, Date>) {
        if (!std::isfinite(value.sinceReference))
            ctx.fail(QStringLiteral("a date is not finite"));
        return QJsonValue(value.sinceReference);
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        return QJsonValue(QString::fromLatin1(value.toBase64()));
    } else if constexpr (std::is_same_v<T, QJsonValue>) {
        return value;
    } else if constexpr (std::is_same_v<T, QJsonObject>) {
        return QJsonValue(value);
    } else if constexpr (NamedEnum<T>) {
        return QJsonValue(QString(nameOf(value)));
    } else if constexpr (Record<T>) {
        return QJsonValue(detail::writeRecord(value, ctx));
    } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
        QJsonObject object;
        for (auto it = value.begin(); it != value.end(); ++it)
            object.insert(it.key(), writeValue(it.value(), ctx));
        return QJsonValue(object);
    } else if constexpr (requires { typename T::value_type; } && std::is_same_v<T, QList<typename T::value_type>>) {
        QJsonArray array;
        for (const auto &item : value)
            array.append(writeValue(item, ctx));
        return QJsonValue(array);
    } else {
        static_assert(sizeof(T) == 0, "no JSON mapping for this type");
    }
}

// Reads a record from a JSON object.
template <Record T>
Result<T> fromObject(const QJsonObject &object)
{
    T out{};
    ReadContext ctx;
    if (!detail::readRecord(object, out, ctx))
        return makeError(ctx.message());
    return out;
}

// Reads a record from one JSON text (a message or a line without its line feed).
template <Record T>
Result<T> decode(const QByteArray &bytes)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return makeError(QStringLiteral("not JSON: ") + parseError.errorString());
    if (!doc.isObject())
        return makeError(QStringLiteral("not a JSON object"));
    return fromObject<T>(doc.object());
}

template <Record T>
Result<QJsonObject> toObject(const T &record)
{
    WriteContext ctx;
    QJsonObject object = detail::writeRecord(record, ctx);
    if (ctx.failed())
        return makeError(ctx.message());
    return object;
}

// Compact, one-line JSON; fails when a number is not finite (never written as null).
template <Record T>
Result<QByteArray> encode(const T &record)
{
    auto object = toObject(record);
    if (!object)
        return object.error();
    return QJsonDocument(*object).toJson(QJsonDocument::Compact);
}

} // namespace kestrel::json
