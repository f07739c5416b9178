// The dialling side's pace, on the manual clock: whom it pings, how often, and when it
// announces itself again. The Mac is played by bare sockets that note when pings arrive.
#include "kit/pairing/pairingcloud.h"
#include "kit/punch/punchclient.h"
#include "punchfixture.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Kind = PunchPacket::Kind;

// A candidate of the Mac's: a socket that notes, on the manual clock, each ping it gets, and
// answers pings with a pong while told to.
struct Candidate {
    Candidate(PunchWorld &world, QByteArray key) : socket(UDPSocket::open(u"127.0.0.1"_s, 0).value())
    {
        // The handler holds this and a reference to the world, so a Candidate must stay where it
        // was built, and the world must live as long as datagrams can arrive. What does not decode
        // with the key, or is no ping, is not counted.
        socket->onDatagram = [this, &world, key](const QByteArray &bytes, const PeerEndpoint &from) {
            const auto packet = PunchPacket::decode(bytes, key);
            if (!packet || packet->kind != Kind::ping)
                return;
            // Noted before the answer is considered, so a silent candidate still shows the
            // client's pace.
            pings.push_back(world.timers.now());
            if (answering)
                socket->send(PunchPacket{Kind::pong, 0, 0, 0, {}}.encode(key), from);
        };
    }
    PeerEndpoint endpoint() const { return {u"127.0.0.1"_s, socket->localPort()}; }

    std::shared_ptr<UDPSocket> socket;
    std::vector<std::chrono::milliseconds> pings;
    bool answering = false;
};

// One gap fewer than there are times, so none or one gives an empty list: 0, 250 and 500 ms give
// 250 and 250.
std::vector<std::chrono::milliseconds> gaps(const std::vector<std::chrono::milliseconds> &times)
{
    std::vector<std::chrono::milliseconds> out;
    for (size_t i = 1; i < times.size(); ++i)
        out.push_back(times[i] - times[i - 1]);
    return out;
}

class PunchClientTest : public ::testing::Test {
protected:
    PunchClientTest()
    {
        // No STUN: an answer would announce once more, out of the schedule under test.
        world.phone->env.stunServers = {};
        client = std::make_unique<PunchClient>(world.phone->env);
    }

    PairedPeer macPeer() { return world.phone->store.peers().value(0); }
    // The key comes from the phone's side of the pairing. The sockets playing the Mac need the
    // same one to read its pings and to encode pongs it can read.
    QByteArray key() { return macPeer().channelKey(world.phone->identity).value(); }

    // The Mac's record names these candidates.
    void publishMac(const QList<const Candidate *> &candidates)
    {
        QStringList texts;
        for (const Candidate *candidate : candidates)
            texts.append(candidate->endpoint().text());
        bool done = false;
        [](PunchDevice *mac, QStringList texts, bool &flag) -> QCoro::Task<> {
            co_await mac->env.publisher->publish(texts, false, *mac->env.cloud);
            flag = true;
        }(world.mac.get(), texts, done);
        // A failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(world.runUntil([&] { return done; }, 2s));
    }

    // Starts a dial for the path; `result` fills when it ends.
    void locate()
    {
        // Clears the last dial's answer, which would otherwise end the next wait at once. The
        // coroutine runs up to its first real wait before this method returns, so dial() can be
        // checked right away.
        result.reset();
        [](PunchClient *c, PairedPeer p, auto &slot) -> QCoro::Task<> {
            slot.emplace(co_await c->locate(std::move(p)));
        }(client.get(), macPeer(), result);
    }

    PunchWorld world;
    // Outlives the client, whose end resumes a dial still waiting.
    std::optional<Result<PeerEndpoint, PairingError>> result;
    std::unique_ptr<PunchClient> client;
};

