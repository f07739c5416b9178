/*
 * Checks how long a refusal is remembered: the wait grows with refusals in a row, is kept per
 * name, and runs on a manual clock.
 */
#include "kit/link/refusalmemory.h"

#include "support/manualtimers.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

TEST(RefusalMemory, EachRefusalInARowDoublesTheWaitUpToFiveMinutes)
{
    // From 2 s the wait doubles to 256 s at the eighth refusal; the ninth would be 512 s and is
    // held at 300 s, as is the fortieth.
    const struct {
        int refusals;
        std::chrono::milliseconds wait;
    } cases[] = {{1, 2s}, {2, 4s}, {3, 8s}, {8, 256s}, {9, 300s}, {40, 300s}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refusals);
        EXPECT_EQ(RefusalMemory::waitAfter(c.refusals), c.wait);
    }
}

TEST(RefusalMemory, RemembersPerMacUntilItsWaitEndsOrItAcceptsOrAllIsForgotten)
{
    test::ManualTimers timers;
    RefusalMemory memory(timers);
    Wire::Event no(Wire::EventKind::failed);
    no.text = u"No."_s;
    memory.refused(u"A"_s, no);
    EXPECT_EQ(memory.refusal(u"A"_s), no);
    EXPECT_FALSE(memory.refusal(u"B"_s));
    timers.advance(2s);
    EXPECT_FALSE(memory.refusal(u"A"_s));

    // The end of a wait does not reset the count, so this one lasts 4 s: still there at 3999 ms,
    // gone 1 ms later.
    memory.refused(u"A"_s, no); // the second in a row
    timers.advance(3999ms);
    EXPECT_TRUE(memory.refusal(u"A"_s));
    timers.advance(1ms);
    EXPECT_FALSE(memory.refusal(u"A"_s));

    memory.accepted(u"A"_s); // an accepting Mac starts afresh
    memory.refused(u"A"_s, no);
    // With the earlier two still counted, this would be the third refusal and last 8 s.
    timers.advance(2s);
    EXPECT_FALSE(memory.refusal(u"A"_s));

    memory.refused(u"B"_s, no);
    memory.clear();
    EXPECT_FALSE(memory.refusal(u"B"_s));
}

} // namespace
} // namespace kestrel
