// This side's sender towards a cumulative-ack reader (a 127-packet reorder buffer and
// acknowledgements that name no packet), on lossy, delayed, narrow or reordering links whose
// time moves by hand. How fast is the bench's business (bench/punch_cumulative_ack.cpp); here:
// every byte arrives, little arrives twice, and nothing is sent past what the peer can hold.
#include "kit/punch/punchtransport.h"
#include "support/punchtransfer.h"
#include "support/cumulativeackpeer.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <map>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::LinkFaults;

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(out.data()), size / 4);
    return out;
}

TEST(PunchTransportTowardsACumulativeAckReader, DeliversEverythingWithFewDuplicatesAndNothingPastItsBuffer)
{
    struct Case {
        const char *name;
        LinkFaults faults;
    };
    const Case cases[] = {
        {"100 ms each way, 4 % lost each way", {0.04, 0, 100ms, 0ms, 0, 0}},
        {"50 ms each way, 2 % lost", {0.02, 0, 50ms, 0ms, 0, 0}},
        {"lossy and narrow (600 KB/s, 400 queued)", {0.04, 0, 100ms, 0ms, 600'000, 400}},
        {"lossy, narrow and reordering by up to 8 ms", {0.04, 0, 100ms, 8ms, 600'000, 400}},
        {"lossy and reordering by up to 8 ms", {0.04, 0, 100ms, 8ms, 0, 0}},
        {"copies some datagrams", {0.02, 0.02, 30ms, 0ms, 0, 0}},
    };
    const QByteArray bytes = randomBytes(1024 * 1024, 33);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const test::PunchTransfer cumulative = test::transferToCumulativeAckReader(c.faults, bytes, 11);
        ASSERT_TRUE(cumulative.received == bytes) << cumulative.received.size() << " of " << bytes.size();
        // The link's own copies arrive twice whatever the sender does: only the sender's count.
        EXPECT_LT(double(cumulative.duplicates) / double(cumulative.dataPackets), 0.05 + c.faults.duplicate)
            << cumulative.duplicates << " of " << cumulative.dataPackets;
        EXPECT_EQ(cumulative.beyond, 0);
    }
}

// On a link that keeps order and delay, two packets lost well into the stream, the second one
// behind the first: each is sent again once, the second as soon as answers to packets after it
// arrive, not a round trip later when the acknowledgements reach it; nothing the reader holds is
// sent again.
TEST(PunchTransportTowardsACumulativeAckReader, APacketThatAnswersToLaterOnesPassedIsSentAgainAtOnce)
{
    constexpr quint32 firstLost = 300, secondLost = 330;
    const LinkFaults faults{0, 0, 100ms, 0ms, 0, 0};
    std::map<quint32, std::vector<std::chrono::milliseconds>> sentAt; // data packets by sequence number
    test::ManualTimers *clock = nullptr;
    const auto drop = [&](test::LossyLink &link, int fromSide, const QByteArray &datagram) {
        clock = &link.timers;
        const auto packet = PunchPacket::decode(datagram, test::punchKey);
        if (fromSide != 0 || !packet || packet->kind != PunchPacket::Kind::data)
            return false;
        auto &times = sentAt[packet->seq];
        times.push_back(clock->now());
        return times.size() == 1 && (packet->seq == firstLost || packet->seq == secondLost);
    };
    const QByteArray bytes = randomBytes(600 * 1100, 5);
    const test::PunchTransfer cumulative = test::transferToCumulativeAckReader(faults, bytes, 1, 15min, drop);
    ASSERT_TRUE(cumulative.received == bytes);
    EXPECT_EQ(cumulative.duplicates, 0);
    for (const auto &[seq, times] : sentAt) {
        SCOPED_TRACE(seq);
        EXPECT_EQ(times.size(), seq == firstLost || seq == secondLost ? 2u : 1u);
    }
    ASSERT_EQ(sentAt[secondLost].size(), 2u);
    ASSERT_EQ(sentAt[firstLost].size(), 2u);
    // Each is repaired within a little of the answers that passed it: the second as far behind
    // the first as it first left behind it, not a round trip (200 ms) after the first's repair.
    const auto firstGap = sentAt[secondLost][0] - sentAt[firstLost][0];
    EXPECT_LT(sentAt[secondLost][1] - sentAt[firstLost][1], firstGap + 50ms);
    EXPECT_LT(sentAt[secondLost][1] - sentAt[secondLost][0], 250ms);
}

// A reader slower than the sender, on a path with no loss: its socket buffer (the link's queue)
// holds `queue` datagrams and it drains them at `rate`. The sender keeps what is in flight within
// what the reader's answers show it takes, so nothing overflows, and next to nothing is sent twice.
TEST(PunchTransportTowardsACumulativeAckReader, ASlowReadersBufferNeverOverflows)
{
    struct Case {
        const char *name;
        LinkFaults faults;
    };
    const Case cases[] = {
        {"4 MB/s, 64 datagrams of buffer", {0, 0, 0ms, 0ms, 4'000'000, 64}},
        {"1 MB/s, 48 datagrams of buffer", {0, 0, 0ms, 0ms, 1'000'000, 48}},
        // What a socket buffer of the usual 208 KB holds of full datagrams.
        {"8 MB/s, 2 ms each way, 90 datagrams of buffer", {0, 0, 2ms, 0ms, 8'000'000, 90}},
    };
    const QByteArray bytes = randomBytes(1024 * 1024, 17);
    const qint64 chunks = (bytes.size() + PunchPacket::maxPayload - 1) / PunchPacket::maxPayload;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const test::PunchTransfer cumulative = test::transferToCumulativeAckReader(c.faults, bytes, 3);
        ASSERT_TRUE(cumulative.received == bytes) << cumulative.received.size() << " of " << bytes.size();
        EXPECT_EQ(cumulative.queueDrops, 0);
        EXPECT_LE(cumulative.dataPackets, chunks + chunks / 100) << cumulative.dataPackets - chunks << " sent twice";
    }
}

} // namespace
} // namespace kestrel