TEST_F(PunchClientTest, PunchingPingsEveryCandidateEveryQuarterSecondAndAnnouncesEveryTwelveSeconds)
{
    Candidate first(world, key()), second(world, key());
    publishMac({&first, &second});
    const auto started = world.timers.now();
    locate();
    EXPECT_EQ(client->dial(), PunchClient::Dial::punching);
    EXPECT_EQ(world.phone->env.publisher->publications(), 1);

    // The condition never holds, so this just runs the clock, to 100 ms before the second
    // announcement is due; the 200 ms run below goes 100 ms past it.
    world.runUntil([] { return false; }, PunchClient::announceEvery - 100ms);
    EXPECT_EQ(world.phone->env.publisher->publications(), 1);
    for (const Candidate *candidate : {&first, &second}) {
        // With a ping every quarter second, 11.9 s has room for about 47, so 40 leaves some slack
        // at the start.
        ASSERT_GE(candidate->pings.size(), 40u);
        EXPECT_LE(candidate->pings.front() - started, 500ms) << "the first ping waits for the Mac's record only";
        for (const auto gap : gaps(candidate->pings))
            EXPECT_EQ(gap, PunchClient::tickInterval);
    }
    world.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(world.phone->env.publisher->publications(), 2);
    // Reads the phone's own record back from the cloud, to show that the repeated announcement
    // still asks for a connection.
    const auto announced = [&] {
        std::optional<PeerRecord> out;
        [](const PunchDevice *d, auto &slot) -> QCoro::Task<> {
            auto fetched = co_await d->env.cloud->fetch(PairingCloud::deviceRecordName(d->id));
            if (fetched && *fetched)
                slot = **fetched;
        }(world.phone.get(), out);
        world.runUntil([&] { return out.has_value(); }, 1s);
        return out;
    }();
    ASSERT_TRUE(announced);
    EXPECT_TRUE(announced->connectRequestedAt.has_value());
    EXPECT_FALSE(result.has_value());

    // An answer ends the dial, and the pings with it.
    second.answering = true;
    ASSERT_TRUE(world.runUntil([&] { return result.has_value(); }, 1s));
    ASSERT_TRUE(*result);
    EXPECT_EQ(**result, second.endpoint());
    // The candidate that never answered is the telling one: its pings must stop too, and 2 s would
    // have room for eight more.
    const size_t pinged = first.pings.size();
    world.runUntil([] { return false; }, 2s);
    EXPECT_EQ(first.pings.size(), pinged);
}

TEST_F(PunchClientTest, ARememberedPathAloneIsPingedForASecondAndAHalfBeforePunchingResumes)
{
    Candidate quiet(world, key()), remembered(world, key());
    publishMac({&quiet, &remembered});
    remembered.answering = true;
    // This first dial proves the path that the second one is to remember.
    locate();
    ASSERT_TRUE(world.runUntil([&] { return result.has_value(); }, 2s));
    ASSERT_EQ(client->provenPeer(), remembered.endpoint());

    // From here the known path is silent, and the cleared lists will hold only the second dial's
    // pings.
    remembered.answering = false;
    quiet.pings.clear();
    remembered.pings.clear();
    LogCapture log;
    const auto started = world.timers.now();
    locate();
    EXPECT_EQ(client->dial(), PunchClient::Dial::verifying);
    world.runUntil([] { return false; }, PunchClient::verifyFor - 50ms);
    EXPECT_TRUE(quiet.pings.empty());
    // Pings fall at 0, 250, 500, 750, 1000 and 1250 ms; the window ends 50 ms short of 1500,
    // before the switch to punching.
    ASSERT_EQ(remembered.pings.size(), 6u);
    EXPECT_EQ(remembered.pings.front(), started);
    for (const auto gap : gaps(remembered.pings))
        EXPECT_EQ(gap, PunchClient::tickInterval);
    EXPECT_FALSE(log.contains(u"remembered path went quiet"_s));

    world.runUntil([&] { return !quiet.pings.empty(); }, 1s);
    EXPECT_TRUE(log.contains(u"remembered path went quiet; re-punching"_s));
    EXPECT_EQ(client->dial(), PunchClient::Dial::punching);
    // Giving up on the quiet path also means it no longer counts as proven.
    EXPECT_FALSE(client->provenPeer());
    ASSERT_FALSE(quiet.pings.empty());
    EXPECT_GE(quiet.pings.front() - started, PunchClient::verifyFor);
}

} // namespace
} // namespace kestrel::test
