#include "kit/punch/punchstreams.h"
#include "kit/punch/punchtransport.h"
#include "kit/wire/linktext.h"
#include "support/punchlink.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <algorithm>
#include <map>
#include <set>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::LossyLink;
using test::RecordingPort;
using test::punchKey;
using Kind = PunchPacket::Kind;
using Role = PunchTransport::Role;

constexpr quint64 session = 0x5eed;

// What a consumer sees of a stream.
struct Consumer {
    explicit Consumer(PunchTransport &stream)
    {
        stream.onBytes = [this](const QByteArray &bytes) {
            received += bytes;
            chunks.push_back(bytes);
        };
        stream.onClosed = [this](const std::optional<QString> &reason) { ends.push_back(reason); };
        stream.onSendProgress = [this](qint64 acked, qint64 queued) { progress.emplace_back(acked, queued); };
    }
    QByteArray received;
    std::vector<QByteArray> chunks;
    std::vector<std::optional<QString>> ends;
    std::vector<std::pair<qint64, qint64>> progress;
};

// A server end on a manual clock, recording what it sends.
struct ServerEnd {
    test::ManualTimers timers;
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    PunchTransport stream{Role::server, session, LossyLink::endpoints[0], punchKey, port, test::manualPunchClock(timers)};
};

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    for (char &c : out)
        c = char(rng.bounded(256));
    return out;
}

// Two ends of one stream over a lossy link, each routing through its own side's streams table,
// as the listener and the client do.
struct Pair {
    explicit Pair(LossyLink::Faults faults = {}, unsigned seed = 7) : link(faults, seed)
    {
        for (int side = 0; side < 2; ++side) {
            ports[side] = std::make_shared<PunchPort>(link.port(side));
            tables[side] = std::make_unique<PunchStreams>(ports[side]);
            link.receiver[side] = [this, side](const QByteArray &bytes, const PeerEndpoint &from) {
                if (ports[side]->isEcho(bytes)) {
                    ++echoes[side];
                    return;
                }
                if (const auto packet = PunchPacket::decode(bytes, punchKey))
                    tables[side]->route(*packet, from, punchKey);
            };
        }
        client = std::make_unique<PunchTransport>(Role::client, session, LossyLink::endpoints[1], punchKey, ports[0],
                                                  link.clock());
        server = std::make_unique<PunchTransport>(Role::server, session, LossyLink::endpoints[0], punchKey, ports[1],
                                                  link.clock());
        tables[0]->add(client.get(), punchKey);
        tables[1]->add(server.get(), punchKey);
        clientSide = std::make_unique<Consumer>(*client);
        serverSide = std::make_unique<Consumer>(*server);
        server->begin();
        client->begin();
        client->start();
        server->start();
    }

    // Moves time in ticks until done() holds or the limit passes.
    bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 600s)
    {
        const auto end = link.timers.now() + limit;
        while (!done()) {
            if (link.timers.now() >= end)
                return false;
            link.timers.advance(10ms);
        }
        return true;
    }

    LossyLink link;
    std::shared_ptr<PunchPort> ports[2];
    std::unique_ptr<PunchStreams> tables[2];
    std::unique_ptr<PunchTransport> client, server;
    std::unique_ptr<Consumer> clientSide, serverSide;
    int echoes[2] = {0, 0};
};

