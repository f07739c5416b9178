#include "kit/schedule/cronschedule.h"

#include <QDate>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace kestrel {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 msPerMinute = 60'000;
constexpr qint64 msPerDay = 86'400'000;
constexpr qint64 unixEpochJulianDay = 2'440'588;

struct FieldSpec {
    QString name;
    int low;
    int high;
};

// Floor division and remainder, so instants before 1970 land in the right minute and day.
constexpr qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
constexpr qint64 floorMod(qint64 a, qint64 b) { return a - floorDiv(a, b) * b; }

// Base-10 digits with an optional leading "+"; leading zeros are fine; nothing past 64 bits.
std::optional<qint64> readNumber(QStringView text)
{
    if (text.startsWith(u'+'))
        text = text.mid(1);
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

CronSchedule::ParseError badToken(const FieldSpec &spec, const QString &token)
{
    return {CronSchedule::ParseError::Case::badToken, 0, spec.name, token, 0, 0};
}

CronSchedule::ParseError outOfRange(const FieldSpec &spec, const QString &token)
{
    return {CronSchedule::ParseError::Case::outOfRange, 0, spec.name, token, spec.low, spec.high};
}

// The two bounds of one item's base ("5", "1-5"); the error is for the whole item.
Result<std::pair<qint64, std::optional<qint64>>, CronSchedule::ParseError>
parseBounds(const QString &base, const QString &item, const FieldSpec &spec)
{
    const QStringList pieces = base.split(u'-');
    if (pieces.size() > 2)
        return badToken(spec, item);
    std::array<std::optional<qint64>, 2> numbers;
    for (int i = 0; i < pieces.size(); ++i) {
        numbers[std::size_t(i)] = readNumber(pieces[i]);
        if (!numbers[std::size_t(i)])
            return badToken(spec, item);
    }
    for (const auto &number : numbers) {
        if (number && (*number < spec.low || *number > spec.high))
            return outOfRange(spec, base);
    }
    return std::pair{*numbers[0], numbers[1]};
}

Result<CronSchedule::Set, CronSchedule::ParseError> parseField(const QString &text, const FieldSpec &spec)
{
    CronSchedule::Set set;
    for (const QString &item : text.split(u',')) {
        const QStringList parts = item.split(u'/');
        if (parts.size() > 2)
            return badToken(spec, item);
        qint64 step = 1;
        const bool stepped = parts.size() == 2;
        if (stepped) {
            const auto read = readNumber(parts[1]);
            if (!read || *read < 1)
                return CronSchedule::ParseError{CronSchedule::ParseError::Case::badStep, 0, spec.name, item, 0, 0};
            // A step wider than the field could never reach a second value; refusing it also
            // keeps the walk below free of overflow.
            if (*read > spec.high)
                return outOfRange(spec, parts[1]);
            step = *read;
        }
        const QString &base = parts[0];
        qint64 lower = spec.low;
        qint64 upper = spec.high;
        if (base != u"*") {
            auto bounds = parseBounds(base, item, spec);
            if (!bounds)
                return bounds.error();
            lower = bounds->first;
            upper = bounds->second.value_or(stepped ? spec.high : lower);
        }
        if (upper < lower)
            return badToken(spec, item);
        for (qint64 value = lower; value <= upper; value += step)
            set.insert(int(value));
    }
    if (set.isEmpty())
        return badToken(spec, text);
    return set;
}

// Fields at runs of whitespace, none empty.
QList<QStringView> splitFields(const QString &text)
{
    QList<QStringView> fields;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const bool space = i == text.size() || text.at(i).isSpace();
        if (space && start >= 0) {
            fields.append(QStringView(text).mid(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return fields;
}

int offsetAt(const QTimeZone &zone, qint64 utcMs)
{
    return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC));
}

int daysInMonth(int year, int month)
{
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && QDate::isLeapYear(year))
        return 29;
    return days[std::size_t(month - 1)];
}

// The earliest instant at or after `floorMs` whose wall clock in `zone` reads the given minute
// of that day. One repeated by a fall-back stands for its first instant, unless that one has
// already passed. One that a spring-forward change skips stands, for a schedule of fixed
// times, for the moment the clocks jump, as cron daemons run it: a daily or yearly task still
// runs that day.
std::optional<qint64> instantOf(qint64 julianDay, int minuteOfDay, const QTimeZone &zone, qint64 floorMs,
                                bool fixedTime)
{
    const qint64 wallMs = (julianDay - unixEpochJulianDay) * msPerDay + minuteOfDay * msPerMinute;
    // The offsets either side of the day bracket every transition the wall time can fall near.
    const int before = offsetAt(zone, wallMs - msPerDay);
    const int after = offsetAt(zone, wallMs + msPerDay);
    std::optional<qint64> best;
    for (const int offset : {before, after}) {
        const qint64 utcMs = wallMs - qint64(offset) * 1000;
        if (utcMs < floorMs || (best && utcMs >= *best))
            continue;
        if (offsetAt(zone, utcMs) == offset)
            best = utcMs;
    }
    if (best || after <= before || !fixedTime)
        return best;
    // In the gap: the jump lies between the wall time read with the later offset and with the
    // earlier one, and lands past the wall time.
    const auto jump = zone.nextTransition(QDateTime::fromMSecsSinceEpoch(wallMs - qint64(after) * 1000 - 1, Qt::UTC));
    if (!jump.atUtc.isValid())
        return std::nullopt;
    const qint64 jumpMs = jump.atUtc.toMSecsSinceEpoch();
    if (jumpMs < floorMs || jumpMs + qint64(offsetAt(zone, jumpMs)) * 1000 <= wallMs
        || jumpMs - 1 + qint64(offsetAt(zone, jumpMs - 1)) * 1000 >= wallMs)
        return std::nullopt;
    return jumpMs;
}

} // namespace

