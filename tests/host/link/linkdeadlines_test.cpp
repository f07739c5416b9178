#include "host/link/descriptorroom.h"
#include "host/link/linkdeadlines.h"
#include "kit/core/timers.h"

#include "support/manualtimers.h"

#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <vector>

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;

TEST(LinkDeadlines, ManyLinksShareOneWakeUpAndEachDeadlineComesInOrder)
{
    ManualTimers timers;
    LinkDeadlines deadlines(timers);
    std::vector<std::unique_ptr<QObject>> links;
    std::vector<int> fired;
    for (int i = 0; i < 10000; ++i) {
        links.push_back(std::make_unique<QObject>());
        deadlines.after(2s, links.back().get(), [&fired, i] { fired.push_back(i); });
        deadlines.after(10s, links.back().get(), [&fired, i] { fired.push_back(10000 + i); });
    }
    EXPECT_EQ(timers.pendingCount(), 1);
    // A link that went takes its deadlines with it.
    links[7].reset();
    // An earlier deadline than any armed brings its own wake-up forward.
    auto early = std::make_unique<QObject>();
    deadlines.after(1s, early.get(), [&fired] { fired.push_back(-1); });
    EXPECT_EQ(timers.pendingCount(), 2);

    timers.advance(1999ms);
    EXPECT_EQ(fired, std::vector<int>{-1});
    timers.advance(1ms);
    ASSERT_EQ(fired.size(), 1u + 9999u);
    EXPECT_EQ(fired[1], 0);
    EXPECT_EQ(fired[8], 8); // 7 went
    EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end()));
    EXPECT_EQ(timers.pendingCount(), 1);
    timers.advance(8s);
    EXPECT_EQ(fired.size(), 1u + 2u * 9999u);
    EXPECT_EQ(deadlines.pending(), 0);
    EXPECT_EQ(timers.pendingCount(), 0);
}

TEST(LinkDeadlines, ADeadlineSetWhileOthersFallDueRunsInTheSameWakeUpWhenDue)
{
    ManualTimers timers;
    LinkDeadlines deadlines(timers);
    QObject link;
    QStringList order;
    deadlines.after(1s, &link, [&] {
        order.append(QStringLiteral("first"));
        deadlines.after(0ms, &link, [&] { order.append(QStringLiteral("again at once")); });
        deadlines.after(5s, &link, [&] { order.append(QStringLiteral("later")); });
    });
    deadlines.after(1s, &link, [&] { order.append(QStringLiteral("second")); });
    timers.advance(1s);
    EXPECT_EQ(order, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("again at once")}));
    timers.advance(5s);
    EXPECT_EQ(order.constLast(), QStringLiteral("later"));
}

// A busy server accepts and closes links all the time, each leaving deadlines minutes away: the
// queue holds about what the links it still has need, and gives back its room.
TEST(LinkDeadlines, DeadlinesOfLinksThatWentDoNotPileUp)
{
    ManualTimers timers;
    LinkDeadlines deadlines(timers);
    std::vector<std::unique_ptr<QObject>> held;
    int heldFired = 0;
    for (int i = 0; i < 300; ++i) {
        held.push_back(std::make_unique<QObject>());
        deadlines.after(10min, held.back().get(), [&heldFired] { ++heldFired; });
    }
    int goneFired = 0;
    qsizetype mostPending = 0;
    for (int i = 0; i < 50000; ++i) {
        auto link = std::make_unique<QObject>();
        deadlines.after(3min, link.get(), [&goneFired] { ++goneFired; });
        deadlines.after(10s, link.get(), [&goneFired] { ++goneFired; });
        mostPending = std::max(mostPending, deadlines.pending());
        if (i == 100) {
            // A burst of links held at once grows the queue; once they went, it shrinks back.
            std::vector<std::unique_ptr<QObject>> burst;
            for (int j = 0; j < 20000; ++j) {
                burst.push_back(std::make_unique<QObject>());
                deadlines.after(3min, burst.back().get(), [&goneFired] { ++goneFired; });
            }
        }
    }
    EXPECT_LT(mostPending, 45000) << "the burst alone is 20,000";
    EXPECT_LT(deadlines.pending(), 1000);
    EXPECT_LT(deadlines.capacity(), 4000);
    timers.advance(10min);
    EXPECT_EQ(goneFired, 0);
    EXPECT_EQ(heldFired, 300);
    EXPECT_EQ(deadlines.pending(), 0);
}

