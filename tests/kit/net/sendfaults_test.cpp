/*
 * Checks how repeated send failures are thinned out in the log. SendFaults gets an errno and a
 * destination for each refusal, and the tests read the resulting lines through LogCapture. A run
 * of identical refusals shares one counter, which starts over when either value changes.
 */
#include "kit/net/sendfaults.h"

#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

TEST(SendFaults, LogsTheFirstRefusalThenEveryHundredRepeats)
{
    test::LogCapture log;
    SendFaults faults;
    // The first call logs without a count, and the other 249 are repeats. Calls 101 and 201 log
    // the 100th and 200th repeat; the last 49 stay silent.
    for (int i = 0; i < 250; ++i)
        faults.note(EHOSTUNREACH, u"192.0.2.7:4500"_s);
    const QString reason = QString::fromLocal8Bit(std::strerror(EHOSTUNREACH));
    const QString errnoText = u" (errno "_s + QString::number(EHOSTUNREACH) + u")"_s;
    EXPECT_EQ(log.messages(u"kestrel.punch"_s),
              (QStringList{u"send refused to 192.0.2.7:4500: "_s + reason + errnoText,
                           u"send refused to 192.0.2.7:4500: "_s + reason + errnoText + u", 100 repeats"_s,
                           u"send refused to 192.0.2.7:4500: "_s + reason + errnoText + u", 200 repeats"_s}));
    ASSERT_FALSE(log.lines().isEmpty());
    EXPECT_EQ(log.lines().first().type, QtCriticalMsg);
}

TEST(SendFaults, AnotherErrnoOrDestinationIsLoggedAtOnceAndStartsAgain)
{
    test::LogCapture log;
    SendFaults faults;
    // The fifth step returns to a pair seen earlier and is logged again, so only an unbroken run
    // counts as repetition.
    const struct {
        int code;
        const char *destination;
        bool logged;
    } steps[] = {
        {ENETUNREACH, "10.0.0.1:1", true},  {ENETUNREACH, "10.0.0.1:1", false}, {EPERM, "10.0.0.1:1", true},
        {EPERM, "10.0.0.2:1", true},        {ENETUNREACH, "10.0.0.1:1", true},  {ENETUNREACH, "10.0.0.1:1", false},
    };
    qsizetype before = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.destination);
        faults.note(step.code, QString::fromLatin1(step.destination));
        // The message total is cumulative, so the difference from the previous step shows whether
        // this call logged.
        const qsizetype now = log.messages(u"kestrel.punch"_s).size();
        EXPECT_EQ(now - before, step.logged ? 1 : 0);
        before = now;
    }
    EXPECT_FALSE(log.contains(u"repeats"_s)) << "a new refusal starts its count from nothing";
}

} // namespace
} // namespace kestrel
