// The listener and the client together on loopback: candidates meet through the folder cloud,
// STUN answers come from the tests' own responder, time moves by hand.
#include "kit/pairing/pairingcloud.h"
#include "kit/punch/punchclient.h"
#include "kit/punch/punchlistener.h"
#include "kit/punch/punchtransport.h"
#include "kit/wire/linktext.h"
#include "punchfixture.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <set>
#include <thread>

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Kind = PunchPacket::Kind;

// A listener on the Mac's side and a client on the phone's, over one shared world. Each stream the
// listener hands over is started and kept in `accepted`, and the bytes of all of them run together
// in `macReceived`, so a test with several streams cannot tell there which one carried what.
class PunchListenerTest : public ::testing::Test {
protected:
    PunchListenerTest()
    {
        listener = std::make_unique<PunchListener>(world.mac->env);
        listener->onStream = [this](std::unique_ptr<PunchTransport> stream) {
            // The handler is set before start(), because bytes that came in earlier are held until
            // then and handed over by it.
            stream->onBytes = [this](const QByteArray &bytes) { macReceived += bytes; };
            stream->start();
            // The listener gives the stream away, so it must be kept here; otherwise it would be
            // destroyed as this callback returns.
            accepted.push_back(std::move(stream));
        };
        client = std::make_unique<PunchClient>(world.phone->env);
    }

    // Runs one open to its end.
    Result<std::unique_ptr<PunchTransport>, PairingError> open(PairedPeer peer,
                                                               std::chrono::milliseconds limit = 60s)
    {
        std::optional<Result<std::unique_ptr<PunchTransport>, PairingError>> result;
        // The client and the peer are passed as parameters, not captured: a coroutine's parameters
        // live in its frame, while the captures of this temporary lambda would be gone once the
        // statement ends, with the dial still suspended.
        [](PunchClient *c, PairedPeer p, auto &slot) -> QCoro::Task<> {
            slot.emplace(co_await c->open(std::move(p)));
        }(client.get(), std::move(peer), result);
        // EXPECT and not ASSERT, since a fatal assertion returns void and this function returns a
        // value. The limit counts manual time, so a dial of 45 s costs little real time.
        EXPECT_TRUE(world.runUntil([&] { return result.has_value(); }, limit));
        if (!result)
            return PairingError::network(QStringLiteral("the dial did not end"));
        return std::move(*result);
    }

    // The world pairs the phone with the Mac alone, so the first entry is the Mac.
    PairedPeer macPeer() { return world.phone->store.peers().value(0); }

    // Fetches what a device has published. A failed fetch and a missing record both come back as
    // an empty optional.
    std::optional<PeerRecord> record(const PunchDevice &device)
    {
        std::optional<PeerRecord> out;
        [](PunchDevice const *d, auto &slot) -> QCoro::Task<> {
            // Two layers are checked: whether the fetch worked, and whether it found a record.
            auto fetched = co_await d->env.cloud->fetch(PairingCloud::deviceRecordName(d->id));
            if (fetched && *fetched)
                slot = **fetched;
        }(&device, out);
        // The outcome is left unchecked because having no record is a valid answer. That answer
        // costs the full second of manual time, in steps of 50 ms, which matters to callers that
        // measure time or poll with this.
        world.runUntil([&] { return out.has_value(); }, 1s);
        return out;
    }

    // Declared first and so destroyed last: the listener, the client and the streams below are
    // built on its devices, timers and sockets.
    PunchWorld world;
    std::unique_ptr<PunchListener> listener;
    std::unique_ptr<PunchClient> client;
    std::vector<std::unique_ptr<PunchTransport>> accepted;
    QByteArray macReceived;
};

