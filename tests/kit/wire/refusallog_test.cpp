#include "kit/wire/refusallog.h"

#include "support/logcapture.h"
#include "support/manualtimers.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel::Wire {
namespace {

TEST(RefusalLog, TheFirstOfAKindIsWrittenAtOnceAndTheRestOfItsWindowIsSummedUp)
{
    test::ManualTimers timers;
    test::LogCapture log;
    RefusalLog refusals(lcServer(), &timers);
    refusals.noteCritical(u"auth failed"_s, u"192.0.2.1"_s, u"for 'Eve'"_s);
    for (int i = 0; i < 99; ++i)
        refusals.noteCritical(u"auth failed"_s, u"192.0.2.%1"_s.arg(i % 3 + 1), u"for 'Mallory?'"_s);
    // Another kind opens a window of its own; an unknown address is named as such.
    refusals.note(u"silent past its deadline"_s, u""_s);
    EXPECT_EQ(log.messages(u"kestrel.server"_s),
              (QStringList{u"auth failed for 'Eve' from 192.0.2.1"_s, u"silent past its deadline from an unknown address"_s}));
    EXPECT_EQ(refusals.unlisted(), 99);
    log.clear();

    timers.advance(RefusalLog::window - std::chrono::milliseconds(1));
    EXPECT_TRUE(log.messages(u"kestrel.server"_s).isEmpty());
    timers.advance(std::chrono::milliseconds(1));
    // The summary keeps the kind's severity; a kind with nothing more to tell writes nothing.
    EXPECT_EQ(log.messages(u"kestrel.server"_s),
              QStringList{u"auth failed: 99 more in the last 10 s, from 3 addresses"_s});
    EXPECT_EQ(log.lines().constFirst().type, QtCriticalMsg);
    EXPECT_EQ(refusals.unlisted(), 0);

    // A kind that stopped is written at once the next time.
    log.clear();
    timers.advance(RefusalLog::window);
    refusals.note(u"silent past its deadline"_s, u"192.0.2.9"_s);
    EXPECT_EQ(log.messages(u"kestrel.server"_s), QStringList{u"silent past its deadline from 192.0.2.9"_s});
}

TEST(RefusalLog, AFloodWritesOneLinePerKindAndWindowWhateverItsSizeAndAddresses)
{
    const struct {
        const char *name;
        int perSecond; // refusals of each of two kinds, each from an address of its own
        int seconds;
        int lines;     // at most
    } cases[] = {
        {"a trickle", 1, 60, 2 * (1 + 6)},
        {"a flood", 2000, 60, 2 * (1 + 6)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::ManualTimers timers;
        test::LogCapture log;
        RefusalLog refusals(lcTools(), &timers);
        int address = 0;
        for (int s = 0; s < c.seconds; ++s) {
            for (int i = 0; i < c.perSecond; ++i) {
                refusals.note(u"silent"_s, u"10.%1.%2.%3"_s.arg(address >> 16).arg((address >> 8) & 255).arg(address & 255));
                refusals.note(u"evicted"_s, u"10.0.0.1"_s);
                ++address;
            }
            timers.advance(std::chrono::seconds(1));
        }
        const QStringList lines = log.messages(u"kestrel.tools"_s);
        EXPECT_LE(lines.size(), c.lines);
        EXPECT_GE(lines.size(), 2 * c.seconds / 10);
        // Every refusal is accounted for: the first of each window, or in a count.
        qint64 told = 0;
        for (const QString &line : lines) {
            const qsizetype colon = line.indexOf(u": "_s);
            told += colon < 0 ? 1 : line.mid(colon + 2).section(u' ', 0, 0).toLongLong();
        }
        EXPECT_EQ(told + refusals.unlisted(), 2LL * c.perSecond * c.seconds);
        if (c.perSecond * 10 > RefusalLog::maxAddresses) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString &l) {
                return l.startsWith(u"silent: "_s) && l.endsWith(u"from more than 4096 addresses"_s);
            }));
        }
    }
}

} // namespace
} // namespace kestrel::Wire
