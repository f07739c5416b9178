#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QTimeZone>

#include <compare>

namespace kestrel {

// A point in time as records carry it: seconds (with fraction) since
// 2001-01-01 00:00:00 UTC, kept as the double it travels as so it round-trips exactly.
struct Date {
    static constexpr double referenceUnixSeconds = 978307200.0;

    double sinceReference = 0;

    static Date fromUnixSeconds(double seconds) { return Date{seconds - referenceUnixSeconds}; }
    static Date fromUnixMilliseconds(double ms) { return fromUnixSeconds(ms / 1000.0); }
    static Date fromDateTime(const QDateTime &time)
    {
        return fromUnixMilliseconds(double(time.toMSecsSinceEpoch()));
    }
    static Date now() { return fromDateTime(QDateTime::currentDateTimeUtc()); }

    double unixSeconds() const { return sinceReference + referenceUnixSeconds; }
    QDateTime toDateTime() const
    {
        return QDateTime::fromMSecsSinceEpoch(qint64(unixSeconds() * 1000.0), Qt::UTC);
    }

    auto operator<=>(const Date &) const = default;
    bool operator==(const Date &) const = default;
};

inline size_t qHash(const Date &date, size_t seed = 0) noexcept { return ::qHash(date.sinceReference, seed); }

} // namespace kestrel