TEST_F(PunchListenerTest, ADialledClientGetsAStreamTheServerIsHandedOver)
{
    listener->start();
    ASSERT_TRUE(listener->running());
    // The bound port is written to the settings, which is how a later start can take the same one
    // again.
    EXPECT_EQ(world.mac->settings.integer(QString(PunchListener::portKey)), listener->localPort());
    // STUN answers with the socket's own endpoint, which is published after the local one.
    ASSERT_TRUE(world.runUntil([&] { return listener->reflexive().has_value(); }));
    const PeerEndpoint local{QStringLiteral("127.0.0.1"), listener->localPort()};
    // With no address translation on loopback, both published entries are the same text, and both
    // are kept. The condition runs the event loop itself through record(), so the clock also moves
    // inside it.
    ASSERT_TRUE(world.runUntil([&] {
        auto published = record(*world.mac);
        return published && published->endpoints == QStringList{local.text(), local.text()};
    }));

    auto stream = open(macPeer());
    ASSERT_TRUE(stream) << qPrintable(stream.error().message());
    // The endpoint that answered is remembered, and the next dial tries it first.
    EXPECT_EQ(client->provenPeer(), local);
    EXPECT_EQ(client->dial(), PunchClient::Dial::idle);
    // The dial announced this device with a connect request.
    const auto announced = record(*world.phone);
    ASSERT_TRUE(announced);
    EXPECT_TRUE(announced->connectRequestedAt.has_value());

    QByteArray phoneReceived;
    (*stream)->onBytes = [&](const QByteArray &bytes) { phoneReceived += bytes; };
    (*stream)->start();
    (*stream)->send("hello");
    // The stream reaches `accepted` through the event loop, possibly after open() has returned, so
    // it is waited for before it is indexed below.
    ASSERT_TRUE(world.runUntil([&] { return !accepted.empty() && macReceived == "hello"; }));
    accepted[0]->send("world");
    ASSERT_TRUE(world.runUntil([&] { return phoneReceived == "world"; }));
    EXPECT_EQ(listener->streamCount(), 1);

    // The next dial checks the remembered path first and opens a second stream over it.
    LogCapture log;
    // Two seconds are enough for a remembered path that answers, but far too few for a full round
    // of punching, so a dial that ignored the path would fail here.
    auto second = open(macPeer(), 2s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(log.contains(QStringLiteral("checking remembered path ") + local.text()));
    // Both streams run between the same two sockets, so the session number is what tells their
    // packets apart.
    EXPECT_NE((*second)->session(), (*stream)->session());
    (*second)->start();
    ASSERT_TRUE(world.runUntil([&] { return accepted.size() == 2; }, 2s));
}

TEST_F(PunchListenerTest, ADialWithNothingToReachFailsAfterItsTimeWithTheTextUsersSee)
{
    LogCapture log;
    const auto started = world.timers.now();
    // The listener has not been started, so the Mac has published nothing. The 60 s limit leaves
    // room for the dial to give up by itself after 45 s.
    auto result = open(macPeer(), 60s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), LinkText::macUnreachable.toString());
    // What it tried says why, for the link's failure to tell.
    EXPECT_EQ(result.error().tried, LinkText::cloudHasNoRecord.toString());
    EXPECT_GE(world.timers.now() - started, PunchClient::punchFor);
    // The clock moves in steps of 50 ms, so the end is seen slightly late; a second of slack
    // covers that.
    EXPECT_LT(world.timers.now() - started, PunchClient::punchFor + 1s);
    EXPECT_TRUE(log.contains(QStringLiteral("no Mac record in CloudKit — nothing to punch at")));
    EXPECT_TRUE(log.contains(QStringLiteral("punch failed after 45s — aimed at none; our reflexive 127.0.0.1:")));

    // A remembered path that went quiet is dropped after 1.5 s and punching starts again.
    listener->start();
    ASSERT_TRUE(open(macPeer()));
    // Stopping leaves the Mac's record in the cloud folder and the proven path in the client, but
    // nothing answers at that address any more.
    listener->stop();
    log.clear();
    const auto again = world.timers.now();
    auto quiet = open(macPeer(), 60s);
    ASSERT_FALSE(quiet);
    EXPECT_TRUE(log.contains(QStringLiteral("remembered path went quiet; re-punching")));
    // The Mac's record is there, with an address that no longer answers.
    EXPECT_TRUE(quiet.error().tried.startsWith(QStringLiteral("the cloud folder, where your Mac's record (written ")))
        << quiet.error().tried.toStdString();
    EXPECT_TRUE(quiet.error().tried.endsWith(QStringLiteral("; nothing answered there for 45 s")))
        << quiet.error().tried.toStdString();
    // Checking the remembered path and punching follow one another: 1.5 s and then 45 s, so at
    // least 46.5 s, still within the 60 s limit.
    EXPECT_GE(world.timers.now() - again, PunchClient::verifyFor + PunchClient::punchFor);
    EXPECT_FALSE(client->provenPeer());
}

