#pragma once

// OpenCode's text read leniently, straight from the bytes, by the rules of lenientjson.h: a
// value of another JSON type than the one expected counts as missing (and is skipped), a list
// of objects is taken whole or not at all, and the last of duplicate keys wins. Each reader
// returns false only for broken JSON, which the Reader has reported to the context.
#include "kit/core/json.h"
#include "kit/core/jsonio.h"

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <cmath>
#include <cstring>
#include <optional>

namespace kestrel::lenient {

using json::ReadContext;
using json::Reader;

template <size_t N>
inline bool is(QByteArrayView key, const char (&name)[N])
{
    return key.size() == qsizetype(N - 1) && std::memcmp(key.data(), name, N - 1) == 0;
}

inline bool text(Reader &r, ReadContext &ctx, std::optional<QString> &out)
{
    if (r.peek() != Reader::Kind::string) {
        out.reset();
        return r.skipValue(ctx);
    }
    QString value;
    if (!r.readString(value, ctx))
        return false;
    out = std::move(value);
    return true;
}

inline bool flag(Reader &r, ReadContext &ctx, std::optional<bool> &out)
{
    out.reset();
    if (r.peek() != Reader::Kind::boolean)
        return r.skipValue(ctx);
    bool value = false;
    if (!r.readBool(value, ctx))
        return false;
    out = value;
    return true;
}

// A number with a whole value that fits in 64 bits, judged on its double as a document does;
// written as an integer it keeps all its digits.
inline bool integer(Reader &r, ReadContext &ctx, std::optional<qint64> &out)
{
    out.reset();
    if (r.peek() != Reader::Kind::number)
        return r.skipValue(ctx);
    Reader::Number n;
    if (!r.readNumber(n, ctx))
        return false;
    const double d = n.integral ? double(n.integer) : n.real;
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        out = n.integral ? n.integer : qint64(d);
    return true;
}

// An object under a key, read member by member by `read(key, value)`; anything else is absent.
template <class T, class Read>
bool object(Reader &r, ReadContext &ctx, std::optional<T> &out, Read &&read)
{
    if (r.peek() != Reader::Kind::object) {
        out.reset();
        return r.skipValue(ctx);
    }
    T &value = out.emplace();
    return r.forEachMember(ctx, [&](QByteArrayView key) { return read(key, value); });
}

// An array whose every element is an object; one element of another type makes it absent.
template <class T, class Read>
bool objects(Reader &r, ReadContext &ctx, std::optional<QList<T>> &out, Read &&read)
{
    out.reset();
    if (r.peek() != Reader::Kind::array)
        return r.skipValue(ctx);
    if (!r.beginArray(ctx))
        return false;
    QList<T> list;
    bool whole = true;
    bool first = true;
    bool end = false;
    for (;;) {
        if (!r.nextElement(first, end, ctx))
            return false;
        if (end)
            break;
        if (!whole || r.peek() != Reader::Kind::object) {
            whole = false;
            list.clear();
            if (!r.skipValue(ctx))
                return false;
            continue;
        }
        T &item = list.emplace_back();
        if (!r.forEachMember(ctx, [&](QByteArrayView key) { return read(key, item); }))
            return false;
    }
    if (whole)
        out = std::move(list);
    return true;
}

} // namespace kestrel::lenient