TEST(LinkDeadlines, ThousandsDueAtOnceRunAShareEachTurnOfTheEventLoop)
{
    // A crowd that came at once meets its deadline at once: closing all of it in one turn held
    // the main thread for tens of milliseconds, and brought all of it back in one burst.
    LinkDeadlines deadlines(Timers::system());
    std::vector<std::unique_ptr<QObject>> links;
    int ran = 0;
    for (int i = 0; i < 1000; ++i) {
        links.push_back(std::make_unique<QObject>());
        deadlines.after(1ms, links.back().get(), [&ran] { ++ran; });
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran > 0; }, 5000));
    EXPECT_LT(ran, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran == 1000; }, 5000));
}

TEST(DescriptorRoom, LinksStopAtTheReserveBelowTheLimitAndResumeWhenOthersClose)
{
    const struct {
        qint64 limit;
        qint64 openAtStart;
        qint64 admitted; // before the reserve is reached
    } cases[] = {
        {1024, 880, 16},      // the reserve is 128
        {1024, 1000, 0},      // already inside the reserve
        {65536, 50000, 7344}, // an eighth: 8192
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        qint64 open = c.openAtStart;
        int measures = 0;
        DescriptorRoom room([&] {
            ++measures;
            return DescriptorRoom::Figures{c.limit, open};
        });
        // As a server sees it: each link's descriptor is open before it is judged, and closed
        // at once when refused.
        const auto offer = [&] {
            ++open;
            if (room.admitLink())
                return true;
            --open;
            return false;
        };
        qint64 admitted = 0;
        while (offer())
            ++admitted;
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(open, std::max(c.openAtStart, c.limit - DescriptorRoom::reserveFor(c.limit)));
        EXPECT_LT(measures, admitted / 16 + 4) << "counted afresh only now and then";
        // A crowd at the limit, each newcomer refused: the table is not walked for each.
        const int measuresAtLimit = measures;
        for (int i = 0; i < 64; ++i)
            EXPECT_FALSE(offer());
        EXPECT_LE(measures - measuresAtLimit, 64 / 16 + 1);
        if (admitted < 5)
            continue;
        for (int i = 0; i < 5; ++i) {
            --open;
            room.linkClosed();
        }
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(offer());
        EXPECT_FALSE(offer());
    }
}

// Descriptors other than links close (a burst of pipes or files ends) while no link comes or
// goes: the estimate alone would refuse every newcomer from then on.
TEST(DescriptorRoom, ARefusalOnAStaleCountIsCountedAgainSoon)
{
    const struct {
        const char *name;
        std::chrono::milliseconds pause; // between the newcomers
        int offersAtMost;                // before one is taken
    } cases[] = {
        {"a crowd at the door", 0ms, 17},
        {"a phone that tries again", 300ms, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 limit = 1024;
        qint64 open = 1000; // inside the reserve while the burst lasts
        DescriptorRoom room([&] { return DescriptorRoom::Figures{limit, open}; });
        ++open;
        EXPECT_FALSE(room.admitLink());
        --open;
        open -= 500; // the burst ended
        int offers = 0;
        bool taken = false;
        while (!taken && offers < c.offersAtMost + 8) {
            if (c.pause > 0ms)
                QTest::qWait(int(c.pause.count()));
            ++offers;
            ++open;
            taken = room.admitLink();
            if (!taken)
                --open;
        }
        EXPECT_TRUE(taken);
        EXPECT_LE(offers, c.offersAtMost);
    }
}

TEST(DescriptorRoom, TheSoftLimitIsRaisedToTheHardOne)
{
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max < 2) {
        GTEST_SKIP() << "no room to lower the soft limit";
    }
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max - 1, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const qint64 raised = raiseDescriptorLimit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(raised, before.rlim_max == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(before.rlim_max));
    EXPECT_EQ(DescriptorRoom::measure().limit, raised);
    EXPECT_GT(DescriptorRoom::measure().open, 2); // at least the standard three, less none
}

} // namespace
} // namespace kestrel::test