// The record's heartbeat is whatever the synced file holds; an age past what a count of seconds
// holds is still said as the days it is, whichever way it lies.
TEST_F(PunchListenerTest, ARecordsAgeIsToldWithinBoundsWhateverItsHeartbeatSays)
{
    listener->start();
    ASSERT_TRUE(world.runUntil([&] {
        auto published = record(*world.mac);
        return published && !published->endpoints.isEmpty();
    }));
    // Stopped before the file is edited, so that a later publication cannot replace the altered
    // heartbeat and the dial fails, which is when `tried` is told.
    listener->stop();
    const QString path = world.dir.path() + u"/cloud/"_s + PairingCloud::deviceRecordName(world.mac->id) + u".json"_s;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
    auto stored = FolderCloudDatabase::decode(file.readAll());
    file.close();
    ASSERT_TRUE(stored);
    // The world's date is near 800000000. A heartbeat of -1e300 therefore gives an enormous age,
    // of which just the words around the number are compared; 1e300 lies in the future, and its
    // negative age is told as 0 s.
    const struct {
        double heartbeat;
        const char *written;
    } cases[] = {
        {-1e300, " days ago) names "},
        {1e300, "(written 0 s ago)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.heartbeat);
        stored->fields.insert(u"heartbeatAt"_s, Date{c.heartbeat});
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(FolderCloudDatabase::encode(*stored));
        file.close();
        // A new client for each case, so that nothing learned in the dial before it carries over.
        client = std::make_unique<PunchClient>(world.phone->env);
        auto result = open(macPeer(), 60s);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().tried.contains(QLatin1StringView(c.written))) << qPrintable(result.error().tried);
    }
}

TEST_F(PunchListenerTest, AnswersOnlyWhatAPeersKeyAuthenticatesAndLogsRejectsSparingly)
{
    listener->start();
    auto probe = UDPSocket::open(QStringLiteral("127.0.0.1"), 0);
    ASSERT_TRUE(probe);
    std::vector<QByteArray> answers;
    (*probe)->onDatagram = [&](const QByteArray &bytes, const PeerEndpoint &) { answers.push_back(bytes); };
    const PeerEndpoint to{QStringLiteral("127.0.0.1"), listener->localPort()};
    // The key the phone shares with the Mac: a bare socket using it passes for the paired phone.
    const QByteArray key = macPeer().channelKey(world.phone->identity).value();

    LogCapture log;
    // Eleven different wrong keys, each 32 bytes of one value. The first and the eleventh reject
    // are logged and the nine between are just counted; 49 bytes is what a packet with an empty
    // payload encodes to.
    for (int i = 0; i < 11; ++i)
        (*probe)->send(PunchPacket{}.encode(QByteArray(32, char(i))), to);
    ASSERT_TRUE(world.runUntil([&] { return listener->rejected() == 11; }, 2s));
    const QString from = QStringLiteral(" bytes from 127.0.0.1:") + QString::number((*probe)->localPort()) + u')';
    EXPECT_EQ(log.messages(QStringLiteral("kestrel.punch")).filter(QStringLiteral("dropped unauthenticated")),
              (QStringList{u"dropped unauthenticated datagram (1 so far, latest 49"_s + from,
                           u"dropped unauthenticated datagram (11 so far, latest 49"_s + from}));
    EXPECT_TRUE(answers.empty());

    // A probe under the peer's key is answered with a pong; a second from the same place is
    // answered without another log line.
    (*probe)->send(PunchPacket{}.encode(key), to);
    (*probe)->send(PunchPacket{}.encode(key), to);
    ASSERT_TRUE(world.runUntil([&] { return answers.size() == 2; }, 2s));
    // The default packet is a ping outside any session, so the pong carries session 0 as well.
    for (const QByteArray &answer : answers)
        EXPECT_EQ(PunchPacket::decode(answer, key), (PunchPacket{Kind::pong, 0, 0, 0, {}}));
    EXPECT_EQ(log.messages(QStringLiteral("kestrel.punch")).filter(QStringLiteral("— answering")).size(), 1);

    // An `open` of a new session makes a stream; what that stream sends, bounced back to the
    // listener, is not taken for the peer's.
    answers.clear();
    (*probe)->send(PunchPacket{Kind::open, 77, 0, 0, {}}.encode(key), to);
    ASSERT_TRUE(world.runUntil([&] { return accepted.size() == 1; }, 2s));
    accepted[0]->send("from the mac");
    ASSERT_TRUE(world.runUntil([&] {
        return std::any_of(answers.begin(), answers.end(),
                           [&](const QByteArray &a) { return PunchPacket::decode(a, key)->kind == Kind::data; });
    }, 2s));
    // These packets are authentic under the shared key, so decryption alone cannot turn them away;
    // the listener has to recognise them as its own.
    for (const QByteArray &answer : answers)
        (*probe)->send(answer, to);
    // A condition that never holds simply lets the time pass, here so that a wrongly accepted
    // packet would have had time to show.
    world.runUntil([] { return false; }, 500ms);
    EXPECT_TRUE(macReceived.isEmpty());
    EXPECT_EQ(listener->streamCount(), 1);
}

