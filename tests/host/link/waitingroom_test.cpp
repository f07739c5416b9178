#include "host/link/waitingroom.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::optional<std::chrono::microseconds> loopback = 20us; // a pace of 30 ms
constexpr std::optional<std::chrono::microseconds> unmeasured = std::nullopt;

// One step of a crowd: a link arrives (named by the next letter, refused ones too) or leaves.
struct Step {
    const char *address; // nullptr: `leaves` goes
    int atMs = 0;
    std::optional<std::chrono::microseconds> roundTrip = loopback;
    // What becomes of an arrival: "in", "in, evicts x" or "refused".
    const char *expect = "in";
    char leaves = 0;
};

struct Shape {
    const char *name;
    int size;
    int reserved;
    std::vector<Step> steps;
    const char *waiting; // the links left waiting at the end
};

TEST(WaitingRoom, WhoGivesWayToANewcomerAndInWhichOrder)
{
    const char *own = "127.0.0.1";
    const Shape shapes[] = {
        {"a crowd from the phone's own address: refused only while every link keeps its pace, and its oldest go first",
         3, 1,
         {{own, 0}, {own, 0}, {own, 0},
          {own, 5, loopback, "refused"},
          {own, 40, loopback, "in, evicts a"},
          {own, 41, loopback, "in, evicts b"},
          {own, 42, loopback, "in, evicts c"},
          // The phone's link came last, so every crowd link left before it goes.
          {own, 75, loopback, "in, evicts e"}},
         "fgh"},
        {"one link per address: an address below its reserve takes the place of the earliest due", 4, 2,
         {{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.0.0.3", 0}, {"10.0.0.4", 0},
          {own, 1, loopback, "in, evicts a"},
          {own, 2, loopback, "in, evicts b"},
          // At its reserve and the address holding the most, with every link keeping its pace.
          {own, 3, loopback, "refused"},
          // Once past its pace, a link of the address holding the most gives way first, be it of
          // the newcomer's own address.
          {own, 31, loopback, "in, evicts e"}},
         "cdfh"},
        {"every address within its reserve: the longest waiting gives way, not a phone's requests at once nor "
         "the link with the shortest pace",
         5, 6,
         {{"10.0.0.1", 0, 100ms}, // due at 330 ms
          {own, 5}, {own, 5}, {own, 5}, {own, 5}, // due at 35 ms
          {"10.0.0.2", 6, loopback, "in, evicts a"}},
         "bcdef"},
        {"pressure first: the address holding the most gives way, then any link past its pace", 4, 1,
         {{"10.0.0.1", 0}, {"10.0.0.1", 0}, {"10.0.0.1", 0}, {"10.0.0.2", 0},
          {"10.0.0.3", 100, loopback, "in, evicts a"},
          {"10.0.0.3", 101, loopback, "in, evicts b"},
          // The address holding the most now is the newcomer's, and its links keep their pace;
          // c, of another, is past its own.
          {"10.0.0.3", 102, loopback, "in, evicts c"}},
         "defg"},
        {"pace from the round trip: a slow path is given longer", 2, 0,
         {{"10.0.0.1", 0, 100ms}, // due at 330 ms
          {"10.0.0.1", 200},      // due at 230 ms
          {"10.0.0.2", 250, loopback, "in, evicts b"},
          // a has waited longest, yet keeps to its pace.
          {"10.0.0.2", 260, loopback, "refused"},
          {"10.0.0.3", 331, loopback, "in, evicts c"},
          {"10.0.0.4", 332, loopback, "in, evicts a"}},
         "ef"},
        {"a link whose round trip is not known yet has a second", 2, 0,
         {{"10.0.0.1", 0, unmeasured}, {"10.0.0.2", 0},
          {"10.0.0.3", 500, loopback, "in, evicts b"},
          {"10.0.0.4", 520, loopback, "refused"},
          {"10.0.0.4", 1000, loopback, "in, evicts c"},
          {"10.0.0.5", 1001, loopback, "in, evicts a"}},
         "ef"},
        {"an address two places behind the one holding the most takes one of its places", 4, 0,
         {{"10.0.0.1", 0}, {"10.0.0.1", 0}, {"10.0.0.1", 0}, {"10.0.0.2", 0},
          {"10.0.0.2", 1, loopback, "in, evicts a"},
          // Level now: replacing each other's links would only cost handshakes.
          {"10.0.0.2", 2, loopback, "refused"}},
         "bcde"},
        {"a link that leaves (authenticated or refused) frees its place at once", 2, 0,
         {{own, 0}, {own, 0},
          {own, 1, loopback, "refused"},
          {nullptr, 1, loopback, "", 'a'},
          {own, 2, loopback, "in"}},
         "bd"},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        WaitingRoom room(shape.size, shape.reserved);
        char next = 'a';
        for (const Step &step : shape.steps) {
            const WaitingRoom::Clock now{step.atMs};
            if (!step.address) {
                EXPECT_TRUE(room.leave(WaitingRoom::Id(step.leaves)));
                continue;
            }
            const char name = next++;
            SCOPED_TRACE(std::string("link ") + name);
            const WaitingRoom::Verdict verdict = room.judge(QString::fromLatin1(step.address), now);
            std::string outcome = verdict.admitted ? "in" : "refused";
            if (verdict.evicts) {
                outcome += ", evicts ";
                outcome += char(*verdict.evicts);
                room.leave(*verdict.evicts);
            }
            EXPECT_EQ(outcome, step.expect);
            if (verdict.admitted)
                room.enter(WaitingRoom::Id(name), QString::fromLatin1(step.address), now,
                           WaitingRoom::honestPace(step.roundTrip));
        }
        std::string waiting;
        for (char c = 'a'; c < next; ++c) {
            if (room.contains(WaitingRoom::Id(c)))
                waiting += c;
        }
        EXPECT_EQ(waiting, shape.waiting);
        EXPECT_LE(room.count(), shape.size);
    }
}

TEST(WaitingRoom, ALinkWithBytesUnreadIsRenewedOnceAndThenGivesWayLikeAnyOther)
{
    // Four links at the head of the queue whose bytes wait unread for good: alive once, but a
    // second pace unread holds a place without answering.
    WaitingRoom room(4, 0);
    for (WaitingRoom::Id id = 1; id <= 4; ++id)
        room.enter(id, QStringLiteral("10.0.0.%1").arg(id), 0ms, 30ms);
    const auto unread = [](WaitingRoom::Id) { return true; };
    const auto quiet = [](WaitingRoom::Id) { return false; };

    const WaitingRoom::Verdict first = room.makePlace(QStringLiteral("10.0.0.9"), 40ms, unread);
    EXPECT_FALSE(first.admitted) << "all four renewed, a few looked at per newcomer";
    for (WaitingRoom::Id id = 1; id <= 4; ++id)
        EXPECT_EQ(room.dueAt(id), 70ms);

    const WaitingRoom::Verdict second = room.makePlace(QStringLiteral("10.0.0.9"), 71ms, unread);
    EXPECT_TRUE(second.admitted);
    EXPECT_EQ(second.evicts, WaitingRoom::Id(1)) << "renewed once already: it gives way";

    // A link that is not answering gives way at once; one waiting there is renewed once only.
    room.leave(1);
    room.enter(5, QStringLiteral("10.0.0.9"), 71ms, 30ms);
    EXPECT_EQ(room.makePlace(QStringLiteral("10.0.0.8"), 72ms, quiet).evicts, WaitingRoom::Id(2));
    EXPECT_TRUE(room.renew(5, 72ms));
    EXPECT_FALSE(room.renew(5, 90ms));
    EXPECT_EQ(room.dueAt(5), 102ms);
    EXPECT_FALSE(room.renew(42, 90ms)) << "not waiting";
}

TEST(WaitingRoom, CountsEachAddresssPlacesThroughEntriesAndDepartures)
{
    WaitingRoom room(8, 2);
    room.enter(1, QStringLiteral("10.0.0.1"), 0ms, 30ms);
    room.enter(2, QStringLiteral("10.0.0.1"), 0ms, 30ms);
    room.enter(3, QStringLiteral("10.0.0.2"), 0ms, 30ms);
    EXPECT_EQ(room.heldBy(QStringLiteral("10.0.0.1")), 2);
    EXPECT_FALSE(room.leave(4));
    EXPECT_TRUE(room.leave(1));
    EXPECT_FALSE(room.leave(1));
    EXPECT_EQ(room.heldBy(QStringLiteral("10.0.0.1")), 1);
    // Entering again moves the link, it does not count it twice.
    room.enter(2, QStringLiteral("10.0.0.2"), 5ms, 30ms);
    EXPECT_EQ(room.heldBy(QStringLiteral("10.0.0.1")), 0);
    EXPECT_EQ(room.heldBy(QStringLiteral("10.0.0.2")), 2);
    EXPECT_EQ(room.count(), 2);
    EXPECT_EQ(room.dueAt(2), 35ms);
}

TEST(WaitingRoom, IsSizedFromTheDescriptorLimitWithinBounds)
{
    EXPECT_EQ(WaitingRoom::sizeFor(1024, 128), 672);
    EXPECT_EQ(WaitingRoom::sizeFor(20000, 2500), 13125);
    EXPECT_EQ(WaitingRoom::sizeFor(qint64(1) << 20, qint64(1) << 17), WaitingRoom::maxSize);
    EXPECT_EQ(WaitingRoom::sizeFor(64, 128), 16);
    EXPECT_EQ(WaitingRoom::honestPace(100ms), 330ms);
    EXPECT_EQ(WaitingRoom::honestPace(std::nullopt), WaitingRoom::unknownPace);
    EXPECT_EQ(WaitingRoom::honestPace(10s), 4 * WaitingRoom::unknownPace);
}

} // namespace
} // namespace kestrel::test
