#include "kit/wire/refusallog.h"

#include "support/logcapture.h"
#include "support/manualtimers.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel::Wire {
namespace {

TEST(RefusalLog, CountsEachKindAndAddressApartAndNamesWhatItCannotTell)
{
    test::ManualTimers timers;
    test::LogCapture log;
    RefusalLog refusals(lcServer(), &timers);
    for (int i = 0; i < 99; ++i)
        refusals.noteCritical(u"auth failed"_s, u"192.0.2.1"_s, u"for 'Eve'"_s);
    refusals.noteCritical(u"auth failed"_s, u""_s, u"for 'Eve'"_s);
    refusals.noteCritical(u"auth failed"_s, u"192.0.2.1"_s, u"for 'Mallory?'"_s);
    // Another kind from the same address is told of at once.
    refusals.note(u"silent past its deadline"_s, u"192.0.2.1"_s);
    EXPECT_EQ(log.messages(u"kestrel.server"_s),
              (QStringList{u"auth failed for 'Eve' from 192.0.2.1"_s, u"auth failed for 'Eve' from an unknown address"_s,
                           u"auth failed for 'Mallory?' from 192.0.2.1, 100 so far"_s,
                           u"silent past its deadline from 192.0.2.1"_s}));
    const QList<test::LogCapture::Line> lines = log.lines();
    EXPECT_EQ(lines.first().type, QtCriticalMsg);
    EXPECT_EQ(lines.last().type, QtWarningMsg);
}

TEST(RefusalLog, AddressesBeyondTheTableShareOneCount)
{
    test::ManualTimers timers;
    test::LogCapture log;
    RefusalLog refusals(lcServer(), &timers);
    for (qsizetype i = 0; i < RefusalLog::maxAddresses; ++i)
        refusals.note(u"auth failed"_s, u"10.0.%1.%2"_s.arg(i / 256).arg(i % 256));
    log.clear();
    for (int i = 0; i < 250; ++i)
        refusals.note(u"auth failed"_s, u"2001:db8::%1"_s.arg(i, 0, 16));
    EXPECT_EQ(log.messages(u"kestrel.server"_s),
              (QStringList{u"auth failed from other addresses"_s, u"auth failed from other addresses, 100 so far"_s,
                           u"auth failed from other addresses, 200 so far"_s}));
    // An address already counted keeps its own count.
    refusals.note(u"auth failed"_s, u"10.0.0.0"_s);
    EXPECT_EQ(log.messages(u"kestrel.server"_s).size(), 3);
}

TEST(RefusalLog, AMinuteOfRefusalsEndsInOneSummaryWhenSomeWentUnlisted)
{
    const struct {
        const char *name;
        int silent;  // from each of three addresses
        int evicted; // from one address
        QStringList summary;
    } cases[] = {
        {"each one listed", 1, 0, {}},
        {"most of them counted only", 150, 3,
         {u"in the last minute, refused or closed: 453 (from 3 addresses; silent 450, evicted 3)"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::ManualTimers timers;
        test::LogCapture log;
        RefusalLog refusals(lcTools(), &timers);
        for (int i = 0; i < c.silent; ++i) {
            for (const QString &address : {u"127.0.0.2"_s, u"127.0.0.3"_s, u"127.0.0.4"_s})
                refusals.note(u"silent"_s, address);
        }
        for (int i = 0; i < c.evicted; ++i)
            refusals.note(u"evicted"_s, u"127.0.0.2"_s);
        const qsizetype listed = log.messages(u"kestrel.tools"_s).size();
        timers.advance(std::chrono::seconds(59));
        EXPECT_EQ(log.messages(u"kestrel.tools"_s).size(), listed);
        timers.advance(std::chrono::seconds(1));
        EXPECT_EQ(log.messages(u"kestrel.tools"_s).mid(listed), c.summary);
        EXPECT_EQ(refusals.thisMinute(), 0);

        // The next minute starts afresh: one more refusal, already counted from its address,
        // is summed up on its own.
        refusals.note(u"silent"_s, u"127.0.0.2"_s);
        timers.advance(RefusalLog::summaryEvery);
        EXPECT_EQ(log.messages(u"kestrel.tools"_s).constLast(),
                  u"in the last minute, refused or closed: 1 (from 1 addresses; silent 1)"_s);
        EXPECT_EQ(timers.pendingCount(), 0);
    }
}

} // namespace
} // namespace kestrel::Wire