TEST_F(PunchListenerTest, ADatagramThatQueuedOverASecondIsLoggedWithItsWaitAndStillHandled)
{
    listener->start();
    auto probe = UDPSocket::open(QStringLiteral("127.0.0.1"), 0);
    ASSERT_TRUE(probe);
    int answers = 0;
    (*probe)->onDatagram = [&](const QByteArray &, const PeerEndpoint &) { ++answers; };
    const PeerEndpoint to{QStringLiteral("127.0.0.1"), listener->localPort()};
    const QByteArray key = macPeer().channelKey(world.phone->identity).value();

    LogCapture log;
    const auto waits = [&] {
        return log.messages(QStringLiteral("kestrel.punch")).filter(QStringLiteral("to be handled"));
    };
    // Handled at once: nothing to say.
    (*probe)->send(PunchPacket{}.encode(key), to);
    // The first answer is awaited before the second ping is sent, so the hold-up below falls on
    // one datagram.
    ASSERT_TRUE(world.runUntil([&] { return answers == 1; }, 2s));
    EXPECT_TRUE(waits().isEmpty());
    // This thread is held up while the ping waits in the socket's queue: the real wait, which
    // no clock of the test's can stand in for.
    (*probe)->send(PunchPacket{}.encode(key), to);
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(world.runUntil([&] { return answers == 2; }, 2s));
    const QStringList lines = waits();
    ASSERT_EQ(lines.size(), 1);
    // The port is filled in so that the line is tied to this socket, and the wait is captured to
    // be compared as a number.
    const auto line = QRegularExpression(u"^datagram from 127\\.0\\.0\\.1:%1 waited (\\d+\\.\\d)s to be handled$"_s.arg(
                                             (*probe)->localPort()))
                          .match(lines[0]);
    ASSERT_TRUE(line.hasMatch()) << qPrintable(lines[0]);
    EXPECT_GE(line.captured(1).toDouble(), 1.2);
}

TEST_F(PunchListenerTest, APeerPairedAgainUnderItsIdIsCheckedAgainstItsNewKey)
{
    listener->start();
    // Without a published record the dial would have no address to punch at.
    ASSERT_TRUE(world.runUntil([&] { return record(*world.mac).has_value(); }));
    ASSERT_TRUE(open(macPeer()));

    // The phone's keys are made anew and it pairs again under the same id.
    world.phone->identity.reset();
    world.mac->store.add(world.phone->asPeer(DeviceRole::phone));
    world.phone->store.add(world.mac->asPeer(DeviceRole::mac));
    // Calling start() on a running listener makes it take up the changed peers; the phone's old
    // key would otherwise still be the one it checks against.
    listener->start();
    // Drops the path proven by the first dial, so the new key has to carry a whole punch and not
    // just a check of a known address.
    client->forgetPath();
    auto stream = open(macPeer(), 10s);
    ASSERT_TRUE(stream) << qPrintable(stream.error().message());
    (*stream)->start();
    (*stream)->send("after re-pairing");
    ASSERT_TRUE(world.runUntil([&] { return macReceived == "after re-pairing"; }, 5s));
}

TEST_F(PunchListenerTest, WithNoDeviceLeftNothingIsPublishedOrProbedUntilOneIsPairedAgain)
{
    listener->start();
    ASSERT_TRUE(world.runUntil([&] { return listener->reflexive().has_value(); }));
    // Noted now because localPort() turns 0 once the listener stops.
    const quint16 port = listener->localPort();

    world.mac->store.remove(world.phone->id);
    listener->start(); // as the server does after every change of the peers
    EXPECT_FALSE(listener->running());
    EXPECT_EQ(listener->localPort(), 0);
    const int probes = world.stun.requests;
    const int publications = world.mac->env.publisher->publications();
    // More than two publishing intervals, so a publication still scheduled would fall due within
    // the wait.
    world.runUntil([] { return false; }, 2 * PunchListener::publishEvery + 5s);
    EXPECT_EQ(world.stun.requests, probes);
    EXPECT_EQ(world.mac->env.publisher->publications(), publications);

    world.mac->store.add(world.phone->asPeer(DeviceRole::phone));
    listener->start();
    EXPECT_TRUE(listener->running());
    EXPECT_EQ(listener->localPort(), port);
    // One second shows that STUN is asked right after the restart.
    EXPECT_TRUE(world.runUntil([&] { return world.stun.requests > probes; }, 1s));
}

