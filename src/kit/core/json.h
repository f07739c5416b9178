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
// Reading walks the JSON text once, straight into the record (jsonio.h); writing emits
// compact JSON with the keys in sorted order.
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
#include "kit/core/jsonio.h"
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

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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
    // The failure lies in a value that is well-formed JSON but not of the field's kind.
    bool inField() const { return m_failed && !m_syntax && m_hasPath; }
    void fail(QString what)
    {
        if (m_failed)
            return;
        m_failed = true;
        m_message = std::move(what);
    }
    // Broken JSON has no meaningful path, so no prefix is added to it.
    void failSyntax(QString what)
    {
        if (m_failed)
            return;
        fail(std::move(what));
        m_syntax = true;
    }
    void prefix(QLatin1StringView key)
    {
        if (m_syntax)
            return;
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
        if (m_syntax)
            return;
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
    bool m_syntax = false;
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
struct IsList : std::false_type {};
template <class T>
struct IsList<QList<T>> : std::true_type {};

template <class T>
concept TextMap = requires { typename T::key_type; typename T::mapped_type; };

namespace detail {

// Opaque values (QJsonValue members) go through Qt's own document.
QByteArray serializeAny(const QJsonValue &value);
QJsonValue parseAny(QByteArrayView text);

template <class T>
bool parse(Reader &r, T &out, ReadContext &ctx);
template <class T>
void emit(Writer &w, const T &value, WriteContext &ctx);

template <class R>
constexpr size_t fieldCount = std::tuple_size_v<decltype(R::fields())>;

template <class R, size_t I>
bool parseField(Reader &r, R &out, bool &present, ReadContext &ctx)
{
    constexpr auto fd = std::get<I>(R::fields());
    auto &member = out.*(fd.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if (r.peek() == Reader::Kind::null) {
        // Null reads as absent; a later duplicate key wins, as in a document.
        present = false;
        if constexpr (IsOptional<M>::value)
            member.reset();
        return r.readNull(ctx);
    }
    bool ok = false;
    if constexpr (IsOptional<M>::value) {
        typename M::value_type inner{};
        ok = parse(r, inner, ctx);
        if (ok)
            member = std::move(inner);
    } else {
        ok = parse(r, member, ctx);
    }
    if (!ok) {
        ctx.prefix(fd.key);
        return false;
    }
    present = true;
    return true;
}

template <class R, size_t I>
bool checkRequired(bool present, ReadContext &ctx)
{
    constexpr auto fd = std::get<I>(R::fields());
    using M = std::remove_cvref_t<decltype(std::declval<R &>().*(fd.member))>;
    if constexpr (!IsOptional<M>::value) {
        if (!present) {
            ctx.fail(QStringLiteral("required field is missing"));
            ctx.prefix(fd.key);
            return false;
        }
    }
    return true;
}

template <class R, size_t I>
void emitField(Writer &w, const R &record, WriteContext &ctx)
{
    constexpr auto fd = std::get<I>(R::fields());
    const auto &member = record.*(fd.member);
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (IsOptional<M>::value) {
        if (!member)
            return;
        w.writeKey(fd.key);
        emit(w, *member, ctx);
    } else {
        w.writeKey(fd.key);
        emit(w, member, ctx);
    }
}

// Per record type: its keys, one reader and one writer per field, and the sorted key order.
template <class R>
struct FieldTable {
    static constexpr size_t count = fieldCount<R>;
    using Parser = bool (*)(Reader &, R &, bool &, ReadContext &);
    using Emitter = void (*)(Writer &, const R &, WriteContext &);

    template <size_t... I>
    static constexpr std::array<QLatin1StringView, count> makeKeys(std::index_sequence<I...>)
    {
        return {std::get<I>(R::fields()).key...};
    }
    template <size_t... I>
    static constexpr std::array<Parser, count> makeParsers(std::index_sequence<I...>)
    {
        return {&parseField<R, I>...};
    }
    template <size_t... I>
    static constexpr std::array<Emitter, count> makeEmitters(std::index_sequence<I...>)
    {
        return {&emitField<R, I>...};
    }
    template <size_t... I>
    static bool checkAll(const std::array<bool, count> &present, ReadContext &ctx, std::index_sequence<I...>)
    {
        return (checkRequired<R, I>(present[I], ctx) && ...);
    }

    static constexpr std::array<QLatin1StringView, count> keys = makeKeys(std::make_index_sequence<count>{});
    static constexpr std::array<Parser, count> parsers = makeParsers(std::make_index_sequence<count>{});
    static constexpr std::array<Emitter, count> emitters = makeEmitters(std::make_index_sequence<count>{});

    static int indexOf(QByteArrayView key)
    {
        for (size_t i = 0; i < count; ++i) {
            if (keys[i].size() == key.size() && std::memcmp(keys[i].data(), key.data(), size_t(key.size())) == 0)
                return int(i);
        }
        return -1;
    }
    static const std::array<size_t, count> &sortedOrder()
    {
        static const std::array<size_t, count> order = [] {
            std::array<size_t, count> o{};
            for (size_t i = 0; i < count; ++i)
                o[i] = i;
            std::sort(o.begin(), o.end(), [](size_t a, size_t b) { return keys[a] < keys[b]; });
            return o;
        }();
        return order;
    }
};

template <class R>
bool parseRecord(Reader &r, R &out, ReadContext &ctx)
{
    using Table = FieldTable<R>;
    std::array<bool, Table::count> present{};
    const bool read = r.forEachMember(ctx, [&](QByteArrayView key) {
        const int index = Table::indexOf(key);
        if (index < 0)
            return r.skipValue(ctx);
        return Table::parsers[size_t(index)](r, out, present[size_t(index)], ctx);
    });
    return read && Table::checkAll(present, ctx, std::make_index_sequence<Table::count>{});
}

template <class R>
void emitRecord(Writer &w, const R &record, WriteContext &ctx)
{
    using Table = FieldTable<R>;
    w.beginObject();
    for (size_t index : Table::sortedOrder())
        Table::emitters[index](w, record, ctx);
    w.endObject();
}

template <class T>
bool parse(Reader &r, T &out, ReadContext &ctx)
{
    const Reader::Kind kind = r.peek();
    if (kind == Reader::Kind::invalid)
        return r.syntaxError(ctx, "expected a value");
    auto expected = [&](const char *what) {
        ctx.fail(QStringLiteral("expected %1, found %2").arg(QLatin1StringView(what), Reader::kindName(kind)));
        return false;
    };
    if constexpr (std::is_same_v<T, QString>) {
        if (kind != Reader::Kind::string)
            return expected("a string");
        return r.readString(out, ctx);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (kind != Reader::Kind::boolean)
            return expected("a boolean");
        return r.readBool(out, ctx);
    } else if constexpr (std::is_integral_v<T>) {
        if (kind != Reader::Kind::number)
            return expected("an integer");
        Reader::Number n;
        if (!r.readNumber(n, ctx))
            return false;
        qint64 v = n.integer;
        if (n.tooLong)
            return expected("an integer in range");
        if (!n.integral) {
            // Written as a fraction or with an exponent: counts only when integral and in range.
            if (std::trunc(n.real) != n.real || n.real < -9223372036854775808.0 || n.real >= 9223372036854775808.0)
                return expected("an integer");
            v = qint64(n.real);
        }
        if (v < qint64(std::numeric_limits<T>::min()) || v > qint64(std::numeric_limits<T>::max()))
            return expected("an integer in range");
        out = T(v);
        return true;
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, Date>) {
        if (kind != Reader::Kind::number)
            return expected(std::is_same_v<T, Date> ? "a number of seconds" : "a number");
        Reader::Number n;
        if (!r.readNumber(n, ctx))
            return false;
        if constexpr (std::is_same_v<T, Date>)
            out = Date{n.real};
        else
            out = n.real;
        return true;
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        if (kind != Reader::Kind::string)
            return expected("a base64 string");
        bool malformed = false;
        if (!r.readBase64(out, malformed, ctx))
            return false;
        if (malformed) {
            ctx.fail(QStringLiteral("expected a base64 string with padding"));
            return false;
        }
        return true;
    } else if constexpr (std::is_same_v<T, QJsonValue> || std::is_same_v<T, QJsonObject>) {
        if (std::is_same_v<T, QJsonObject> && kind != Reader::Kind::object)
            return expected("an object");
        QByteArrayView text;
        if (!r.captureValue(text, ctx))
            return false;
        if constexpr (std::is_same_v<T, QJsonObject>)
            out = parseAny(text).toObject();
        else
            out = parseAny(text);
        return true;
    } else if constexpr (NamedEnum<T>) {
        if (kind != Reader::Kind::string)
            return expected("a string");
        QString text;
        if (!r.readString(text, ctx))
            return false;
        const auto parsed = enumFromName<T>(text);
        if (!parsed) {
            // The text is the peer's: what the message repeats of it is bounded.
            ctx.fail(QStringLiteral("unknown value \"%1\"").arg(text.size() > 40 ? text.left(40) + u'\u2026' : text));
            return false;
        }
        out = *parsed;
        return true;
    } else if constexpr (Record<T>) {
        if (kind != Reader::Kind::object)
            return expected("an object");
        return parseRecord(r, out, ctx);
    } else if constexpr (TextMap<T>) {
        static_assert(std::is_same_v<typename T::key_type, QString>, "JSON objects have text keys");
        if (kind != Reader::Kind::object)
            return expected("an object");
        out.clear();
        return r.forEachMember(ctx, [&](QByteArrayView key) {
            const QByteArray name = key.toByteArray(); // the reader reuses its key buffer
            typename T::mapped_type item{};
            if (!parse(r, item, ctx)) {
                ctx.prefix(QLatin1StringView(name));
                return false;
            }
            out.insert(QString::fromUtf8(name), std::move(item));
            return true;
        });
    } else if constexpr (IsList<T>::value) {
        if (kind != Reader::Kind::array)
            return expected("an array");
        if (!r.beginArray(ctx))
            return false;
        out.clear();
        bool first = true;
        bool end = false;
        for (qsizetype i = 0;; ++i) {
            if (!r.nextElement(first, end, ctx))
                return false;
            if (end)
                return true;
            typename T::value_type item{};
            if (!parse(r, item, ctx)) {
                ctx.prefixIndex(i);
                return false;
            }
            out.push_back(std::move(item));
        }
    } else {
        static_assert(sizeof(T) == 0, "no JSON mapping for this type");
    }
}

template <class T>
void emit(Writer &w, const T &value, WriteContext &ctx)
{
    if constexpr (std::is_same_v<T, QString>) {
        w.writeString(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.writeBool(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.writeInteger(qint64(value));
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, Date>) {
        double d = 0;
        if constexpr (std::is_same_v<T, Date>)
            d = value.sinceReference;
        else
            d = value;
        if (!std::isfinite(d)) {
            ctx.fail(std::is_same_v<T, Date> ? QStringLiteral("a date is not finite")
                                             : QStringLiteral("a number is not finite"));
            w.writeRaw("null"); // keeps the text well-formed; the message is refused anyway
            return;
        }
        w.writeDouble(d);
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        w.writeBase64(value);
    } else if constexpr (std::is_same_v<T, QJsonValue> || std::is_same_v<T, QJsonObject>) {
        w.writeRaw(serializeAny(QJsonValue(value)));
    } else if constexpr (NamedEnum<T>) {
        w.writeString(QString(nameOf(value)));
    } else if constexpr (Record<T>) {
        emitRecord(w, value, ctx);
    } else if constexpr (TextMap<T>) {
        w.beginObject();
        for (auto it = value.begin(); it != value.end(); ++it) {
            w.writeKey(QStringView(it.key()));
            emit(w, it.value(), ctx);
        }
        w.endObject();
    } else if constexpr (IsList<T>::value) {
        w.beginArray();
        for (const auto &item : value) {
            w.separator();
            emit(w, item, ctx);
        }
        w.endArray();
    } else {
        static_assert(sizeof(T) == 0, "no JSON mapping for this type");
    }
}

} // namespace detail

// Reads one value of a mapped type from a document value, by the same rules as `decode`.
template <class T>
bool readValue(const QJsonValue &value, T &out, ReadContext &ctx)
{
    const QByteArray text = detail::serializeAny(value);
    Reader r(text);
    return detail::parse(r, out, ctx);
}

// A document value holding `value` as `encode` would write it.
template <class T>
QJsonValue writeValue(const T &value, WriteContext &ctx)
{
    Writer w;
    detail::emit(w, value, ctx);
    return detail::parseAny(w.bytes());
}

// Reads a record from one JSON text (a message or a line without its line feed). `inField`,
// when given, tells a JSON object with a wrong field from text that is no JSON object.
template <Record T>
Result<T> decode(QByteArrayView bytes, Reader::LoneSurrogates lone = Reader::LoneSurrogates::refuse,
                 bool *inField = nullptr)
{
    T out{};
    ReadContext ctx;
    Reader r(bytes, lone);
    const Reader::Kind kind = r.peek();
    if (kind == Reader::Kind::invalid) {
        r.syntaxError(ctx, "expected a value");
        return makeError(ctx.message());
    }
    if (kind != Reader::Kind::object)
        return makeError(QStringLiteral("not a JSON object"));
    if (!detail::parseRecord(r, out, ctx) || !r.finish(ctx)) {
        if (inField)
            *inField = ctx.inField();
        return makeError(ctx.message());
    }
    return out;
}

// Reads a record from a JSON object.
template <Record T>
Result<T> fromObject(const QJsonObject &object)
{
    return decode<T>(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Compact, one-line JSON; fails when a number is not finite (never written as null).
template <Record T>
Result<QByteArray> encode(const T &record)
{
    WriteContext ctx;
    Writer w;
    detail::emitRecord(w, record, ctx);
    if (ctx.failed())
        return makeError(ctx.message());
    return std::move(w.bytes());
}

template <Record T>
Result<QJsonObject> toObject(const T &record)
{
    auto bytes = encode(record);
    if (!bytes)
        return bytes.error();
    return QJsonDocument::fromJson(*bytes).object();
}

} // namespace kestrel::json
