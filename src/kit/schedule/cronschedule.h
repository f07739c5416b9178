#pragma once

#include "kit/core/result.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <cstdint>
#include <optional>

namespace kestrel {

// A five-field cron text (minute hour day month weekday) read into its sets, and the search
// for the minutes at which it fires. Lists, ranges, "*" and steps only: no names, no "?", "L",
// "W", "#" or "@" words. Pure: the same text, time and zone give the same answer anywhere.
class CronSchedule {
public:
    // The values of one field, as a bit set (bit v set when v is in the set).
    class Set {
    public:
        bool contains(int value) const { return value >= 0 && value < 64 && (m_bits >> value) & 1U; }
        bool isEmpty() const { return m_bits == 0; }
        QList<int> values() const;
        std::uint64_t bits() const { return m_bits; }
        void insert(int value) { m_bits |= std::uint64_t{1} << value; }
        void remove(int value) { m_bits &= ~(std::uint64_t{1} << value); }
        bool operator==(const Set &) const = default;

    private:
        std::uint64_t m_bits = 0;
    };

    // Why a text is not a schedule; `description()` is shown to the user as it stands.
    struct ParseError {
        // neverOccurs: the day field names only days that none of the months has (31 February).
        enum class Case { fieldCount, badToken, outOfRange, badStep, neverOccurs };
        Case kind = Case::badToken;
        int count = 0;   // fieldCount: the number of fields found
        QString field;   // "minute", "hour", "day", "month" or "weekday"
        QString token;
        int low = 0;
        int high = 0;
        QList<int> days;   // neverOccurs: the days named
        QList<int> months; // neverOccurs: the months named

        QString description() const;
        bool operator==(const ParseError &) const = default;
    };

    Set minutes;
    Set hours;
    Set daysOfMonth;
    Set months;
    Set daysOfWeek; // 0 = Sunday; a 7 in the text is stored as 0
    // The field's text does not begin with "*": only then does the day set take part.
    bool dayOfMonthRestricted = false;
    bool dayOfWeekRestricted = false;
    // The hours are not every hour: the schedule names times of day (at a fixed minute, or a
    // step or range of them), and those that a spring-forward change skips run once, when the
    // clocks jump. One that runs every hour recurs within the day anyway, and its skipped
    // times are left out.
    bool fixedTime = false;

    static Result<CronSchedule, ParseError> parse(const QString &text);

    // The first fire time strictly after `after`, searching whole minutes from the next one on,
    // on the wall clock of `zone` (Gregorian). Nothing when no day within five years matches.
    std::optional<QDateTime> next(const QDateTime &after, const QTimeZone &zone) const;

    // Up to `count` successive fire times after `after`, each searched from the one before.
    QList<QDateTime> upcoming(int count, const QDateTime &after, const QTimeZone &zone) const;

    // The search never walks more days than this, whatever the five years hold.
    static constexpr int maxSearchDays = 1830;

    bool operator==(const CronSchedule &) const = default;
};

} // namespace kestrel