TEST_F(PunchListenerTest, AfterTheMachineSleptItLogsTheStallAndProbesAtOnceWhilePublishingWaitsForItsDate)
{
    LogCapture log;
    listener->start();
    ASSERT_TRUE(world.runUntil([&] { return listener->reflexive().has_value(); }));
    // A few seconds of ticks on time, to show that ordinary running does not count as a stall.
    world.runUntil([] { return false; }, 3s);
    EXPECT_TRUE(log.messages(u"kestrel.punch"_s).filter(u"stalled"_s).isEmpty());
    const int probes = world.stun.requests;
    const int publications = world.mac->env.publisher->publications();

    world.sleep(10s);
    // The jump fires no timer by itself, so the stall is noticed at the next tick; one tick
    // interval is run to reach it.
    world.runUntil([] { return false; }, PunchListener::tickInterval);
    EXPECT_EQ(log.messages(u"kestrel.punch"_s).filter(u"stalled"_s),
              QStringList{u"punch clock stalled for 10s (system sleep, or this process was throttled)"_s});
    EXPECT_EQ(world.stun.requests, probes + 1);
    EXPECT_EQ(world.mac->env.publisher->publications(), publications);

    // Ticks on time again: no further line, and STUN waits for its own date.
    world.runUntil([] { return false; }, 2s);
    EXPECT_EQ(log.messages(u"kestrel.punch"_s).filter(u"stalled"_s).size(), 1);
    EXPECT_EQ(world.stun.requests, probes + 1);
}

TEST_F(PunchListenerTest, StoppingSaysFinOnEveryAcceptedStreamAndAStartBindsTheRememberedPortAgain)
{
    listener->start();
    const quint16 port = listener->localPort();
    auto probe = UDPSocket::open(QStringLiteral("127.0.0.1"), 0);
    ASSERT_TRUE(probe);
    const QByteArray key = macPeer().channelKey(world.phone->identity).value();
    std::vector<PunchPacket> answers;
    (*probe)->onDatagram = [&](const QByteArray &bytes, const PeerEndpoint &) {
        if (auto packet = PunchPacket::decode(bytes, key))
            answers.push_back(*packet);
    };
    const PeerEndpoint to{QStringLiteral("127.0.0.1"), port};
    // Both opens leave from one socket, so the two streams differ by session number alone.
    for (quint64 session : {77, 78})
        (*probe)->send(PunchPacket{Kind::open, session, 0, 0, {}}.encode(key), to);
    ASSERT_TRUE(world.runUntil([&] { return accepted.size() == 2; }, 2s));
    bool closedNoticed = false;
    accepted[0]->onClosed = [&](const std::optional<QString> &) { closedNoticed = true; };

    // Clears the replies to the opens, so that whatever arrives from here on must be a fin.
    answers.clear();
    listener->stop();
    // Checked before the event loop runs again: the listener is down as soon as stop() returns,
    // without waiting for the other end.
    EXPECT_FALSE(listener->running());
    EXPECT_EQ(listener->streamCount(), 0);
    ASSERT_TRUE(world.runUntil([&] { return answers.size() >= 2; }, 1s));
    // A set, so a fin that came more than once would still count as one session.
    std::set<quint64> finished;
    for (const PunchPacket &answer : answers) {
        EXPECT_EQ(answer.kind, Kind::fin);
        finished.insert(answer.session);
    }
    EXPECT_EQ(finished, (std::set<quint64>{77, 78}));
    // The probe never answers the fins, and yet the streams are closed, not left closing.
    for (const auto &stream : accepted)
        EXPECT_EQ(stream->state(), PunchTransport::State::closed);
    // Its consumer hears of the end, so the link it carried is cleaned up as any other.
    EXPECT_TRUE(closedNoticed);

    listener->start();
    EXPECT_TRUE(listener->running());
    EXPECT_EQ(listener->localPort(), port);
}

} // namespace
} // namespace kestrel::test