QList<int> CronSchedule::Set::values() const
{
    QList<int> out;
    for (std::uint64_t bits = m_bits; bits != 0; bits &= bits - 1)
        out.append(std::countr_zero(bits));
    return out;
}

QString CronSchedule::ParseError::description() const
{
    switch (kind) {
    case Case::fieldCount:
        return u"A schedule needs 5 fields (minute hour day month weekday), not "_s + QString::number(count) + u'.';
    case Case::badToken:
        return u"The "_s + field + u" field can't read \""_s + token + u"\".";
    case Case::outOfRange:
        return u'"' + token + u"\" is outside the "_s + field + u" field's range of "_s + QString::number(low) +
               u" to "_s + QString::number(high) + u'.';
    case Case::badStep:
        return u'"' + token + u"\" has a step that must be 1 or more."_s;
    case Case::neverOccurs: {
        static const std::array<QString, 12> names{u"January"_s, u"February"_s, u"March"_s,     u"April"_s,
                                                   u"May"_s,     u"June"_s,     u"July"_s,      u"August"_s,
                                                   u"September"_s, u"October"_s, u"November"_s, u"December"_s};
        QStringList monthNames;
        for (const int month : months)
            monthNames.append(names[std::size_t(std::clamp(month, 1, 12) - 1)]);
        QStringList dayNumbers;
        for (const int day : days)
            dayNumbers.append(QString::number(day));
        const auto joined = [](QStringList words, const QString &last) {
            const QString tail = words.size() > 1 ? words.takeLast() : QString();
            return tail.isEmpty() ? words.join(u", ") : words.join(u", ") + u' ' + last + u' ' + tail;
        };
        return u"This schedule never runs: "_s + joined(monthNames, u"and"_s) +
               (months.size() > 1 ? u" have no day "_s : u" has no day "_s) + joined(dayNumbers, u"or"_s) + u'.';
    }
    }
    return {};
}

Result<CronSchedule, CronSchedule::ParseError> CronSchedule::parse(const QString &text)
{
    const QList<QStringView> fields = splitFields(text);
    if (fields.size() != 5)
        return ParseError{ParseError::Case::fieldCount, int(fields.size()), {}, {}, 0, 0};

    static const std::array<FieldSpec, 5> specs{{
        {u"minute"_s, 0, 59},
        {u"hour"_s, 0, 23},
        {u"day"_s, 1, 31},
        {u"month"_s, 1, 12},
        {u"weekday"_s, 0, 7},
    }};
    CronSchedule schedule;
    std::array<Set *, 5> targets{&schedule.minutes, &schedule.hours, &schedule.daysOfMonth, &schedule.months,
                                 &schedule.daysOfWeek};
    for (std::size_t i = 0; i < specs.size(); ++i) {
        auto set = parseField(fields[qsizetype(i)].toString(), specs[i]);
        if (!set)
            return set.error();
        *targets[i] = *set;
    }
    if (schedule.daysOfWeek.contains(7)) {
        schedule.daysOfWeek.remove(7);
        schedule.daysOfWeek.insert(0);
    }
    schedule.dayOfMonthRestricted = !fields[2].startsWith(u'*');
    schedule.dayOfWeekRestricted = !fields[4].startsWith(u'*');
    schedule.fixedTime = schedule.hours.bits() != (std::uint64_t{1} << 24) - 1;
    // With the weekday restricted too, the weekdays alone still fire. Otherwise a day that no
    // named month has would give a task that is saved and never runs.
    if (schedule.dayOfMonthRestricted && !schedule.dayOfWeekRestricted) {
        const QList<int> days = schedule.daysOfMonth.values();
        const QList<int> months = schedule.months.values();
        const bool occurs = std::any_of(months.cbegin(), months.cend(), [&](int month) {
            return days.first() <= daysInMonth(2000, month); // a leap year: 29 February occurs
        });
        if (!occurs) {
            ParseError error{ParseError::Case::neverOccurs, 0, u"day"_s, fields[2].toString(), 0, 0};
            error.days = days;
            error.months = months;
            return error;
        }
    }
    return schedule;
}