TEST(PunchTransport, CarriesBothWaysExactlyOverBadLinks)
{
    struct Case {
        const char *name;
        LossyLink::Faults faults;
    };
    const Case cases[] = {
        {"clean", {}},
        {"delayed", {0, 0, 50ms, 0ms}},
        {"10 % loss", {0.10, 0, 20ms, 0ms}},
        {"duplicates", {0, 0.3, 20ms, 0ms}},
        {"reordered", {0, 0, 10ms, 80ms}},
        {"everything at once", {0.05, 0.1, 50ms, 40ms}},
    };
    const QByteArray up = randomBytes(120'000, 1);
    const QByteArray down = randomBytes(300'000, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(c.faults);
        // In pieces of odd sizes, so chunks and writes do not line up.
        for (qsizetype at = 0; at < up.size(); at += 7777)
            pair.client->send(up.mid(at, 7777));
        pair.server->send(down);
        ASSERT_TRUE(pair.runUntil([&] {
            return pair.serverSide->received.size() >= up.size() && pair.clientSide->received.size() >= down.size() &&
                   pair.client->ackedBytes() == up.size() && pair.server->ackedBytes() == down.size();
        }));
        EXPECT_TRUE(pair.serverSide->received == up);
        EXPECT_TRUE(pair.clientSide->received == down);
        EXPECT_EQ(pair.clientSide->progress.back(), std::make_pair(qint64(up.size()), qint64(up.size())));
        EXPECT_TRUE(pair.clientSide->ends.empty());
        EXPECT_TRUE(pair.serverSide->ends.empty());
    }
}

TEST(PunchTransport, KeepsAWindowOf128PacketsOfAtMost1100BytesForAPeerWhoseAcknowledgementsNameNone)
{
    test::ManualTimers timers;
    auto port = std::make_shared<RecordingPort>();
    PunchTransport stream(Role::server, session, LossyLink::endpoints[0], punchKey, port, test::manualPunchClock(timers));
    Consumer consumer(stream);
    stream.begin();
    stream.start();
    stream.send(QByteArray(400'000, 'x'));

    // Before the peer has answered, only the least flight goes out.
    ASSERT_EQ(port->sent.size(), size_t(PunchTransport::leastFlight));
    for (size_t i = 0; i < port->sent.size(); ++i) {
        EXPECT_EQ(port->sent[i].packet.kind, Kind::data);
        EXPECT_EQ(port->sent[i].packet.seq, i + 1);
        EXPECT_EQ(port->sent[i].packet.payload.size(), 1100);
    }
    // What leaves is reported (the sender may hand over more), acknowledged or not.
    EXPECT_EQ(consumer.progress, (std::vector<std::pair<qint64, qint64>>{{0, 400'000}}));
    // Acknowledging 5 releases five packets and reports them, and what they let out.
    timers.advance(std::chrono::milliseconds(20));
    stream.receive({Kind::ack, session, 0, 5, {}}, LossyLink::endpoints[0]);
    ASSERT_GT(port->sent.size(), size_t(PunchTransport::leastFlight));
    EXPECT_LE(port->sent.back().packet.seq, quint32(PunchTransport::leastFlight) + 5);
    EXPECT_EQ(consumer.progress.back(), (std::pair<qint64, qint64>{5500, 400'000}));
    // Acknowledgements that release nothing, or claim what was never sent, let nothing out and
    // report nothing.
    const size_t sentBefore = port->sent.size();
    const size_t reportsBefore = consumer.progress.size();
    for (quint32 ack : {0u, 3u, 5u, 1000u})
        stream.receive({Kind::ack, session, 0, ack, {}}, LossyLink::endpoints[0]);
    EXPECT_EQ(port->sent.size(), sentBefore);
    EXPECT_EQ(consumer.progress.size(), reportsBefore);

    // A peer that answers every packet 20 ms after it left: more goes out each round trip, up to
    // 128 past the acknowledgement and never more, to the last packet.
    std::vector<std::chrono::milliseconds> leftAt(PunchTransport::leastFlight, std::chrono::milliseconds(0));
    leftAt.resize(port->sent.size(), timers.now());
    size_t answered = 5;
    quint32 mostOut = 0;
    while (answered < 364 && timers.now() < std::chrono::seconds(10)) {
        timers.advance(std::chrono::milliseconds(1));
        leftAt.resize(port->sent.size(), timers.now());
        mostOut = std::max(mostOut, port->sent.back().packet.seq - quint32(answered));
        while (answered < port->sent.size() && leftAt[answered] + std::chrono::milliseconds(20) <= timers.now()) {
            ASSERT_EQ(port->sent[answered].packet.seq, answered + 1);
            stream.receive({Kind::ack, session, 0, quint32(++answered), {}}, LossyLink::endpoints[0]);
            leftAt.resize(port->sent.size(), timers.now());
        }
        mostOut = std::max(mostOut, port->sent.back().packet.seq - quint32(answered));
    }
    EXPECT_EQ(mostOut, quint32(PunchTransport::window));
    EXPECT_EQ(port->sent.back().packet.payload.size(), 700);
    EXPECT_EQ(port->sent.back().packet.seq, 364u);
}

// Towards a peer that names no packets, what it holds past a gap no longer counts as in flight:
// its answers that stop at the gap let as many new packets out, within the 128-packet window.
TEST(PunchTransport, PacketsAPeerHoldsPastAGapLeaveRoomForMore)
{
    test::ManualTimers timers;
    auto port = std::make_shared<RecordingPort>();
    PunchTransport stream(Role::server, session, LossyLink::endpoints[0], punchKey, port, test::manualPunchClock(timers));
    stream.begin();
    stream.send(QByteArray(400'000, 'x'));
    ASSERT_EQ(port->sent.size(), size_t(PunchTransport::leastFlight));

    const auto highestData = [&] {
        quint32 highest = 0;
        for (const RecordingPort::Sent &sent : port->sent) {
            if (sent.packet.kind == Kind::data)
                highest = std::max(highest, sent.packet.seq);
        }
        return highest;
    };
    // Packets 1 to 5 arrive; 6 is lost, and the peer answers each of the others, holding them.
    timers.advance(std::chrono::milliseconds(50));
    for (quint32 ack = 1; ack <= 5; ++ack)
        stream.receive({Kind::ack, session, 0, ack, {}}, LossyLink::endpoints[0]);
    timers.advance(std::chrono::milliseconds(100));
    const quint32 before = highestData();
    ASSERT_EQ(before, quint32(PunchTransport::leastFlight) + 5);
    for (quint32 held = 7; held <= before; ++held)
        stream.receive({Kind::ack, session, 0, 5, {}}, LossyLink::endpoints[0]);
    timers.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(highestData(), before + (before - 6));

    // However many it holds, nothing goes past the 128 packets its reorder buffer takes.
    for (quint32 answered = before; timers.now() < std::chrono::milliseconds(600);) {
        timers.advance(std::chrono::milliseconds(10));
        for (const quint32 highest = highestData(); answered < highest; ++answered)
            stream.receive({Kind::ack, session, 0, 5, {}}, LossyLink::endpoints[0]);
    }
    EXPECT_EQ(highestData(), 5 + quint32(PunchTransport::window));
}

TEST(PunchTransport, AnAcknowledgementThatNamesItsPacketWidensTheWindowButNotWhatIsInFlight)
{
    test::ManualTimers timers;
    auto port = std::make_shared<RecordingPort>();
    PunchTransport stream(Role::server, session, LossyLink::endpoints[0], punchKey, port, test::manualPunchClock(timers));
    stream.begin();
    stream.send(QByteArray(2'000'000, 'x'));
    ASSERT_EQ(port->sent.size(), size_t(PunchTransport::leastFlight));

    // Packet 1 is lost; the peer names every other one 20 ms after it left. What is in flight
    // grows from the congestion window's start, a round trip at a time, not to the whole window
    // at once, and what the peer holds past its gap reaches the wide window and stops there.
    std::vector<std::chrono::milliseconds> leftAt(port->sent.size(), timers.now());
    size_t named = 1;
    size_t sentAfterFirstRound = 0;
    while (timers.now() < 2s) {
        timers.advance(1ms);
        while (named < port->sent.size() && leftAt[named] + 20ms <= timers.now()) {
            const quint32 seq = port->sent[named++].packet.seq;
            if (seq != 1)
                stream.receive({Kind::ack, session, seq, 0, {}}, LossyLink::endpoints[0]);
            leftAt.resize(port->sent.size(), timers.now());
        }
        if (timers.now() == 21ms)
            sentAfterFirstRound = port->sent.size();
    }
    // The first window, and two for each of its packets named (one of them lost, and resent).
    EXPECT_LE(sentAfterFirstRound, size_t(3 * PunchTransport::initialCongestion));
    quint32 highest = 0;
    for (const RecordingPort::Sent &sent : port->sent)
        highest = std::max(highest, sent.packet.kind == Kind::data ? sent.packet.seq : 0);
    EXPECT_EQ(highest, quint32(PunchTransport::wideWindow));
}

TEST(PunchTransport, APacketSentWellBeforeOneThatArrivedIsSentAgainWithoutWaitingForItsTimeout)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds sentApart; // between the lost packet and the one that arrived
        bool named;                          // whether acknowledgements name their packets
        bool resent;
        bool reordered = false; // a packet arrived after one sent later than it, before
    };
    const Case cases[] = {
        {"overtaken by a packet sent 50 ms later", 50ms, true, true},
        {"within what a path in order allows", PunchTransport::inOrderAllowance, true, false},
        {"past it, on a path in order", PunchTransport::inOrderAllowance + 5ms, true, true},
        {"within what reordering explains, on a path that reordered", PunchTransport::reorderAllowance, true, false,
         true},
        {"a peer whose acknowledgements name nothing", 50ms, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerEnd end;
        auto &[timers, port, stream] = end;
        stream.begin();
        quint32 first = 1;
        if (c.reordered) {
            // Two packets 3 ms apart, the later one named first.
            stream.send("a");
            timers.advance(3ms);
            stream.send("b");
            timers.advance(100ms);
            stream.receive({Kind::ack, session, 2, 0, {}}, LossyLink::endpoints[0]);
            stream.receive({Kind::ack, session, 1, 2, {}}, LossyLink::endpoints[0]);
            first = 3;
        }
        stream.send("one");
        timers.advance(c.sentApart);
        stream.send("two");
        timers.advance(100ms);
        port->sent.clear();
        // Two's acknowledgement, a round trip of 100 ms after it left: one is still missing.
        const quint32 named = c.named ? first + 1 : 0;
        stream.receive({Kind::ack, session, named, first - 1, {}}, LossyLink::endpoints[0]);
        const auto resends = [&] {
            return std::count_if(port->sent.begin(), port->sent.end(), [&](const RecordingPort::Sent &sent) {
                return sent.packet.kind == Kind::data && sent.packet.seq == first;
            });
        };
        EXPECT_EQ(resends(), c.resent ? 1 : 0);
        // A second acknowledgement of two sends nothing more before the timer's turn.
        stream.receive({Kind::ack, session, named, first - 1, {}}, LossyLink::endpoints[0]);
        EXPECT_EQ(resends(), c.resent ? 1 : 0);
    }
}

// Times a path of `roundTrip` by packets the peer names as they arrive; the first one comes back
// within the schedule's first timeout, so that it is timed at all.
void timeThePath(ServerEnd &end, std::chrono::milliseconds roundTrip, quint32 packets)
{
    for (quint32 seq = 1; seq <= packets; ++seq) {
        end.stream.send("x");
        end.timers.advance(seq == 1 ? std::min(roundTrip, std::chrono::milliseconds(240)) : roundTrip);
        end.stream.receive({Kind::ack, session, seq, seq, {}}, LossyLink::endpoints[0]);
    }
}

TEST(PunchTransport, APacketThatOvertookTheRestShowsNothingLost)
{
    ServerEnd end;
    auto &[timers, port, stream] = end;
    stream.begin();
    timeThePath(end, 200ms, 8);
    // Nine leaves, then ten 50 ms later; ten comes back within 100 ms, well ahead of its round
    // trip: it overtook nine, which is on its way and is not sent again when its time would be up.
    stream.send("nine");
    timers.advance(50ms);
    stream.send("ten");
    timers.advance(100ms);
    stream.receive({Kind::ack, session, 10, 8, {}}, LossyLink::endpoints[0]);
    // Past a round trip and the allowance since nine left, before its timeout.
    timers.advance(90ms);
    stream.receive({Kind::ack, session, 10, 8, {}}, LossyLink::endpoints[0]);
    long nines = 0;
    for (const auto &sent : port->sent)
        nines += sent.packet.kind == Kind::data && sent.packet.seq == 9;
    EXPECT_EQ(nines, 1);
}

// Data transmissions of one sequence number among what a side sent.
long transmissionsOf(const RecordingPort &port, quint32 seq)
{
    return std::count_if(port.sent.begin(), port.sent.end(), [seq](const RecordingPort::Sent &sent) {
        return sent.packet.kind == Kind::data && sent.packet.seq == seq;
    });
}

// Towards a peer whose acknowledgements name no packet: a repair of the gap they stop at that
// is lost as well goes again as soon as acknowledgements come later than it could have been
// answered and still stop there, not after its doubled timeout, which holds every gap behind it.
TEST(PunchTransport, ALostRepairGoesAgainOnceLaterAnswersStillStopAtItsGap)
{
    ServerEnd end;
    auto &[timers, port, stream] = end;
    stream.begin();
    // The path is timed by answers that move the acknowledgement along: 200 ms.
    for (quint32 seq = 1; seq <= 4; ++seq) {
        stream.send("x");
        timers.advance(200ms);
        stream.receive({Kind::ack, session, 0, seq, {}}, LossyLink::endpoints[0]);
    }
    // Twenty more leave, paced.
    stream.send(QByteArray(20 * 1100, 'y'));
    timers.advance(130ms);
    ASSERT_EQ(transmissionsOf(*port, 24), 1);
    const quint32 gap = 5;
    const auto answerStoppingAtTheGap = [&] { stream.receive({Kind::ack, session, 0, gap - 1, {}}, LossyLink::endpoints[0]); };
    // Five is lost; the answers of six on stop before it, and the third sends it again.
    timers.advance(90ms);
    for (int i = 0; i < 3; ++i)
        answerStoppingAtTheGap();
    ASSERT_EQ(transmissionsOf(*port, gap), 2);
    // The rest of the first sendings' answers come before the repair could be answered: they
    // show nothing of it.
    timers.advance(10ms);
    for (int i = 0; i < 12; ++i)
        answerStoppingAtTheGap();
    EXPECT_EQ(transmissionsOf(*port, gap), 2);
    // The repair is lost too: past its round trip and the allowance, the answers of what left
    // after it still stop at the gap. Its timeout is a doubled wait, half a second at least.
    timers.advance(230ms);
    answerStoppingAtTheGap();
    answerStoppingAtTheGap();
    EXPECT_EQ(transmissionsOf(*port, gap), 2);
    answerStoppingAtTheGap();
    EXPECT_EQ(transmissionsOf(*port, gap), 3);
    // Its answer is not back yet; those that follow at once ask nothing more of it.
    for (int i = 0; i < 6; ++i)
        answerStoppingAtTheGap();
    EXPECT_EQ(transmissionsOf(*port, gap), 3);
}

// Towards a peer that names packets: a repair lost as well goes again once packets that left
// clearly after it are named, not on its timeout, which would hold the whole window behind it;
// and a packet that never gets through still ends the stream.
TEST(PunchTransport, ALostRepairGoesAgainOnceWhatLeftAfterItIsNamed)
{
    ServerEnd end;
    auto &[timers, port, stream] = end;
    stream.begin();
    timeThePath(end, 100ms, 8);
    const quint32 lost = 9;
    // A packet every 10 ms from nine on; each is named a round trip after it left, but nine,
    // whose every sending is lost.
    quint32 next = lost;
    std::vector<std::chrono::milliseconds> sendings;
    const auto noteSendings = [&] {
        while (sendings.size() < size_t(transmissionsOf(*port, lost)))
            sendings.push_back(timers.now());
    };
    const auto step = [&] {
        stream.send("x");
        ++next;
        noteSendings();
        timers.advance(10ms);
        if (const quint32 named = next - 10; named > lost)
            stream.receive({Kind::ack, session, named, lost - 1, {}}, LossyLink::endpoints[0]);
        noteSendings();
    };
    step();
    while (transmissionsOf(*port, lost) < 3 && timers.now() < sendings.front() + 1s)
        step();
    ASSERT_EQ(sendings.size(), 3u);
    // The repair went once what left more than the allowance after nine was named; the second,
    // as soon after the repair, well before the repair's timeout.
    EXPECT_LE(sendings[1] - sendings[0], 150ms);
    EXPECT_GE(sendings[2] - sendings[1], 100ms + PunchTransport::inOrderAllowance);
    EXPECT_LE(sendings[2] - sendings[1], 150ms);
    for (quint32 seq = lost + 1; seq + 10 < next; ++seq)
        ASSERT_EQ(transmissionsOf(*port, seq), 1) << "packet " << seq;
    while (stream.state() == PunchTransport::State::running && timers.now() < sendings.front() + 30s)
        step();
    // Every sending counts towards the most but the first sending's repair.
    EXPECT_EQ(stream.state(), PunchTransport::State::closed);
    EXPECT_LE(transmissionsOf(*port, lost), PunchTransport::maxTransmissions + 1);
}

TEST(PunchTransport, AcknowledgementsLostInARunCostNoResendOfWhatTheyNamed)
{
    // Every 40th data packet's first sending is lost, so the reader holds runs past gaps; and
    // 60 of its acknowledgements in a row are lost, as when a queue drops a flood of them.
    Pair pair({0, 0, 20ms, 0ms});
    std::set<quint32> dropped;
    int acks = 0;
    pair.link.drop = [&](int side, const QByteArray &bytes) {
        const auto packet = PunchPacket::decode(bytes, punchKey);
        if (!packet)
            return false;
        if (side == 1 && packet->kind == Kind::data && packet->seq % 40 == 0)
            return dropped.insert(packet->seq).second;
        if (side == 0 && packet->kind == Kind::ack)
            return ++acks > 300 && acks <= 360;
        return false;
    };
    const QByteArray down = randomBytes(1'500'000, 6);
    pair.server->send(down);
    ASSERT_TRUE(pair.runUntil([&] { return pair.clientSide->received.size() == down.size(); }));
    EXPECT_TRUE(pair.clientSide->received == down);
    std::map<quint32, int> sendings;
    for (const QByteArray &bytes : pair.link.sentBy[1]) {
        if (const auto packet = PunchPacket::decode(bytes, punchKey); packet && packet->kind == Kind::data)
            ++sendings[packet->seq];
    }
    int needless = 0;
    for (const auto &[seq, count] : sendings)
        needless += count > 1 && !dropped.count(seq);
    EXPECT_EQ(needless, 0);
}

// A server end whose clock also jumps by `stalled`, as when its thread stood still.
struct StallingEnd {
    test::ManualTimers timers;
    std::chrono::milliseconds stalled{0};
    std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
    PunchTransport stream{Role::server, session, LossyLink::endpoints[0], punchKey, port,
                          PunchClock{&timers, [this] { return PunchClock::TimePoint(timers.now() + stalled); }}};
};

TEST(PunchTransport, ATickOutOfAStallReadsTheAnswersThatCameMeanwhileBeforeResendingAnything)
{
    StallingEnd end;
    auto &[timers, stalled, port, stream] = end;
    stream.begin();
    stream.send("one");
    timers.advance(20ms);
    stream.send("two");
    stream.receive({Kind::ack, session, 1, 1, {}}, LossyLink::endpoints[0]);
    timers.advance(90ms); // a tick on time
    // The thread stood still for 600 ms; two's acknowledgement waits unread in the socket.
    stalled += 600ms;
    timers.advance(100ms);
    EXPECT_EQ(transmissionsOf(*port, 2), 1);
    stream.receive({Kind::ack, session, 2, 2, {}}, LossyLink::endpoints[0]);
    timers.advance(1s);
    EXPECT_EQ(transmissionsOf(*port, 2), 1);
    EXPECT_EQ(stream.heldBytes(), 0);
}

TEST(PunchTransport, EvenWhenEveryTickComesOutOfAStallPacketsAreSentAgain)
{
    StallingEnd end;
    auto &[timers, stalled, port, stream] = end;
    stream.begin();
    stream.send("lost");
    // A thread so busy that each tick comes 300 ms after the one before, for six seconds.
    for (int tick = 0; tick < 20; ++tick) {
        stalled += 200ms;
        timers.advance(100ms);
    }
    // The schedule's waits of 0.25, 0.5, 1 and 2 s fit in them, each at most a tick late.
    EXPECT_GE(transmissionsOf(*port, 1), 4);
}

// A packet of this end's own that the path bounced back, as it went out.
TEST(PunchTransport, ItsOwnPacketsBouncedBackNeitherNameReleaseNorEndAnything)
{
    const struct {
        const char *name;
        Kind kind;
        quint32 resent; // a packet of this end's that must still be sent again
    } cases[] = {
        // It names the peer's packet 2, which this end's own packet 2 would be taken for, and
        // never sent again.
        {"an acknowledgement", Kind::ack, 2},
        // It acknowledges the peer's packets 1 to 3, as if the peer had this end's.
        {"a keep-alive", Kind::ping, 1},
        // It would end the close before the peer heard of it.
        {"a fin", Kind::fin, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ServerEnd end;
        auto &[timers, port, stream] = end;
        Consumer consumer(stream);
        stream.begin();
        stream.start();
        if (c.kind == Kind::ack) {
            // A peer that names packets: 1 arrived; 2 to 4 are lost.
            stream.send("1");
            stream.receive({Kind::ack, session, 1, 1, {}}, LossyLink::endpoints[0]);
            for (const char *chunk : {"a", "b", "c"})
                stream.send(chunk);
            stream.receive({Kind::data, session, 2, 1, "2"}, LossyLink::endpoints[0]);
        } else if (c.kind == Kind::ping) {
            for (quint32 seq = 1; seq <= 3; ++seq)
                stream.receive({Kind::data, session, seq, 0, "p"}, LossyLink::endpoints[0]);
            timers.advance(PunchTransport::keepAliveAfter + 200ms);
            for (const char *chunk : {"a", "b", "c"})
                stream.send(chunk);
        } else {
            stream.close();
        }
        const auto own = std::find_if(port->sent.rbegin(), port->sent.rend(),
                                      [&](const RecordingPort::Sent &sent) { return sent.packet.kind == c.kind; });
        ASSERT_NE(own, port->sent.rend());
        const qint64 acked = stream.ackedBytes();
        stream.receive(own->packet, LossyLink::endpoints[0]);
        timers.advance(3s);
        EXPECT_EQ(stream.ackedBytes(), acked);
        if (c.kind == Kind::fin) {
            EXPECT_EQ(stream.state(), PunchTransport::State::closing);
            continue;
        }
        EXPECT_EQ(stream.state(), PunchTransport::State::running);
        EXPECT_GT(transmissionsOf(*port, c.resent), 1);
    }
}

TEST(PunchTransport, APacketThePeerNamedIsNeverSentAgainWhileItsGapWaits)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds roundTrip; // of the acknowledgements that name packets
        std::chrono::milliseconds stall;     // how long packet 1's gap holds the rest back
    };
    const Case cases[] = {
        {"a short path, a gap held past every back-off", 20ms, 15s},
        {"a path slower than the first timeout", 400ms, 6s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerEnd end;
        auto &[timers, port, stream] = end;
        stream.begin();
        for (const char *chunk : {"one", "two", "three", "four"}) {
            stream.send(chunk);
            timers.advance(1ms);
        }
        // Two to four arrived; one did not, and nothing releases them.
        timers.advance(c.roundTrip - 4ms);
        for (quint32 seq : {2u, 3u, 4u})
            stream.receive({Kind::ack, session, seq, 0, {}}, LossyLink::endpoints[0]);
        timers.advance(c.stall);
        for (quint32 seq : {2u, 3u, 4u})
            EXPECT_EQ(transmissionsOf(*port, seq), 1) << "packet " << seq;
        EXPECT_GT(transmissionsOf(*port, 1), 1);
        EXPECT_EQ(stream.state(), PunchTransport::State::running);
        // One's resend fills the gap: everything is released, nothing more goes.
        stream.receive({Kind::ack, session, 1, 4, {}}, LossyLink::endpoints[0]);
        EXPECT_EQ(stream.heldBytes(), 0);
    }
}

TEST(PunchTransport, AnUnnamedPacketWaitsForTheMeasuredRoundTripBeforeItIsSentAgain)
{
    ServerEnd end;
    auto &[timers, port, stream] = end;
    stream.begin();
    timeThePath(end, 400ms, 20);
    stream.send("lost");
    const quint32 lost = 21;
    // The first timeout of the schedule, a quarter second, would resend it before its answer
    // could be back.
    timers.advance(390ms);
    EXPECT_EQ(transmissionsOf(*port, lost), 1);
    timers.advance(300ms);
    EXPECT_EQ(transmissionsOf(*port, lost), 2);
}

TEST(PunchTransport, PastTheirTimeoutWithNothingLaterNamedOnlyTheOldestGoesAsAProbe)
{
    ServerEnd end;
    auto &[timers, port, stream] = end;
    stream.begin();
    stream.send("one");
    timers.advance(1ms);
    for (const char *chunk : {"two", "three", "four", "five"})
        stream.send(chunk);
    timers.advance(20ms);
    stream.receive({Kind::ack, session, 1, 1, {}}, LossyLink::endpoints[0]);
    // The path's queues grew: two to five, sent after one, are late or lost; nothing tells which
    // yet.
    timers.advance(300ms);
    EXPECT_EQ(transmissionsOf(*port, 2), 2);
    for (quint32 seq : {3u, 4u, 5u})
        EXPECT_EQ(transmissionsOf(*port, seq), 1) << "packet " << seq;
    // The probe's answer: the rest, sent well before it, were lost, and go at once.
    timers.advance(20ms);
    stream.receive({Kind::ack, session, 2, 2, {}}, LossyLink::endpoints[0]);
    for (quint32 seq : {3u, 4u, 5u})
        EXPECT_EQ(transmissionsOf(*port, seq), 2) << "packet " << seq;
}

TEST(PunchTransport, DeliversInOrderOnceAndHoldsAWindowAhead)
{
    test::ManualTimers timers;
    auto port = std::make_shared<RecordingPort>();
    PunchTransport stream(Role::server, session, LossyLink::endpoints[0], punchKey, port, test::manualPunchClock(timers));
    Consumer consumer(stream);
    stream.begin();
    stream.start();
    const auto data = [](quint32 seq, QByteArray payload) { return PunchPacket{Kind::data, session, seq, 0, payload}; };

    struct Step {
        PunchPacket packet;
        quint32 ackSent;
        QByteArray delivered; // what this step hands to the consumer, in one call
        bool kept = true;     // the acknowledgement names the packet
    };
    const Step steps[] = {
        {data(2, "bb"), 0, {}},
        {data(3, "cc"), 0, {}},
        {data(1, "aa"), 3, "aabbcc"},
        {data(1, "aa"), 3, {}}, // a second copy
        {data(5, "ee"), 3, {}},
        {data(4 + PunchTransport::reorderSpan, "far"), 3, {}},         // the edge of the window is held
        {data(4 + PunchTransport::reorderSpan + 1, "gone"), 3, {}, false}, // beyond it is dropped
        {data(4, {}), 5, "ee"}, // an empty payload still moves the stream on
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.packet.seq);
        const size_t before = consumer.chunks.size();
        stream.receive(step.packet, LossyLink::endpoints[0]);
        ASSERT_FALSE(port->sent.empty());
        EXPECT_EQ(port->sent.back().packet.kind, Kind::ack);
        EXPECT_EQ(port->sent.back().packet.ack, step.ackSent);
        EXPECT_EQ(port->sent.back().packet.seq, step.kept ? step.packet.seq : 0u);
        if (step.delivered.isEmpty()) {
            EXPECT_EQ(consumer.chunks.size(), before);
        } else {
            ASSERT_EQ(consumer.chunks.size(), before + 1);
            EXPECT_EQ(consumer.chunks.back(), step.delivered);
        }
    }
}

// Far into a stream, a gap whose held packets run across the reorder buffer's wrap is filled
// by one packet: the whole run arrives in one delivery, in order, and nothing of it twice.
TEST(PunchTransport, FillsAGapHeldAcrossTheReorderBuffersWrap)
{
    test::ManualTimers timers;
    auto port = std::make_shared<RecordingPort>();
    PunchTransport stream(Role::server, session, LossyLink::endpoints[0], punchKey, port, test::manualPunchClock(timers));
    Consumer consumer(stream);
    stream.begin();
    stream.start();
    const auto receive = [&](quint32 seq) {
        stream.receive(PunchPacket{Kind::data, session, seq, 0, QByteArray::number(seq) + ','}, LossyLink::endpoints[0]);
    };
    const quint32 gap = 1000;
    const quint32 last = gap + PunchTransport::reorderSpan;
    for (quint32 seq = 1; seq < gap; ++seq)
        receive(seq);
    // Newest first, so every one is held until the gap closes.
    for (quint32 seq = last; seq > gap; --seq)
        receive(seq);
    EXPECT_EQ(port->sent.back().packet.ack, gap - 1);
    const size_t before = consumer.chunks.size();
    receive(gap);
    ASSERT_EQ(consumer.chunks.size(), before + 1);
    QByteArray expected;
    for (quint32 seq = gap; seq <= last; ++seq)
        expected += QByteArray::number(seq) + ',';
    EXPECT_EQ(consumer.chunks.back(), expected);
    EXPECT_EQ(port->sent.back().packet.ack, last);
    receive(gap + 500); // a late copy
    receive(last + 2);  // held, not delivered: last + 1 is missing
    EXPECT_EQ(consumer.chunks.size(), before + 1);
    receive(last + 1);
    ASSERT_EQ(consumer.chunks.size(), before + 2);
    EXPECT_EQ(consumer.chunks.back(), QByteArray::number(last + 1) + ',' + QByteArray::number(last + 2) + ',');
}

// The first line of a link (the server's challenge, the client's answer to it) goes out before
// the path is timed; lost, it goes again on the quarter-second schedule, not after the second a
// first window of many packets waits, so a link the other end closes when its first line is
// slow to come survives one loss. A first window of many packets waits the second.
TEST(PunchTransport, AFirstLineLostBeforeThePathIsTimedGoesAgainOnSchedule)
{
    struct Case {
        const char *name;
        qsizetype bytes;
        std::chrono::milliseconds firstResend;
    };
    const Case cases[] = {
        {"one packet", 300, 300ms},
        {"a window of many", 40'000, 1000ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::ManualTimers timers;
        auto port = std::make_shared<RecordingPort>();
        PunchTransport server(Role::server, session, LossyLink::endpoints[0], punchKey, port,
                              test::manualPunchClock(timers));
        server.begin();
        server.receive({Kind::open, session, 0, 0, {}}, LossyLink::endpoints[0]);
        port->sent.clear();
        server.send(QByteArray(c.bytes, 'c'));
        const auto sendsOfFirst = [&] {
            return std::count_if(port->sent.begin(), port->sent.end(), [](const RecordingPort::Sent &sent) {
                return sent.packet.kind == Kind::data && sent.packet.seq == 1;
            });
        };
        ASSERT_EQ(sendsOfFirst(), 1);
        timers.advance(c.firstResend - 100ms);
        EXPECT_EQ(sendsOfFirst(), 1);
        timers.advance(100ms);
        EXPECT_EQ(sendsOfFirst(), 2);
    }
}

TEST(PunchTransport, ClientAnnouncesUntilHeardAndKeepsQuietStreamsAlive)
{
    test::ManualTimers timers;
    auto clientPort = std::make_shared<RecordingPort>();
    auto serverPort = std::make_shared<RecordingPort>();
    const auto clock = test::manualPunchClock(timers);
    PunchTransport client(Role::client, session, LossyLink::endpoints[1], punchKey, clientPort, clock);
    PunchTransport server(Role::server, session, LossyLink::endpoints[0], punchKey, serverPort, clock);
    client.begin();
    server.begin();
    EXPECT_EQ(clientPort->kinds(), std::vector<Kind>{Kind::open});
    // At start, then on the first tick (every 0.1 s) at least 0.25 s after the last: 0.3, 0.6, 0.9 s.
    timers.advance(1000ms);
    EXPECT_EQ(clientPort->kinds(), std::vector<Kind>(4, Kind::open));
    EXPECT_TRUE(serverPort->sent.empty());

    server.receive({Kind::open, session, 0, 0, {}}, LossyLink::endpoints[0]);
    ASSERT_EQ(serverPort->kinds(), std::vector<Kind>{Kind::ack});
    client.receive(serverPort->sent.back().packet, LossyLink::endpoints[1]);
    clientPort->sent.clear();
    timers.advance(1000ms);
    EXPECT_TRUE(clientPort->sent.empty());

    // Only a client opens: a client takes an `open` for no packet of its peer.
    client.receive({Kind::open, session, 0, 0, {}}, LossyLink::endpoints[1]);
    EXPECT_TRUE(clientPort->sent.empty());

    // Quiet for 8 s: a keep-alive carrying the current acknowledgement.
    client.receive({Kind::data, session, 1, 0, "x"}, LossyLink::endpoints[1]);
    clientPort->sent.clear();
    timers.advance(7900ms);
    EXPECT_TRUE(clientPort->sent.empty());
    timers.advance(200ms);
    ASSERT_EQ(clientPort->kinds(), std::vector<Kind>{Kind::ping});
    EXPECT_EQ(clientPort->sent.back().packet.ack, 1u);
}

TEST(PunchTransport, EndsWithItsReasonAtItsTime)
{
    struct Case {
        const char *name;
        bool dataOutstanding;
        std::chrono::milliseconds notBefore;
        std::chrono::milliseconds by;
        QString reason;
    };
    // Twelve transmissions 0.25, 0.5, 1 and then 2 s apart: lost after 19.75 s, rounded up to the tick.
    const Case cases[] = {
        {"data never acknowledged", true, 19700ms, 19900ms, QStringLiteral("Lost the connection to your Mac.")},
        {"nothing heard", false, 30000ms, 30200ms, QStringLiteral("The connection to your Mac timed out.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerEnd end;
        auto &[timers, port, stream] = end;
        Consumer consumer(stream);
        bool tornDown = false;
        stream.onTeardown = [&] { tornDown = true; };
        stream.begin();
        stream.start();
        if (c.dataOutstanding)
            stream.send("hello");
        timers.advance(c.notBefore);
        EXPECT_TRUE(consumer.ends.empty());
        timers.advance(c.by - c.notBefore);
        ASSERT_EQ(consumer.ends.size(), 1u);
        EXPECT_EQ(consumer.ends[0], c.reason);
        EXPECT_TRUE(tornDown);
        if (c.dataOutstanding) {
            int transmissions = 0;
            for (const auto &sent : port->sent)
                transmissions += sent.packet.kind == Kind::data;
            EXPECT_EQ(transmissions, PunchTransport::maxTransmissions);
        }
        // Nothing more happens after the end.
        const size_t sent = port->sent.size();
        stream.send("more");
        stream.receive({Kind::data, session, 1, 0, "late"}, LossyLink::endpoints[0]);
        timers.advance(10s);
        EXPECT_EQ(port->sent.size(), sent);
        EXPECT_EQ(stream.queuedBytes(), c.dataOutstanding ? 5 : 0);
        EXPECT_EQ(consumer.ends.size(), 1u);
    }
}

TEST(PunchTransport, AStreamGivenUpSaysFinAndBothEndsTellWhy)
{
    // Every data packet from the server is lost once the path is under way, while everything
    // else gets through: the server gives the stream up after its tries, and the client, which
    // hears of it by a fin, ends with the same reason rather than as after a close, and at once
    // rather than at its idle limit.
    struct Case {
        const char *name;
        bool peerNamesPackets; // the client answered data before the losses began
    };
    const Case cases[] = {{"before any data arrived", false}, {"once the client has named packets", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair({0, 0, 30ms, 0ms});
        ASSERT_TRUE(pair.runUntil([&] { return pair.server->state() == PunchTransport::State::running; }));
        if (c.peerNamesPackets) {
            pair.server->send(randomBytes(20'000, 4));
            ASSERT_TRUE(pair.runUntil([&] { return pair.server->heldBytes() == 0; }));
        }
        pair.link.drop = [](int side, const QByteArray &bytes) {
            const auto packet = PunchPacket::decode(bytes, punchKey);
            return side == 1 && packet && packet->kind == Kind::data;
        };
        pair.server->send("never arrives");
        ASSERT_TRUE(pair.runUntil([&] { return pair.server->state() == PunchTransport::State::closed; }, 60s));
        const auto gaveUpAt = pair.link.timers.now();
        ASSERT_TRUE(pair.runUntil([&] { return !pair.clientSide->ends.empty(); }, 2s));
        EXPECT_LE(pair.link.timers.now() - gaveUpAt, 2s);
        const std::optional<QString> lost = LinkText::lostConnection.toString();
        EXPECT_EQ(pair.serverSide->ends, std::vector<std::optional<QString>>{lost});
        EXPECT_EQ(pair.clientSide->ends, std::vector<std::optional<QString>>{lost});
        EXPECT_EQ(pair.client->state(), PunchTransport::State::closed);
        // The server said fin once, and nothing answered it.
        int fins = 0;
        for (const QByteArray &bytes : pair.link.sentBy[1])
            fins += PunchPacket::decode(bytes, punchKey)->kind == Kind::fin;
        EXPECT_EQ(fins, 1);
        const auto &clientSent = pair.link.sentBy[0];
        EXPECT_NE(PunchPacket::decode(clientSent.back(), punchKey)->kind, Kind::fin);
    }
}

TEST(PunchTransport, ClosingSendsEverythingBeforeFinAndRepeatsFinUntilAnswered)
{
    // The first fin and the first copies of the data are lost.
    Pair pair({0, 0, 30ms, 0ms});
    int finsDropped = 0;
    std::set<quint32> dataDropped;
    pair.link.drop = [&](int side, const QByteArray &bytes) {
        const auto packet = PunchPacket::decode(bytes, punchKey);
        if (side != 0 || !packet)
            return false;
        if (packet->kind == Kind::fin && finsDropped < 2)
            return ++finsDropped, true;
        return packet->kind == Kind::data && dataDropped.insert(packet->seq).second;
    };
    ASSERT_TRUE(pair.runUntil([&] { return pair.server->state() == PunchTransport::State::running; }));
    pair.runUntil([] { return false; }, 200ms);
    const QByteArray payload = randomBytes(50'000, 3);
    pair.client->send(payload);
    pair.client->close();
    pair.client->close(); // twice changes nothing

    ASSERT_TRUE(pair.runUntil([&] { return pair.client->state() == PunchTransport::State::closed; }, 30s));
    EXPECT_TRUE(pair.serverSide->received == payload);
    EXPECT_EQ(pair.serverSide->ends, std::vector<std::optional<QString>>{std::nullopt});
    EXPECT_TRUE(pair.clientSide->ends.empty()); // its own close is not reported
    EXPECT_EQ(finsDropped, 2);
    // No fin went out before the last data was acknowledged.
    const auto &sent = pair.link.sentBy[0];
    const auto firstFin = std::find_if(sent.begin(), sent.end(), [](const QByteArray &b) {
        return PunchPacket::decode(b, punchKey)->kind == Kind::fin;
    });
    const auto lastData = std::find_if(sent.rbegin(), sent.rend(), [](const QByteArray &b) {
        return PunchPacket::decode(b, punchKey)->kind == Kind::data;
    });
    EXPECT_LT(lastData.base() - sent.begin(), firstFin - sent.begin() + 1);
    EXPECT_EQ(pair.tables[0]->count(), 0);
    EXPECT_EQ(pair.tables[1]->count(), 0);
}

// One transfer from the server end to the client end, which names what arrives, and what the
// server sent meanwhile.
struct Transfer {
    std::chrono::nanoseconds took{0};
    qint64 dataSent = 0;
    qint64 needed = 0;
    std::chrono::nanoseconds longestQuiet{0}; // between two sends of the server's
    int queueDrops = 0;
    std::optional<std::chrono::microseconds> roundTrip; // the server's, at the end
};

Transfer transferDown(LossyLink::Faults faults, qint64 bytes, std::chrono::milliseconds outageAt = 0ms,
                      std::chrono::milliseconds outage = 0ms,
                      std::function<bool(int side, const PunchPacket &packet)> hurry = {},
                      std::chrono::milliseconds longerAfter = 0ms)
{
    Pair pair(faults);
    if (hurry) {
        pair.link.hurry = [&](int side, const QByteArray &datagram) {
            const auto packet = PunchPacket::decode(datagram, punchKey);
            return packet && hurry(side, *packet);
        };
    }
    if (!pair.runUntil([&] { return pair.server->state() == PunchTransport::State::running; }, 5s))
        return {};
    // The client has spoken (and named nothing yet): the server learns it names packets from
    // the first data it answers.
    const auto start = pair.link.timers.now();
    Transfer out;
    std::optional<std::chrono::nanoseconds> lastSend;
    pair.link.drop = [&](int side, const QByteArray &datagram) {
        const std::chrono::nanoseconds now(pair.link.timers.now());
        if (side == 1) {
            const auto packet = PunchPacket::decode(datagram, punchKey);
            out.dataSent += packet && packet->kind == Kind::data;
            if (lastSend && pair.server->heldBytes() > 0)
                out.longestQuiet = std::max(out.longestQuiet, now - *lastSend);
            lastSend = now;
        }
        // A route three times as long, both ways, once the transfer is under way.
        if (longerAfter > 0ms && now >= start + longerAfter)
            pair.link.extraDelay = 2 * faults.delay;
        return outage > 0ms && now >= start + outageAt && now < start + outageAt + outage;
    };
    const QByteArray payload = randomBytes(bytes, 21);
    pair.server->send(payload);
    if (!pair.runUntil([&] { return pair.server->ackedBytes() == bytes; }, 120s))
        return {};
    EXPECT_TRUE(pair.clientSide->received == payload);
    out.took = std::chrono::nanoseconds(pair.link.timers.now()) - std::chrono::nanoseconds(start);
    out.needed = (bytes + PunchPacket::maxPayload - 1) / PunchPacket::maxPayload;
    out.queueDrops = pair.link.queueDrops;
    out.roundTrip = pair.server->roundTrip();
    return out;
}

TEST(PunchTransport, OnANarrowPathTheSenderKeepsWithinWhatTheQueueHoldsAndRestartsGentlyAfterAnOutage)
{
    // A home uplink: 20 ms each way behind 400 KB/s with a 200-packet drop-tail queue.
    constexpr qint64 rate = 400'000;
    const LossyLink::Faults narrow{0, 0, 20ms, 0ms, rate, 200};
    constexpr qint64 bytes = 2 * 1024 * 1024;
    const double bottleneckSeconds =
        double((bytes / PunchPacket::maxPayload + 1) * (PunchPacket::maxPayload + 49)) / double(rate);

    const Transfer steady = transferDown(narrow, bytes);
    ASSERT_GT(steady.took.count(), 0);
    const double seconds = std::chrono::duration<double>(steady.took).count();
    EXPECT_GE(bottleneckSeconds / seconds, 0.85);
    EXPECT_LE(double(steady.dataSent), 1.10 * double(steady.needed));
    EXPECT_LT(steady.queueDrops, steady.needed / 20);
    EXPECT_LT(steady.longestQuiet, 1s);
    // The first window's queue has drained: the round trip it reports, which rounds and timeouts
    // follow, is the path's again and not the half second that queue once added.
    ASSERT_TRUE(steady.roundTrip);
    EXPECT_LT(*steady.roundTrip, 150ms);

    // The path goes away for 10 s once the transfer is under way.
    const Transfer cut = transferDown(narrow, bytes, 1500ms, 10s);
    ASSERT_GT(cut.took.count(), 0);
    EXPECT_LE(std::chrono::duration<double>(cut.took).count(), 10 + 1.5 * seconds);
    EXPECT_LE(double(cut.dataSent), 1.25 * double(cut.needed));
}

TEST(PunchTransport, CompletesWithFewResendsWhereTheQueueHoldsLessThanARoundTripOrTheRoundTripIsLong)
{
    // Drop-tail queues that hold less than a round trip drop packets before any queue delay
    // shows: only losses can slow the sender there, and its resends must keep within the
    // window, or it floods the link until its packets go unanswered and the stream is lost.
    struct Case {
        const char *name;
        LossyLink::Faults faults;
        qint64 bytes;
    };
    const Case cases[] = {
        {"150 KB/s, 200 ms each way, 200 packets", {0, 0, 200ms, 0ms, 150'000, 200}, 1 << 20},
        {"1 MB/s, 200 ms each way, 200 packets", {0, 0, 200ms, 0ms, 1'000'000, 200}, 4 << 20},
        {"400 KB/s, 200 ms each way, 200 packets", {0, 0, 200ms, 0ms, 400'000, 200}, 2 << 20},
        {"400 KB/s, 20 ms each way, 10 packets", {0, 0, 20ms, 0ms, 400'000, 10}, 2 << 20},
        {"1 MB/s, 60 ms each way, a quarter of a round trip", {0, 0, 60ms, 0ms, 1'000'000, 26}, 4 << 20},
        {"400 KB/s, 20 ms each way, 10 packets, 1 % lost", {0.01, 0, 20ms, 0ms, 400'000, 10}, 2 << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Transfer t = transferDown(c.faults, c.bytes);
        ASSERT_GT(t.took.count(), 0);
        const double bottleneckSeconds = double(t.needed * (PunchPacket::maxPayload + 49)) / double(c.faults.rate);
        EXPECT_GE(bottleneckSeconds / std::chrono::duration<double>(t.took).count(), 0.75);
        // The link's own losses are sent again once each, or twice where a repair is lost too.
        EXPECT_LE(double(t.dataSent), (1.15 + 2 * c.faults.loss) * double(t.needed));
    }
}

TEST(PunchTransport, AFirstLineThatOutlastsTheUntimedWaitLeavesTheWindowToGrow)
{
    // 200 ms each way: the wait for a first line's answer before the path is timed (0.25 s)
    // runs out before the answer can come back. That says nothing of the path: taken for a
    // loss, it would end the window's fast growth before the bulk began, and the transfer
    // behind it would crawl up a round trip of 0.4 s at a time.
    const LossyLink::Faults path{0, 0, 200ms, 0ms, 1'000'000, 200};
    constexpr qint64 bytes = 4 * 1024 * 1024;
    const auto took = [&](bool firstLine) {
        Pair pair(path);
        if (!pair.runUntil([&] { return pair.server->state() == PunchTransport::State::running; }, 5s))
            return std::chrono::nanoseconds(0);
        if (firstLine) {
            pair.server->send("a short line first");
            pair.runUntil([&] { return pair.server->heldBytes() == 0; }, 5s);
        }
        const auto start = std::chrono::nanoseconds(pair.link.timers.now());
        pair.server->send(randomBytes(bytes, 5));
        if (!pair.runUntil([&] { return pair.server->heldBytes() == 0; }, 120s))
            return std::chrono::nanoseconds(0);
        return std::chrono::nanoseconds(pair.link.timers.now()) - start;
    };
    const auto plain = took(false);
    const auto afterLine = took(true);
    ASSERT_GT(plain.count(), 0);
    ASSERT_GT(afterLine.count(), 0);
    EXPECT_LT(std::chrono::duration<double>(afterLine).count(), 1.25 * std::chrono::duration<double>(plain).count());
}

TEST(PunchTransport, LossOnALinkWithNoQueueDoesNotNarrowWhatIsInFlight)
{
    // Packets lost at random say nothing of a queue: the window is not cut for them. A sender
    // that halved it for each would send a few packets a round trip here.
    constexpr qint64 bytes = 8 * 1024 * 1024;
    const Transfer clean = transferDown({0, 0, 50ms, 0ms}, bytes);
    const Transfer lossy = transferDown({0.01, 0, 50ms, 0ms}, bytes);
    ASSERT_GT(clean.took.count(), 0);
    ASSERT_GT(lossy.took.count(), 0);
    EXPECT_LE(std::chrono::duration<double>(lossy.took).count(),
              3 * std::chrono::duration<double>(clean.took).count());
}

TEST(PunchTransport, APacketAndItsAnswerThatOvertookTheRestDoNotPassForThePathsRoundTrip)
{
    // The first data packet and the acknowledgement that names it both overtake everything, and
    // so does a later pair: a round trip of nothing. Taken for the path's own, every later round
    // trip would look queued, and the window would stay at its least.
    const LossyLink::Faults path{0, 0, 50ms, 0ms};
    constexpr qint64 bytes = 4 * 1024 * 1024;
    const auto overtaking = [](int side, const PunchPacket &packet) {
        const bool chosen = packet.kind == (side == 1 ? Kind::data : Kind::ack) && (packet.seq == 1 || packet.seq == 900);
        return chosen;
    };
    const Transfer plain = transferDown(path, bytes);
    const Transfer overtaken = transferDown(path, bytes, 0ms, 0ms, overtaking);
    ASSERT_GT(plain.took.count(), 0);
    ASSERT_GT(overtaken.took.count(), 0);
    EXPECT_LT(std::chrono::duration<double>(overtaken.took).count(),
              1.25 * std::chrono::duration<double>(plain.took).count());
}

TEST(PunchTransport, APathWhoseRoundTripGrewForGoodIsNotTakenForAStandingQueue)
{
    // 25 ms each way, then 75 once the transfer is under way: a round trip three times the
    // shortest seen, for good. It passes for a queue until the latest rounds show no shorter
    // one, and the window grows back from there; taken for a queue for good, it would have the
    // window cut every round to what the round before carried, ten times as long.
    constexpr qint64 bytes = 8 * 1024 * 1024;
    const Transfer longer = transferDown({0, 0, 75ms, 0ms}, bytes);
    const Transfer grown = transferDown({0, 0, 25ms, 0ms}, bytes, 0ms, 0ms, {}, 300ms);
    ASSERT_GT(longer.took.count(), 0);
    ASSERT_GT(grown.took.count(), 0);
    EXPECT_LT(std::chrono::duration<double>(grown.took).count(),
              4 * std::chrono::duration<double>(longer.took).count());
}

TEST(PunchTransport, AfterACloseBetweenTwoLongLivedEndsTheSessionFallsQuiet)
{
    // Neither end goes away: each keeps its table, so fins for the ended session still reach
    // it. A lost answer or a fin from both at once must not start an exchange that never ends.
    struct Case {
        const char *name;
        bool clientCloses, serverCloses, abort;
        int finsLost; // the first fins the server sends
        bool clientDropped = false; // its owner lets the closing stream go at once, as a dialler does
    };
    const Case cases[] = {
        {"the client closes", true, false, false, 0},
        {"the server closes", false, true, false, 0},
        {"both close at once", true, true, false, 0},
        {"the client aborts", true, false, true, 0},
        {"the answer to the client's fin is lost", true, false, false, 1},
        {"the client closes and lets the stream go", true, false, false, 0, true},
        {"the client aborts after closing", true, false, true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair({0, 0, 20ms, 0ms});
        pair.client->send(randomBytes(30'000, 8));
        pair.server->send(randomBytes(30'000, 9));
        ASSERT_TRUE(pair.runUntil([&] {
            return pair.client->heldBytes() == 0 && pair.server->heldBytes() == 0 &&
                   pair.serverSide->received.size() == 30'000 && pair.clientSide->received.size() == 30'000;
        }));
        int lost = 0;
        pair.link.drop = [&](int side, const QByteArray &bytes) {
            const auto packet = PunchPacket::decode(bytes, punchKey);
            return side == 1 && packet && packet->kind == Kind::fin && lost < c.finsLost && ++lost;
        };
        const size_t before[2] = {pair.link.sentBy[0].size(), pair.link.sentBy[1].size()};
        if (c.clientCloses && c.clientDropped) {
            pair.client->close();
            if (c.abort)
                pair.client->abort();
            pair.client.reset();
        } else if (c.clientCloses) {
            c.abort ? pair.client->abort() : pair.client->close();
        }
        if (c.serverCloses)
            pair.server->close();
        pair.runUntil([] { return false; }, 3s);
        if (pair.client) {
            EXPECT_EQ(pair.client->state(), PunchTransport::State::closed);
        }
        EXPECT_EQ(pair.server->state(), PunchTransport::State::closed);
        int packets = 0;
        int fins[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            for (size_t i = before[side]; i < pair.link.sentBy[side].size(); ++i) {
                const auto packet = PunchPacket::decode(pair.link.sentBy[side][i], punchKey);
                packets += packet && packet->session == session;
                fins[side] += packet && packet->session == session && packet->kind == Kind::fin;
            }
        }
        EXPECT_LE(packets, 4);
        // The closing end says its fin once, however it is let go; the other end answers it once.
        if (!c.serverCloses && c.finsLost == 0) {
            EXPECT_EQ(fins[0], 1);
            EXPECT_EQ(fins[1], 1);
        }
        EXPECT_EQ(lost, c.finsLost);
    }
}

TEST(PunchTransport, HoldsBytesUntilTheConsumerStarts)
{
    test::ManualTimers timers;
    auto port = std::make_shared<RecordingPort>();
    PunchTransport stream(Role::client, session, LossyLink::endpoints[1], punchKey, port, test::manualPunchClock(timers));
    stream.begin();
    stream.receive({Kind::data, session, 1, 0, "challenge"}, LossyLink::endpoints[1]);
    stream.receive({Kind::fin, session, 0, 0, {}}, LossyLink::endpoints[1]);

    Consumer consumer(stream);
    stream.start();
    EXPECT_EQ(consumer.received, "challenge");
    EXPECT_EQ(consumer.ends, std::vector<std::optional<QString>>{std::nullopt});
}

TEST(PunchTransport, FollowsAMovedPeerOnlyWhenThePacketMovesTheStream)
{
    test::ManualTimers timers;
    auto port = std::make_shared<RecordingPort>();
    PunchTransport stream(Role::server, session, LossyLink::endpoints[0], punchKey, port, test::manualPunchClock(timers));
    Consumer consumer(stream);
    stream.begin();
    stream.start();
    stream.receive({Kind::data, session, 1, 0, "a"}, LossyLink::endpoints[0]);
    const PeerEndpoint elsewhere{QStringLiteral("198.51.100.9"), 7000};

    struct Case {
        const char *name;
        PunchPacket packet;
        bool moves;
    };
    const Case cases[] = {
        {"a replayed duplicate", {Kind::data, session, 1, 0, "a"}, false},
        {"data beyond the window", {Kind::data, session, 3 + PunchTransport::reorderSpan, 0, "z"}, false},
        {"a keep-alive", {Kind::ping, session, 0, 0, {}}, false},
        {"new data", {Kind::data, session, 2, 0, "b"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stream.receive(c.packet, elsewhere);
        EXPECT_EQ(stream.peer(), c.moves ? elsewhere : LossyLink::endpoints[0]);
        EXPECT_EQ(port->sent.back().to, stream.peer());
    }
    EXPECT_EQ(consumer.received, "ab");
}

TEST(PunchStreams, RefusesEchoesEndedSessionsAndOtherPeersKeys)
{
    // Every datagram also comes back to its sender, from the peer's address.
    Pair pair({0, 0, 10ms, 0ms});
    pair.link.reflect = true;
    const QByteArray up = randomBytes(20'000, 4);
    const QByteArray down = randomBytes(20'000, 5);
    pair.client->send(up);
    pair.server->send(down);
    ASSERT_TRUE(pair.runUntil([&] {
        return pair.client->ackedBytes() == up.size() && pair.server->ackedBytes() == down.size();
    }));
    EXPECT_TRUE(pair.serverSide->received == up);
    EXPECT_TRUE(pair.clientSide->received == down);
    EXPECT_GT(pair.echoes[0], 0);
    EXPECT_GT(pair.echoes[1], 0);

    // A packet of this session under another key does not reach the stream.
    const QByteArray otherKey(32, '\x11');
    EXPECT_EQ(pair.tables[1]->route({Kind::fin, session, 0, 0, {}}, LossyLink::endpoints[0], otherKey),
              PunchStreams::Route::refused);
    EXPECT_EQ(pair.server->state(), PunchTransport::State::running);

    // Once ended, a session is not revived by a late `open` or data; a closing stream's late fin
    // (marked by its end) is answered, a bare one, as such an answer is, is not.
    pair.client->close();
    ASSERT_TRUE(pair.runUntil([&] { return pair.server->state() == PunchTransport::State::closed; }, 10s));
    auto recorder = std::make_shared<RecordingPort>();
    PunchStreams table(std::make_shared<PunchPort>(recorder));
    PunchTransport ended(Role::server, 9, LossyLink::endpoints[0], punchKey, std::make_shared<RecordingPort>(),
                         pair.link.clock());
    table.add(&ended, punchKey);
    ended.begin();
    ended.abort();
    for (Kind kind : {Kind::open, Kind::data, Kind::fin}) {
        SCOPED_TRACE(int(kind));
        EXPECT_EQ(table.route({kind, 9, 1, 0, {}}, LossyLink::endpoints[0], punchKey), PunchStreams::Route::refused);
    }
    EXPECT_TRUE(recorder->sent.empty());
    EXPECT_EQ(table.route({Kind::fin, 9, 0, 0, "c"}, LossyLink::endpoints[0], punchKey), PunchStreams::Route::refused);
    ASSERT_EQ(recorder->kinds(), std::vector<Kind>{Kind::fin});
    EXPECT_TRUE(recorder->sent.back().packet.payload.isEmpty());
    EXPECT_EQ(table.route({Kind::open, 10, 0, 0, {}}, LossyLink::endpoints[0], punchKey), PunchStreams::Route::unknown);
}

} // namespace
} // namespace kestrel
