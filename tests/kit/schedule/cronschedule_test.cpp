#include "kit/schedule/cronschedule.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::Literals::StringLiterals;

QDateTime instant(const char *iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate); }

QTimeZone zone(const char *id) { return QTimeZone(QByteArray(id)); }

CronSchedule parsed(const char *text)
{
    auto schedule = CronSchedule::parse(QString::fromUtf8(text));
    EXPECT_TRUE(schedule.ok()) << text << ": " << (schedule.ok() ? "" : schedule.error().description().toStdString());
    return schedule.ok() ? *schedule : CronSchedule{};
}

std::string text(const std::optional<QDateTime> &time)
{
    return time ? time->toUTC().toString(Qt::ISODate).toStdString() : "none";
}

TEST(CronSchedule, FieldsReadIntoSets)
{
    const struct {
        const char *text;
        CronSchedule::Set CronSchedule::*field;
        QList<int> values;
    } cases[] = {
        {"*/15 * * * *", &CronSchedule::minutes, {0, 15, 30, 45}},
        {"5/15 * * * *", &CronSchedule::minutes, {5, 20, 35, 50}},
        {"10-20/5 * * * *", &CronSchedule::minutes, {10, 15, 20}},
        {"1,3,5 * * * *", &CronSchedule::minutes, {1, 3, 5}},
        {"1,1,1 * * * *", &CronSchedule::minutes, {1}},
        {"+5 * * * *", &CronSchedule::minutes, {5}},
        {"05 * * * *", &CronSchedule::minutes, {5}},
        {"59/59 * * * *", &CronSchedule::minutes, {59}},
        {"0 */6 * * *", &CronSchedule::hours, {0, 6, 12, 18}},
        {"0 0 1-31/10 * *", &CronSchedule::daysOfMonth, {1, 11, 21, 31}},
        {"0 0 * 2-12/5 *", &CronSchedule::months, {2, 7, 12}},
        {"0 0 * * 5-7", &CronSchedule::daysOfWeek, {0, 5, 6}},
        {"0 0 * * 0,7", &CronSchedule::daysOfWeek, {0}},
        {"0 0 * * *", &CronSchedule::daysOfWeek, {0, 1, 2, 3, 4, 5, 6}},
        {"0\t9\n*  * *", &CronSchedule::hours, {9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ((parsed(c.text).*c.field).values(), c.values);
    }
}

TEST(CronSchedule, DayFieldsAreRestrictedByTheirFirstCharacterOnly)
{
    const struct {
        const char *text;
        bool dayRestricted;
        bool weekdayRestricted;
    } cases[] = {
        {"0 9 * * *", false, false},
        {"0 9 */2 * */3", false, false},
        {"0 9 1-31 * 0-6", true, true},
        {"0 9 1 * *", true, false},
        {"0 9 * * 1", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const CronSchedule schedule = parsed(c.text);
        EXPECT_EQ(schedule.dayOfMonthRestricted, c.dayRestricted);
        EXPECT_EQ(schedule.dayOfWeekRestricted, c.weekdayRestricted);
    }
    EXPECT_EQ(parsed("0 9 * * 7"), parsed("0 9 * * 0"));
    EXPECT_EQ(parsed("1,1 9 * * *"), parsed("1 9 * * *"));
    // Same sets, but a different say in how the day fields combine.
    EXPECT_NE(parsed("0 9 1-31 * *"), parsed("0 9 * * *"));
}

TEST(CronSchedule, RefusedTextsSayWhy)
{
    const struct {
        const char *text;
        const char *description;
    } cases[] = {
        {"0 9 * *", "A schedule needs 5 fields (minute hour day month weekday), not 4."},
        {"", "A schedule needs 5 fields (minute hour day month weekday), not 0."},
        {"   \t ", "A schedule needs 5 fields (minute hour day month weekday), not 0."},
        {"0 9 * * * *", "A schedule needs 5 fields (minute hour day month weekday), not 6."},
        {"60 * * * *", "\"60\" is outside the minute field's range of 0 to 59."},
        {"5-70 * * * *", "\"5-70\" is outside the minute field's range of 0 to 59."},
        {"70/5 * * * *", "\"70\" is outside the minute field's range of 0 to 59."},
        {"* 24 * * *", "\"24\" is outside the hour field's range of 0 to 23."},
        {"* * 0 * *", "\"0\" is outside the day field's range of 1 to 31."},
        {"* * * 13 *", "\"13\" is outside the month field's range of 1 to 12."},
        {"* * * * 8", "\"8\" is outside the weekday field's range of 0 to 7."},
        {"*/0 * * * *", "\"*/0\" has a step that must be 1 or more."},
        {"*/ * * * *", "\"*/\" has a step that must be 1 or more."},
        {"*/-1 * * * *", "\"*/-1\" has a step that must be 1 or more."},
        {"*/99999999999999999999 * * * *", "\"*/99999999999999999999\" has a step that must be 1 or more."},
        // A step past the field's bound reaches nothing new; refused before any arithmetic.
        {"59/9223372036854775807 * * * *", "\"9223372036854775807\" is outside the minute field's range of 0 to 59."},
        {"*/60 * * * *", "\"60\" is outside the minute field's range of 0 to 59."},
        {"30-10 * * * *", "The minute field can't read \"30-10\"."},
        {"1-2-3 * * * *", "The minute field can't read \"1-2-3\"."},
        {"1/2/3 * * * *", "The minute field can't read \"1/2/3\"."},
        {"1,,2 * * * *", "The minute field can't read \"\"."},
        {"1, * * * *", "The minute field can't read \"\"."},
        {"-5 * * * *", "The minute field can't read \"-5\"."},
        {"1- * * * *", "The minute field can't read \"1-\"."},
        {"* * * * MON", "The weekday field can't read \"MON\"."},
        {"* * ? * *", "The day field can't read \"?\"."},
        {"* * L * *", "The day field can't read \"L\"."},
        {"@daily * * * *", "The minute field can't read \"@daily\"."},
        {"++5 * * * *", "The minute field can't read \"++5\"."},
        // Both bounds are read before either is judged.
        {"99-x * * * *", "The minute field can't read \"99-x\"."},
        // The first problem in field order wins.
        {"x 99 * * *", "The minute field can't read \"x\"."},
        {"1 99 0 * *", "\"99\" is outside the hour field's range of 0 to 23."},
        // Dates that never come would be saved and never run.
        {"0 0 31 2 *", "This schedule never runs: February has no day 31."},
        {"0 0 30 2 *", "This schedule never runs: February has no day 30."},
        {"0 0 30,31 2 *", "This schedule never runs: February has no day 30 or 31."},
        {"0 0 31 4 *", "This schedule never runs: April has no day 31."},
        {"0 0 31 4,6,9,11 *", "This schedule never runs: April, June, September and November have no day 31."},
        {"0 0 31 4-6/2 *", "This schedule never runs: April and June have no day 31."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = CronSchedule::parse(QString::fromUtf8(c.text));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().description(), QString::fromUtf8(c.description));
    }
}

TEST(CronSchedule, ErrorsCarryTheirParts)
{
    const auto error = CronSchedule::parse(QStringLiteral("5-70 * * * *")).error();
    EXPECT_EQ(error, (CronSchedule::ParseError{CronSchedule::ParseError::Case::outOfRange, 0, QStringLiteral("minute"),
                                               QStringLiteral("5-70"), 0, 59}));
    EXPECT_EQ(CronSchedule::parse(QStringLiteral("0 9 * *")).error().count, 4);

    // Of the day and month fields one date is enough, and a restricted weekday fires by itself.
    for (const char *text : {"0 0 29 2 *", "0 0 30,31 1-2 *", "0 0 31 2 1", "0 0 30 */2 *", "0 0 31 * *"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(CronSchedule::parse(QString::fromUtf8(text)).ok());
    }
}

struct NextCase {
    const char *zone;
    const char *cron;
    const char *after;
    const char *expected; // UTC, or nullptr for no fire time
};

void expectNext(const NextCase &c)
{
    SCOPED_TRACE(std::string(c.zone) + " \"" + c.cron + "\" after " + c.after);
    const auto found = parsed(c.cron).next(instant(c.after), zone(c.zone));
    const std::optional<QDateTime> expected = c.expected ? std::optional(instant(c.expected)) : std::nullopt;
    EXPECT_EQ(text(found), text(expected));
}

TEST(CronSchedule, NextFindsTheFollowingWholeMinute)
{
    const NextCase cases[] = {
        // Friday 17:00 to Monday; the search starts at the next whole minute.
        {"UTC", "0 9 * * 1-5", "2025-06-13T17:00:00Z", "2025-06-16T09:00:00Z"},
        {"UTC", "0 9 * * 1-5", "2025-06-16T08:59:30Z", "2025-06-16T09:00:00Z"},
        {"UTC", "0 9 * * 1-5", "2025-06-16T09:00:00Z", "2025-06-17T09:00:00Z"},
        {"UTC", "* * * * *", "2025-06-16T10:15:59Z", "2025-06-16T10:16:00Z"},
        {"UTC", "* * * * *", "2025-06-16T10:15:00.500Z", "2025-06-16T10:16:00Z"},
        {"UTC", "* * * * *", "2025-12-31T23:59:00Z", "2026-01-01T00:00:00Z"},
        {"Europe/Berlin", "0 9 * * 1-5", "2025-06-13T15:00:00Z", "2025-06-16T07:00:00Z"},
        {"Asia/Kolkata", "0 0 * * *", "2025-01-01T00:00:00Z", "2025-01-01T18:30:00Z"},
        {"Asia/Kolkata", "15 * * * *", "2025-01-01T00:40:00Z", "2025-01-01T00:45:00Z"},
        {"Pacific/Chatham", "0 12 * * *", "2025-07-01T00:00:00Z", "2025-07-01T23:15:00Z"},
        // Both day fields restricted: either one is enough.
        {"UTC", "0 9 1 * 1", "2025-10-29T12:00:00Z", "2025-11-01T09:00:00Z"},
        {"UTC", "0 9 1 * 1", "2025-11-01T09:00:00Z", "2025-11-03T09:00:00Z"},
        // A starred day field with a step is not a restriction; a full range is.
        {"UTC", "0 9 */2 * *", "2025-06-16T10:00:00Z", "2025-06-17T09:00:00Z"},
        {"UTC", "0 9 1-31/2 * *", "2025-06-16T10:00:00Z", "2025-06-17T09:00:00Z"},
        {"UTC", "0 9 1-31/2 * *", "2025-06-17T10:00:00Z", "2025-06-19T09:00:00Z"},
        {"UTC", "0 9 */2 * 1", "2025-06-17T10:00:00Z", "2025-06-23T09:00:00Z"},
        {"UTC", "0 9 1-31 * 1", "2025-06-17T10:00:00Z", "2025-06-18T09:00:00Z"},
    };
    for (const auto &c : cases)
        expectNext(c);
}

TEST(CronSchedule, NextAcrossMonthEndsAndLeapYears)
{
    const NextCase cases[] = {
        {"UTC", "0 0 31 * *", "2025-04-15T00:00:00Z", "2025-05-31T00:00:00Z"},
        {"UTC", "0 0 31 * *", "2025-05-31T00:00:00Z", "2025-07-31T00:00:00Z"},
        {"UTC", "30 12 30 * *", "2025-01-30T13:00:00Z", "2025-03-30T12:30:00Z"},
        {"UTC", "0 0 1 * *", "2025-01-31T23:59:59Z", "2025-02-01T00:00:00Z"},
        {"UTC", "0 0 29 2 *", "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
        // From 29 February itself: five years on is 28 February, a valid limit.
        {"UTC", "0 0 29 2 *", "2024-02-29T12:00:00Z", "2028-02-29T00:00:00Z"},
        {"UTC", "0 0 28 2 *", "2024-02-29T12:00:00Z", "2025-02-28T00:00:00Z"},
        // 2100 is no leap year, and 2104 lies past the five years.
        {"UTC", "0 0 29 2 *", "2097-01-01T00:00:00Z", nullptr},
        {"UTC", "0 0 29 2 *", "2099-06-01T00:00:00Z", "2104-02-29T00:00:00Z"},
        // Friday the 13th: both day fields restricted fire on either, so this is every Friday.
        {"UTC", "0 0 13 * 5", "2025-06-01T00:00:00Z", "2025-06-06T00:00:00Z"},
    };
    for (const auto &c : cases)
        expectNext(c);
}

TEST(CronSchedule, NextAcrossDaylightSavingChanges)
{
    const NextCase cases[] = {
        // New York falls back at 06:00Z on 2 November 2025: 01:00-02:00 comes twice.
        {"America/New_York", "30 * * * *", "2025-11-02T05:10:00Z", "2025-11-02T05:30:00Z"},
        {"America/New_York", "30 * * * *", "2025-11-02T06:10:00Z", "2025-11-02T06:30:00Z"},
        {"America/New_York", "30 * * * *", "2025-11-02T06:30:00Z", "2025-11-02T07:30:00Z"},
        // The repeated 01:30 is one candidate: a daily run does not come back an hour later.
        {"America/New_York", "30 1 * * *", "2025-11-02T05:30:00Z", "2025-11-03T06:30:00Z"},
        {"America/New_York", "30 1 * * *", "2025-11-01T12:00:00Z", "2025-11-02T05:30:00Z"},
        // Spring forward on 9 March 2025 skips 02:00-03:00: a task at 02:30 runs when the clocks
        // jump, at 03:00, and not again that day; an hourly one just has no 02:30 that day.
        {"America/New_York", "30 2 * * *", "2025-03-09T01:00:00Z", "2025-03-09T07:00:00Z"},
        {"America/New_York", "30 2 * * *", "2025-03-09T07:00:00Z", "2025-03-10T06:30:00Z"},
        {"America/New_York", "30 * * * *", "2025-03-09T06:45:00Z", "2025-03-09T07:30:00Z"},
        {"America/New_York", "0 3 * * *", "2025-03-09T01:00:00Z", "2025-03-09T07:00:00Z"},
        // Every skipped time stands for the same moment: one run, then the next time named.
        {"America/New_York", "0,30 2,3 * * *", "2025-03-09T06:50:00Z", "2025-03-09T07:00:00Z"},
        {"America/New_York", "0,30 2,3 * * *", "2025-03-09T07:00:00Z", "2025-03-09T07:30:00Z"},
        // Steps and ranges of minutes in named hours run once at the jump, as a fixed time does;
        // a schedule of every hour recurs anyway, and its skipped times are not made up.
        {"America/New_York", "*/20 2,3 * * *", "2025-03-09T06:50:00Z", "2025-03-09T07:00:00Z"},
        {"America/New_York", "*/20 2,3 * * *", "2025-03-09T07:00:00Z", "2025-03-09T07:20:00Z"},
        {"Europe/Berlin", "*/15 2 28 3 *", "2027-03-27T12:00:00Z", "2027-03-28T01:00:00Z"},
        {"Europe/Berlin", "*/15 2 28 3 *", "2027-03-28T01:00:00Z", "2028-03-28T00:00:00Z"},
        {"Europe/Berlin", "0 2 28 3 *", "2027-03-27T12:00:00Z", "2027-03-28T01:00:00Z"},
        {"Europe/Berlin", "10-40 2 * * *", "2027-03-28T00:30:00Z", "2027-03-28T01:00:00Z"},
        {"Europe/Berlin", "10-40 2 * * *", "2027-03-28T01:00:00Z", "2027-03-29T00:10:00Z"},
        {"Europe/Berlin", "0 */2 * * *", "2027-03-28T00:30:00Z", "2027-03-28T01:00:00Z"},
        {"Europe/Berlin", "*/15 * * * *", "2027-03-28T00:50:00Z", "2027-03-28T01:00:00Z"},
        {"Europe/Berlin", "*/15 * * * *", "2027-03-28T01:00:00Z", "2027-03-28T01:15:00Z"},
        // Berlin goes from 02:00 to 03:00 (01:00Z) on 30 March 2025 and 29 March 2026: daily
        // and yearly tasks alike, asked days ahead or in the last minute before the jump.
        {"Europe/Berlin", "30 2 * * *", "2025-03-29T18:00:00Z", "2025-03-30T01:00:00Z"},
        {"Europe/Berlin", "30 2 * * *", "2026-03-29T00:59:30Z", "2026-03-29T01:00:00Z"},
        {"Europe/Berlin", "30 2 * * *", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
        {"Europe/Berlin", "30 2 29 3 *", "2025-06-01T00:00:00Z", "2026-03-29T01:00:00Z"},
        {"Europe/Berlin", "30 2 29 3 *", "2026-03-29T00:59:00Z", "2026-03-29T01:00:00Z"},
        {"Europe/Berlin", "30 2 29 3 *", "2026-03-29T01:00:00Z", "2027-03-29T00:30:00Z"},
        {"Europe/Berlin", "30 2 * * *", "2025-10-25T12:00:00Z", "2025-10-26T00:30:00Z"},
        {"Europe/Berlin", "45 2 * * *", "2025-10-26T01:10:00Z", "2025-10-26T01:45:00Z"},
        // The southern hemisphere moves the other way round the year.
        {"Australia/Sydney", "30 2 * * *", "2025-10-04T00:00:00Z", "2025-10-04T16:00:00Z"},
        {"Australia/Sydney", "30 2 * * *", "2025-04-05T12:00:00Z", "2025-04-05T15:30:00Z"},
        // Half-hour daylight saving: 02:00-02:30 is skipped, and 02:15 runs at 02:30.
        {"Australia/Lord_Howe", "15 2 * * *", "2025-10-04T12:00:00Z", "2025-10-04T15:30:00Z"},
        {"Australia/Lord_Howe", "45 2 * * *", "2025-10-04T12:00:00Z", "2025-10-04T15:45:00Z"},
    };
    for (const auto &c : cases)
        expectNext(c);
}

TEST(CronSchedule, UpcomingListsSuccessiveTimes)
{
    const QTimeZone utc = zone("UTC");
    const auto times = parsed("0 9 1 * 1").upcoming(5, instant("2025-10-29T12:00:00Z"), utc);
    QStringList days;
    for (const QDateTime &time : times)
        days.append(time.toUTC().toString(Qt::ISODate));
    EXPECT_EQ(days, (QStringList{u"2025-11-01T09:00:00Z"_s, u"2025-11-03T09:00:00Z"_s, u"2025-11-10T09:00:00Z"_s,
                                 u"2025-11-17T09:00:00Z"_s, u"2025-11-24T09:00:00Z"_s}));
    EXPECT_TRUE(parsed("0 0 29 2 *").upcoming(3, instant("2097-03-01T00:00:00Z"), utc).isEmpty());
    // Each search has its own five years, counted from the time before it.
    const auto leapDays = parsed("0 0 29 2 *").upcoming(3, instant("2025-01-01T00:00:00Z"), utc);
    ASSERT_EQ(leapDays.size(), 3);
    EXPECT_EQ(leapDays[2], instant("2036-02-29T00:00:00Z"));
}

// Every fire time is strictly after the given instant, falls on a minute the schedule names on
// the zone's wall clock, and no earlier whole minute in between does.
TEST(CronSchedule, NextAgreesWithAMinuteByMinuteWalk)
{
    QRandomGenerator random(17);
    auto item = [&](int low, int high) -> QString {
        switch (random.bounded(4)) {
        case 0:
            return QStringLiteral("*");
        case 1:
            return QStringLiteral("*/") + QString::number(random.bounded(1, 4));
        case 2: {
            const int a = random.bounded(low, high + 1);
            return QString::number(a) + u'-' + QString::number(random.bounded(a, high + 1));
        }
        default:
            return QString::number(random.bounded(low, high + 1)) + u',' + QString::number(random.bounded(low, high + 1));
        }
    };
    const QList<QTimeZone> zones{zone("UTC"), zone("America/New_York"), zone("Europe/Berlin")};
    for (int i = 0; i < 150; ++i) {
        const QString cron = item(0, 59) + u' ' + item(0, 23) + u' ' + item(1, 31) + QStringLiteral(" * ") + item(0, 6);
        const auto schedule = CronSchedule::parse(cron);
        ASSERT_TRUE(schedule.ok()) << cron.toStdString();
        const QTimeZone &tz = zones[i % zones.size()];
        // Around the changes of 2025 and in between.
        const qint64 base = instant(i % 2 ? "2025-11-01T20:00:00Z" : "2025-03-08T20:00:00Z").toMSecsSinceEpoch();
        const QDateTime after = QDateTime::fromMSecsSinceEpoch(base + random.bounded(3 * 86'400) * 1000LL, Qt::UTC);
        SCOPED_TRACE(cron.toStdString() + " in " + tz.id().toStdString() + " after " + text(after));

        const auto found = schedule->next(after, tz);
        ASSERT_TRUE(found.has_value());
        ASSERT_GT(*found, after);
        const QDateTime wall = found->toTimeZone(tz);
        EXPECT_EQ(wall.time().second(), 0);
        if (!schedule->minutes.contains(wall.time().minute()) || !schedule->hours.contains(wall.time().hour())) {
            // Only the moment the clocks jump forward stands for a minute the jump skipped.
            const QDateTime before = found->addMSecs(-1).toTimeZone(tz);
            ASSERT_GT(before.secsTo(wall) - 0, 0);
            bool skipped = false;
            for (QDateTime w = QDateTime(before.date(), QTime(before.time().hour(), before.time().minute()), Qt::UTC)
                                   .addSecs(60);
                 w.time() != QDateTime(wall.date(), wall.time(), Qt::UTC).time(); w = w.addSecs(60))
                skipped = skipped || (schedule->minutes.contains(w.time().minute()) && schedule->hours.contains(w.time().hour()));
            EXPECT_TRUE(skipped) << "fires at " << text(found) << ", which the schedule does not name";
        }
        for (QDateTime t = QDateTime::fromMSecsSinceEpoch(after.toMSecsSinceEpoch() / 60'000 * 60'000 + 60'000, Qt::UTC);
             t < *found; t = t.addSecs(60)) {
            const QDateTime w = t.toTimeZone(tz);
            const int day = w.date().day();
            const int weekday = w.date().dayOfWeek() % 7;
            bool dayOk = true;
            if (schedule->dayOfMonthRestricted && schedule->dayOfWeekRestricted)
                dayOk = schedule->daysOfMonth.contains(day) || schedule->daysOfWeek.contains(weekday);
            else if (schedule->dayOfMonthRestricted)
                dayOk = schedule->daysOfMonth.contains(day);
            else if (schedule->dayOfWeekRestricted)
                dayOk = schedule->daysOfWeek.contains(weekday);
            const bool fires = dayOk && schedule->hours.contains(w.time().hour()) &&
                               schedule->minutes.contains(w.time().minute());
            // A repeated wall minute already passed once stays passed.
            const QDateTime hourBefore = t.addSecs(-3600).toTimeZone(tz);
            const bool repeated = hourBefore.date() == w.date() && hourBefore.time() == w.time();
            ASSERT_FALSE(fires && !repeated) << "missed " << text(t);
        }
    }
}

} // namespace
} // namespace kestrel