std::optional<QDateTime> CronSchedule::next(const QDateTime &after, const QTimeZone &zone) const
{
    if (!after.isValid() || !zone.isValid())
        return std::nullopt;

    // The start is the next whole minute of the wall clock, taken on instants: converting the
    // truncated wall time back would land an hour early inside a repeated hour.
    const qint64 afterMs = after.toMSecsSinceEpoch();
    const qint64 afterWallMs = afterMs + qint64(offsetAt(zone, afterMs)) * 1000;
    const qint64 startMs = afterMs - floorMod(afterWallMs, msPerMinute) + msPerMinute;
    qint64 startWallMs = startMs + qint64(offsetAt(zone, startMs)) * 1000;
    // Where the clocks jump forward at the start, the skipped wall minutes are still to come:
    // they run at the jump itself.
    const qint64 nextWallMs = afterWallMs - floorMod(afterWallMs, msPerMinute) + msPerMinute;
    startWallMs = std::min(startWallMs, nextWallMs);

    qint64 julianDay = floorDiv(startWallMs, msPerDay) + unixEpochJulianDay;
    const int startMinuteOfDay = int(floorMod(startWallMs, msPerDay) / msPerMinute);
    const QDate startDate = QDate::fromJulianDay(julianDay);
    // Five calendar years on from the given date; from 29 February that is 28 February.
    const QDate limit = QDate::fromJulianDay(floorDiv(afterWallMs, msPerDay) + unixEpochJulianDay).addYears(5);
    if (!startDate.isValid() || !limit.isValid())
        return std::nullopt;
    const qint64 limitDay = limit.toJulianDay();

    int year = 0;
    int month = 0;
    int day = 0;
    startDate.getDate(&year, &month, &day);
    int weekday = startDate.dayOfWeek() % 7;

    const std::uint64_t hourBits = hours.bits();
    const std::uint64_t minuteBits = minutes.bits();
    for (int walked = 0; walked < maxSearchDays && julianDay <= limitDay; ++walked) {
        bool dayMatches = months.contains(month);
        if (dayMatches && dayOfMonthRestricted && dayOfWeekRestricted)
            dayMatches = daysOfMonth.contains(day) || daysOfWeek.contains(weekday);
        else if (dayMatches && dayOfMonthRestricted)
            dayMatches = daysOfMonth.contains(day);
        else if (dayMatches && dayOfWeekRestricted)
            dayMatches = daysOfWeek.contains(weekday);

        if (dayMatches) {
            // On the first day only the minutes from the start's wall time on count.
            const int firstHour = walked == 0 ? startMinuteOfDay / 60 : 0;
            const int firstMinute = walked == 0 ? startMinuteOfDay % 60 : 0;
            for (std::uint64_t hs = hourBits >> firstHour << firstHour; hs != 0; hs &= hs - 1) {
                const int hour = std::countr_zero(hs);
                const int from = hour == firstHour ? firstMinute : 0;
                for (std::uint64_t ms = minuteBits >> from << from; ms != 0; ms &= ms - 1) {
                    const int minute = std::countr_zero(ms);
                    if (auto instant = instantOf(julianDay, hour * 60 + minute, zone, startMs, fixedTime))
                        return QDateTime::fromMSecsSinceEpoch(*instant, zone);
                }
            }
        }

        ++julianDay;
        weekday = (weekday + 1) % 7;
        if (++day > daysInMonth(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    return std::nullopt;
}

QList<QDateTime> CronSchedule::upcoming(int count, const QDateTime &after, const QTimeZone &zone) const
{
    QList<QDateTime> times;
    QDateTime from = after;
    while (times.size() < count) {
        const auto found = next(from, zone);
        if (!found)
            break;
        times.append(*found);
        from = *found;
    }
    return times;
}

} // namespace kestrel
