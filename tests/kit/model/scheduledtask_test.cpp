/*
 * Checks how a scheduled task is read from JSON, written back and compared. The literals go
 * through the shared helpers, which compare output as JSON objects. A field absent from the input
 * has to stay absent in the output, and unequal to the same field set explicitly.
 */
#include "kit/model/scheduledtask.h"
#include "recordtest.h"

#include <QSet>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::decoded;
using test::encoded;
using test::objectOf;

TEST(ScheduledTask, OnlyIdIsRequired)
{
    const auto task = decoded<ScheduledTask>(R"({"id":"t1"})");
    EXPECT_EQ(task, ScheduledTask{.id = u"t1"_s});
    EXPECT_TRUE(task.isEnabled());
    EXPECT_EQ(encoded(task), objectOf(R"({"id":"t1"})"));
    test::expectUnreadable<ScheduledTask>(R"({"name":"nightly"})");
    // A date given as text makes the whole record unreadable; the field is not just left unset.
    test::expectUnreadable<ScheduledTask>(R"({"id":"t1","runAt":"2024-01-01"})");
    test::expectUnreadable<ScheduledTask>(R"({"id":"t1","enabled":"false"})");
}

TEST(ScheduledTask, RoundTripsEveryField)
{
    test::expectRoundTrip<ScheduledTask>(
        R"({"id":"t1","name":"Nightly","project":"/a","prompt":"Run the tests","providerID":"p","modelID":"m",)"
        R"("agent":"plan","cron":"0 3 * * *","enabled":true,"created":0,"lastRun":86400.5,"lastOutcome":"failed",)"
        R"("lastError":"boom","lastSessionID":"s","lastTurnID":"u","nextFire":172800})");
    // Negative and fractional dates survive the trip, and an explicit false is written out.
    test::expectRoundTrip<ScheduledTask>(R"({"id":"t2","runAt":-1.5,"enabled":false})");
}

TEST(ScheduledTask, DatesAreNumbersOnThe2001Epoch)
{
    // The epoch itself must encode as 0.0, not vanish as if the date were unset.
    const ScheduledTask task{.id = u"t"_s, .created = Date::fromDateTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC))};
    EXPECT_EQ(encoded(task).value(u"created"), QJsonValue(0.0));
}

TEST(ScheduledTask, PausedDiffersFromOn)
{
    const ScheduledTask on{.id = u"t"_s};
    ScheduledTask paused = on;
    paused.enabled = false;
    ScheduledTask explicitOn = on;
    explicitOn.enabled = true;
    EXPECT_FALSE(paused.isEnabled());
    EXPECT_TRUE(explicitOn.isEnabled());
    EXPECT_NE(on, paused);
    EXPECT_NE(on, explicitOn);
    // An absent flag and an explicit true both count as enabled yet stay distinct records, so
    // these four insertions, with one repeated, leave 3.
    EXPECT_EQ((QSet<ScheduledTask>{on, paused, explicitOn, on}).size(), 3);
}

} // namespace
} // namespace kestrel
