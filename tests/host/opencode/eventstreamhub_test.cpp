/*
 * Runs the event stream hub against a fake server on the local machine and checks what its readers
 * receive, how connections are shared and kept, and how they end. Bytes sent by the fake pass
 * through the hub, which cuts them into raw payloads for its subscriptions; the adapter's stream
 * sits on top of one and turns payloads into JSON objects, read one by one or pushed into a sink.
 * Since delivery takes time, the tests wait for a condition before they send or check. The
 * server's stream count tells that a request has arrived, while the connected callback tells that
 * the hub has heard back.
 */
#include "host/opencode/eventstreamhub.h"
#include "host/opencode/opencodeeventstream.h"
#include "host/opencode/opencodehttp.h"
#include "kit/wire/lineframer.h"

#include "support/await.h"
#include "support/fakeopencodeserver.h"
#include "support/fakeopencodev2.h"
#include "support/logcapture.h"

#include <QTcpServer>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::FakeOpenCodeServer;
using test::FakeReply;
using test::FakeRequest;
using Error = AdapterError;

// Returns whether the condition came true in time. Where a test needs a plain pause, it calls the
// fake's own version with a condition that is never true and a short limit.
bool waitUntil(const std::function<bool()> &condition) { return FakeOpenCodeServer::waitUntil(condition); }

// The directory goes in as it is, without escaping, so callers pass text that is already fit for a
// query. Two calls with the same server and directory give the same address, which is what makes
// subscribers share.
QByteArray eventUrl(const FakeOpenCodeServer &server, const char *directory)
{
    return "http://127.0.0.1:" + QByteArray::number(server.port()) + "/event?directory=" + directory;
}

// Takes what has already arrived and does not wait, so callers first wait for a pending payload;
// otherwise the list may simply be empty.
QList<QByteArray> drain(EventSubscription &subscription)
{
    QList<QByteArray> out;
    while (subscription.hasPending())
        out.append(subscription.take());
    return out;
}

class EventStreamHubTest : public ::testing::Test {
protected:
    // The idle timeout is long enough for streams that stay quiet for a while during a test, and
    // the short heartbeat interval keeps the wait for a beat brief. The linger is left at its
    // default, under which a connection goes as soon as its last subscriber does; tests about kept
    // connections set it themselves.
    EventStreamHub::Options options()
    {
        EventStreamHub::Options o;
        o.idleTimeout = 5s;
        o.heartbeatInterval = 100ms;
        return o;
    }
    FakeOpenCodeServer server;
    // Declared after the server and so destroyed before it, which lets the hub drop its
    // connections while the server still exists. The initializer may call options() because that
    // reads no member.
    EventStreamHub hub{options()};
};

TEST_F(EventStreamHubTest, SubscribersOfOneAddressShareOneConnection)
{
    // The counters come before the subscriptions whose callbacks refer to them, so they outlive
    // those callbacks.
    int connectedA = 0, connectedB = 0;
    auto a = hub.subscribe(eventUrl(server, "/p"), {}, [&] { ++connectedA; });
    auto b = hub.subscribe(eventUrl(server, "/p"), {}, [&] { ++connectedB; });
    auto other = hub.subscribe(eventUrl(server, "/q"), {});
    // Three subscriptions, two addresses. An upstream counts from the moment of subscribing,
    // before the server has seen its request.
    EXPECT_EQ(hub.upstreamCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return connectedA == 1 && connectedB == 1; }));

    // A late subscriber to a live connection hears of it before subscribe returns.
    int connectedC = 0;
    auto c = hub.subscribe(eventUrl(server, "/p"), {}, [&] { ++connectedC; });
    EXPECT_EQ(connectedC, 1);
    // The late subscriber joined without a request of its own.
    EXPECT_EQ(server.requestsTo(u"/event"_s).size(), 2);

    server.sendEventTo(u"/p"_s, "one");
    server.sendEventTo(u"/q"_s, "elsewhere");
    ASSERT_TRUE(waitUntil([&] { return a->hasPending() && b->hasPending() && c->hasPending() && other->hasPending(); }));
    EXPECT_EQ(drain(*a), QList<QByteArray>{"one"});
    EXPECT_EQ(drain(*b), QList<QByteArray>{"one"});
    EXPECT_EQ(drain(*other), QList<QByteArray>{"elsewhere"});

    // Two ways to leave: destroying the subscription and cancelling it. c still has its "one"
    // unread here, yet once cancelled it is at its end, without an error.
    a.reset();
    c->cancel();
    EXPECT_TRUE(c->atEnd());
    EXPECT_FALSE(c->error());
    // b still follows /p, so both upstreams stay.
    EXPECT_EQ(hub.upstreamCount(), 2);
    server.sendEventTo(u"/p"_s, "two");
    ASSERT_TRUE(waitUntil([&] { return b->hasPending(); }));
    EXPECT_EQ(drain(*b), QList<QByteArray>{"two"});

    // The last one out closes the connection.
    b.reset();
    EXPECT_EQ(hub.upstreamCount(), 1);
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    // The callback comes once per subscriber; neither later events nor other subscribers leaving
    // repeat it.
    EXPECT_EQ(connectedA, 1);
    EXPECT_EQ(connectedB, 1);
}

TEST_F(EventStreamHubTest, DeliversDataLinesWhole)
{
    // Every data line is a payload of its own as soon as its line end arrives, with no wait for
    // the blank line that closes an event. That is why "data: z" comes out with nothing after it,
    // and why two data lines in a row give "a" and "b" and not one joined text.
    const struct {
        const char *name;
        QList<QByteArray> chunks;
        QList<QByteArray> payloads;
    } cases[] = {
        {"plain", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
        {"other fields are ignored", {"event: x\nid: 7\n: comment\nretry: 5\n\ndata: y\n\n"}, {"y"}},
        {"data without its blank is ignored", {"data:x\ndata: z\n"}, {"z"}},
        {"crlf line ends", {"data: a\r\n\r\ndata: b\r\n"}, {"a", "b"}},
        {"lines are not joined", {"data: a\ndata: b\n\n"}, {"a", "b"}},
        {"a line split across chunks", {"da", "ta: {\"k\"", ":1}", "\n"}, {"{\"k\":1}"}},
        {"a character split across chunks", {"data: \xc3", "\xbc\n"}, {"\xc3\xbc"}},
        {"an empty payload", {"data: \n"}, {""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto subscription = hub.subscribe(eventUrl(server, "/lines"), {});
        ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
        for (const QByteArray &chunk : c.chunks) {
            server.sendRaw(chunk);
            // The pause helps each chunk to travel alone; sent back to back they could arrive as
            // one piece and the split cases would test nothing.
            FakeOpenCodeServer::waitUntil([] { return false; }, 5ms);
        }
        ASSERT_TRUE(waitUntil([&] { return subscription->hasPending(); }));
        // The wait above ends at the first payload. This pause gives a second one, or one that
        // should not exist, time to show up before the lists are compared.
        FakeOpenCodeServer::waitUntil([] { return false; }, 20ms);
        EXPECT_EQ(drain(*subscription), c.payloads);
        subscription.reset();
        // All rows use the same address, so the old connection must be gone first; otherwise the
        // next row could take it for its own.
        ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 0; }));
    }
}

TEST_F(EventStreamHubTest, EndsAndFailures)
{
    // Listening briefly on a free port and closing it again yields a port where a connection is
    // refused.
    quint64 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    // The first server refuses with 401 because the subscription below sends no credentials; the
    // second answers 400 with a message in its body, which has to reach the error.
    FakeOpenCodeServer locked;
    locked.setPassword(u"pw"_s);
    FakeOpenCodeServer failing;
    failing.route("GET", u"/event"_s,
                  FakeReply::json(QJsonObject{{u"data"_s, QJsonObject{{u"message"_s, u"no such project"_s}}}}, 400));

    const struct {
        const char *name;
        QByteArray url;
        std::function<void()> act;
        std::optional<Error> error;
    } cases[] = {
        {"the server ends the stream", eventUrl(server, "/end"), [&] { server.closeStreams(); }, std::nullopt},
        {"nobody listens", "http://127.0.0.1:" + QByteArray::number(closedPort) + "/event", [] {},
         Error::transport(QNetworkReply::ConnectionRefusedError, u"Connection refused"_s)},
        {"401 is a failed stream, not an empty one",
         "http://127.0.0.1:" + QByteArray::number(locked.port()) + "/event?directory=/x", [] {},
         Error::http(u"/event"_s, 401, u"HTTP 401, no details"_s)},
        {"an error answer carries its message",
         "http://127.0.0.1:" + QByteArray::number(failing.port()) + "/event?directory=/x", [] {},
         Error::http(u"/event"_s, 400, u"no such project"_s)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int connected = 0;
        auto subscription = hub.subscribe(c.url, {}, [&] { ++connected; });
        // Ending the streams before the connection is up would end nothing, so act() has to wait
        // until the attempt has been settled one way or the other.
        FakeOpenCodeServer::waitUntil([&] { return connected > 0 || subscription->ended(); });
        c.act();
        ASSERT_TRUE(waitUntil([&] { return subscription->ended(); }));
        EXPECT_FALSE(subscription->hasPending());
        // This holds for the failing rows too, even where nobody listens: the callback says that
        // the attempt is settled, not that the stream is up.
        EXPECT_EQ(connected, 1);
        // For a transport failure just the kind and the network code are compared, not the
        // wording. The other rows compare the whole error, where nullopt stands for a clean end.
        if (c.error && c.error->kind == Error::Kind::transport) {
            ASSERT_TRUE(subscription->error());
            EXPECT_EQ(subscription->error()->kind, Error::Kind::transport);
            EXPECT_EQ(subscription->error()->network, c.error->network);
        } else {
            EXPECT_EQ(subscription->error(), c.error);
        }
        // An ended upstream leaves the hub by itself, although the subscription is still held
        // here.
        EXPECT_EQ(hub.upstreamCount(), 0);
    }
}

TEST_F(EventStreamHubTest, SilenceAndOverlongLinesFailTheStream)
{
    // Options are handed over at construction, so the tight limits need a hub of their own.
    EventStreamHub::Options strict = options();
    strict.idleTimeout = 150ms;
    strict.maxLineBytes = 64;
    EventStreamHub strictHub(strict);

    // The server accepts this stream and sends nothing, so after 150 ms of silence it fails with a
    // timeout, which counts as transient.
    auto quiet = strictHub.subscribe(eventUrl(server, "/quiet"), {});
    ASSERT_TRUE(waitUntil([&] { return quiet->ended(); }));
    ASSERT_TRUE(quiet->error());
    EXPECT_EQ(quiet->error()->network, QNetworkReply::TimeoutError);
    EXPECT_TRUE(quiet->error()->isTransient());

    // Without this wait the quiet stream could still be counted, and the next check for one stream
    // would pass before the flooded one had arrived.
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 0; }));
    auto flooded = strictHub.subscribe(eventUrl(server, "/flood"), {});
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    server.sendEventTo(u"/flood"_s, "short");
    // These 106 bytes have no line end. The stream has to fail once the waiting line passes 64
    // bytes, not when the line is complete. The earlier "short" stays readable after the failure.
    server.sendRaw("data: " + QByteArray(100, 'x'));
    ASSERT_TRUE(waitUntil([&] { return flooded->ended(); }));
    EXPECT_EQ(drain(*flooded), QList<QByteArray>{"short"});
    ASSERT_TRUE(flooded->error());
    EXPECT_EQ(flooded->error()->kind, Error::Kind::invalidAnswer);
}

TEST_F(EventStreamHubTest, ASubscriberAfterAnEndOpensAFreshConnection)
{
    auto first = hub.subscribe(eventUrl(server, "/p"), {});
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    server.closeStreams();
    ASSERT_TRUE(waitUntil([&] { return first->ended(); }));
    // The first subscription still exists but has ended; the new one must not be attached to its
    // dead connection, hence the second request.
    auto second = hub.subscribe(eventUrl(server, "/p"), {});
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    EXPECT_EQ(server.requestsTo(u"/event"_s).size(), 2);
    server.sendEvent("again");
    ASSERT_TRUE(waitUntil([&] { return second->hasPending(); }));
    EXPECT_EQ(second->take(), "again");
    // The ended subscription hears nothing of the fresh connection, though the address is the
    // same.
    EXPECT_FALSE(first->hasPending());
}

// The next turn finds the connection up instead of waiting for a new one; it hears nothing of
// what came while nobody followed, and the connection goes once its linger has passed.
TEST_F(EventStreamHubTest, AConnectionOutlivesItsLastSubscriberForItsLinger)
{
    EventStreamHub::Options keeping = options();
    keeping.linger = 300ms;
    EventStreamHub keeper(keeping);

    auto first = keeper.subscribe(eventUrl(server, "/p"), {});
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    server.sendEvent("before");
    ASSERT_TRUE(waitUntil([&] { return first->hasPending(); }));
    first.reset();
    // The two counts part here: the connection is still up while nobody is subscribed to it.
    EXPECT_EQ(keeper.upstreamCount(), 1);
    EXPECT_EQ(keeper.subscriptionCount(), 0);
    server.sendEvent("meanwhile");
    // Gives "meanwhile" time to arrive while nobody listens. If it were still on its way when the
    // next subscriber joins, it would be delivered to that one.
    FakeOpenCodeServer::waitUntil([] { return false; }, 50ms);

    int connected = 0;
    auto second = keeper.subscribe(eventUrl(server, "/p"), {}, [&] { ++connected; });
    EXPECT_EQ(connected, 1) << "told at once: the connection is up";
    EXPECT_EQ(server.requestsTo(u"/event"_s).size(), 1);
    server.sendEvent("after");
    ASSERT_TRUE(waitUntil([&] { return second->hasPending(); }));
    EXPECT_EQ(drain(*second), QList<QByteArray>{"after"});

    // Each time the last one leaves, the linger starts afresh.
    FakeOpenCodeServer::waitUntil([] { return false; }, 200ms);
    second.reset();
    FakeOpenCodeServer::waitUntil([] { return false; }, 200ms);
    // About 200 of the 300 ms have passed since the second reader left. Counted from the first one
    // leaving, some 450 ms would have passed and the connection would be gone.
    EXPECT_EQ(keeper.upstreamCount(), 1);
    EXPECT_EQ(server.streamCount(), 1);
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 0; }));
    EXPECT_EQ(keeper.upstreamCount(), 0);

    // A kept connection the server ends goes at once; the next subscriber opens a fresh one.
    auto third = keeper.subscribe(eventUrl(server, "/p"), {});
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    third.reset();
    server.closeStreams();
    ASSERT_TRUE(waitUntil([&] { return keeper.upstreamCount() == 0; }));
    // Only an answered connection is kept: wait for the answer, not just for the server's side.
    bool answered = false;
    auto fourth = keeper.subscribe(eventUrl(server, "/p"), {}, [&] { answered = true; });
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1 && answered; }));
    // The first, third and fourth subscribers each opened a connection; the second one found the
    // kept one.
    EXPECT_EQ(server.requestsTo(u"/event"_s).size(), 3);

    // A reader that must not start on a kept connection gets a new one when nobody follows the
    // kept one, and shares it when someone does.
    fourth.reset();
    // Makes sure that a kept connection really exists, since otherwise the replacement below would
    // prove nothing.
    ASSERT_EQ(keeper.upstreamCount(), 1);
    auto fifth = keeper.subscribe(eventUrl(server, "/p"), {}, {}, KeptConnection::replace);
    ASSERT_TRUE(waitUntil([&] { return server.requestsTo(u"/event"_s).size() == 4; }));
    // The request count shows the new connection; a stream count back at one shows that the
    // replaced one was closed and not left beside it.
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    EXPECT_EQ(keeper.upstreamCount(), 1);
    // Asks for a replacement too, but now the connection has a follower, so it is shared: the
    // number of requests stays at four.
    auto sixth = keeper.subscribe(eventUrl(server, "/p"), {}, {}, KeptConnection::replace);
    server.sendEvent("shared");
    ASSERT_TRUE(waitUntil([&] { return fifth->hasPending() && sixth->hasPending(); }));
    EXPECT_EQ(server.requestsTo(u"/event"_s).size(), 4);
}

// A kept connection whose server goes away (OpenCode stopped or restarted) goes quietly.
TEST_F(EventStreamHubTest, AKeptConnectionWhoseServerGoesEndsQuietly)
{
    EventStreamHub::Options keeping = options();
    // The linger is far longer than the test needs, so the connection goes because its server went
    // and not because its time was up.
    keeping.linger = 10s;
    EventStreamHub keeper(keeping);
    auto gone = std::make_unique<FakeOpenCodeServer>();
    auto subscription = keeper.subscribe(eventUrl(*gone, "/p"), {});
    ASSERT_TRUE(waitUntil([&] { return gone->streamCount() == 1; }));
    gone->sendEvent("one");
    // A received payload proves that the connection was answered, and an unanswered one would not
    // be kept after the reset.
    ASSERT_TRUE(waitUntil([&] { return subscription->hasPending(); }));
    subscription.reset();
    ASSERT_EQ(keeper.upstreamCount(), 1);

    // Capturing starts just before the server goes, so lines logged while setting up do not count.
    // After that a single line fails the test.
    test::LogCapture log;
    gone.reset();
    ASSERT_TRUE(waitUntil([&] { return keeper.upstreamCount() == 0; }));
    for (const auto &line : log.lines())
        ADD_FAILURE() << line.category.toStdString() << ": " << line.message.toStdString();
}

// The HTTP session the hub borrows its connections from goes first, as the application's
// children go: the hub ends every connection, kept or followed, before the session aborts them,
// so nothing reads a closed reply or rearms a timer then. Either way round, every reader ends.
TEST_F(EventStreamHubTest, ItsSessionGoingFirstEndsEveryConnectionQuietly)
{
    for (const bool sessionFirst : {true, false}) {
        SCOPED_TRACE(sessionFirst ? "the session goes first" : "the hub goes first");
        EventStreamHub::Options keeping = options();
        keeping.linger = 10s;
        // The hub gets a bare pointer to the session and does not own it, so the test can destroy
        // the two in either order.
        auto http = std::make_unique<OpenCodeHttp>();
        auto keeper = std::make_unique<EventStreamHub>(keeping, http.get());
        auto left = keeper->subscribe(eventUrl(server, "/kept"), {});
        auto followed = keeper->subscribe(eventUrl(server, "/followed"), {});
        ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 2; }));
        // Sent without naming a directory, the event goes to both streams. Having received it,
        // both connections count as answered, so the one left below is kept.
        server.sendEvent("one");
        ASSERT_TRUE(waitUntil([&] { return left->hasPending() && followed->hasPending(); }));
        left.reset();
        ASSERT_EQ(keeper->upstreamCount(), 2) << "one kept, one followed";

        test::LogCapture log;
        if (sessionFirst) {
            http.reset();
            // Checked without waiting: the connections have to be gone by the time the session's
            // destructor returns.
            EXPECT_EQ(keeper->upstreamCount(), 0);
            keeper.reset();
        } else {
            keeper.reset();
            http.reset();
        }
        // The subscription outlives both the hub and the session. It has ended without an error,
        // and the payload that came before can still be read.
        EXPECT_TRUE(followed->ended());
        EXPECT_FALSE(followed->error().has_value());
        EXPECT_EQ(drain(*followed), QList<QByteArray>{"one"});
        for (const auto &line : log.lines())
            ADD_FAILURE() << line.category.toStdString() << ": " << line.message.toStdString();
        // Both rounds use the same server, so the next one must not count streams left over from
        // this one.
        ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 0; }));
    }
}

// Only so many connections nobody follows are kept; the one left longest goes first, and one
// whose answer had not begun is not kept at all.
TEST_F(EventStreamHubTest, KeptConnectionsAreFewAndAnsweredOnes)
{
    EventStreamHub::Options keeping = options();
    keeping.linger = 10s;
    keeping.maxLingering = 2;
    EventStreamHub keeper(keeping);

    std::vector<std::unique_ptr<EventSubscription>> subscriptions;
    for (const char *directory : {"/a", "/b", "/c"})
        subscriptions.push_back(keeper.subscribe(eventUrl(server, directory), {}));
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 3; }));
    // The server having three streams does not mean that the hub has its answers yet, and an
    // unanswered connection would be dropped below for a different reason than the limit.
    FakeOpenCodeServer::waitUntil([] { return false; }, 50ms);
    // They leave in the order a, b, c. When c goes, three would be lingering with room for two, so
    // a, which has been left longest, is closed.
    for (auto &subscription : subscriptions)
        subscription.reset();
    EXPECT_EQ(keeper.upstreamCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 2; }));
    // With the log emptied, a request seen from here on means that a connection could not be
    // reused.
    server.clearRequests();
    auto b = keeper.subscribe(eventUrl(server, "/b"), {});
    auto c = keeper.subscribe(eventUrl(server, "/c"), {});
    auto a = keeper.subscribe(eventUrl(server, "/a"), {});
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 3; }));
    ASSERT_EQ(server.requestsTo(u"/event"_s).size(), 1);
    EXPECT_EQ(server.requestsTo(u"/event"_s).first().target, "/event?directory=/a") << "the one left first went";

    FakeOpenCodeServer silent;
    // The server takes the request but holds back its answer, so this connection never gets as far
    // as being answered.
    silent.route("GET", u"/event"_s, FakeReply::hold());
    auto waiting = keeper.subscribe(eventUrl(silent, "/p"), {});
    ASSERT_TRUE(waitUntil([&] { return silent.heldCount() == 1; }));
    waiting.reset();
    // The limit on lingering plays no part here: a, b and c are followed, so an answered
    // connection would have been kept and counted as a fourth.
    EXPECT_EQ(keeper.upstreamCount(), 3) << "only the three followed ones";
}

TEST_F(EventStreamHubTest, AReaderWaitsForTheNextPayload)
{
    auto subscription = hub.subscribe(eventUrl(server, "/p"), {});
    // The reader asks before the connection is up. Its task takes the first payload, and the
    // second one stays queued for the next call.
    auto next = subscription->next();
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    server.sendEvent("first");
    server.sendEvent("second");
    EXPECT_EQ(test::await(next), QByteArray("first"));
    EXPECT_EQ(test::await(subscription->next()), QByteArray("second"));
    auto waiting = subscription->next();
    server.closeStreams();
    // When the stream ends, a waiting reader gets nullopt, which is also how a reading loop learns
    // to stop.
    EXPECT_EQ(test::await(waiting), std::nullopt);

    // A reader left waiting when its subscription or stream goes away is released, not stranded.
    auto other = hub.subscribe(eventUrl(server, "/other"), {});
    auto stranded = other->next();
    other.reset();
    EXPECT_EQ(test::await(stranded), std::nullopt);
    // The adapter is a temporary that is gone after this statement, so the stream has to work
    // without it.
    auto stream = OpenCodeAdapter(server.port()).events(u"/other"_s, {}, &hub);
    auto strandedEvent = stream->next();
    stream.reset();
    EXPECT_EQ(test::await(strandedEvent), std::nullopt);
}

// --- the adapter's stream -------------------------------------------------------------------

TEST_F(EventStreamHubTest, AdapterStreamIsAuthenticatedAndYieldsObjects)
{
    server.setPassword(u"secret"_s);
    const OpenCodeAdapter adapter(server.port(), OpenCodeAdapter::API::v1, u"secret"_s);
    bool connected = false;
    auto events = adapter.events(u"/tmp/my project&co"_s, [&] { connected = true; }, &hub);
    ASSERT_TRUE(waitUntil([&] { return connected; }));
    const auto sent = server.requestsTo(u"/event"_s);
    ASSERT_EQ(sent.size(), 1);
    // The space and the "&" are escaped and the slashes kept. A bare "&" would end the directory
    // value and begin another query item.
    EXPECT_EQ(sent[0].target, "/event?directory=/tmp/my%20project%26co");
    EXPECT_EQ(sent[0].header("authorization"), adapter.authorization());

    // Four payloads, two objects: an array is valid JSON but no object, and "not json" does not
    // parse. Both are skipped without ending the stream or leaving an error.
    server.sendEvent(QByteArray(R"({"type":"session.idle","properties":{"sessionID":"s"}})"));
    server.sendEvent("[1,2]");
    server.sendEvent("not json");
    server.sendEvent(QByteArray(R"({"type":"server.heartbeat","properties":{}})"));
    server.closeStreams();
    QStringList types;
    // The server closed its streams right after sending, so what had already been sent must still
    // come out before the nullopt that ends the loop.
    while (auto event = test::await(events->next()))
        types.append(event->value(u"type").toString());
    EXPECT_EQ(types, (QStringList{u"session.idle"_s, u"server.heartbeat"_s}));
    EXPECT_FALSE(events->error());

    // Without the password the stream fails with the server's refusal.
    auto refused = OpenCodeAdapter(server.port(), OpenCodeAdapter::API::v1, u"wrong"_s).events(u"/x"_s, {}, &hub);
    EXPECT_EQ(test::await(refused->next()), std::nullopt);
    EXPECT_EQ(refused->error(), Error::http(u"/event"_s, 401, u"HTTP 401, no details"_s));
}

TEST_F(EventStreamHubTest, ASinkTakesEachEventAsItArrivesThenTheEndOnce)
{
    const OpenCodeAdapter adapter(server.port());
    QStringList types;
    // Keeps every call and not a mere flag, so a second end would show. An element holding nullopt
    // stands for a clean end.
    std::vector<std::optional<Error>> ends;
    // A plain subscription to the address the adapter's stream uses; it shares the connection and
    // serves as the control for what the hub passed on.
    auto reader = hub.subscribe(eventUrl(server, "/p"), {});
    auto stream = OpenCodeEventStream::open(
        adapter, u"/p"_s, {}, &hub,
        EventSink{[&](QJsonObject event) { types.append(event.value(u"type").toString()); },
                  [&](const std::optional<Error> &error) { ends.push_back(error); }});
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; })) << "one connection for both readers";

    server.sendEvent(QByteArray(R"({"type":"a","properties":{}})"));
    server.sendEvent("not json");
    server.sendEvent(QByteArray(R"({"type":"b","properties":{}})"));
    ASSERT_TRUE(waitUntil([&] { return types.size() == 2; }));
    EXPECT_EQ(types, (QStringList{u"a"_s, u"b"_s}));
    EXPECT_EQ(stream->poll(), std::nullopt) << "a stream with a sink keeps nothing";
    server.closeStreams();
    ASSERT_TRUE(waitUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, (std::vector<std::optional<Error>>{std::nullopt}));
    // Three and not two, because the hub hands out raw payloads; "not json" is dropped later, in
    // the stream that parses them.
    EXPECT_EQ(drain(*reader).size(), 3) << "the other reader still gets every payload";
}

TEST_F(EventStreamHubTest, ASinkThatClosesItsStreamMidDeliveryLeavesTheOthersTheirEvents)
{
    const OpenCodeAdapter adapter(server.port());
    // Declared before it is opened because the sink refers to it. The variable has been assigned
    // by the time an event arrives and the sink closes it.
    std::unique_ptr<OpenCodeEventStream> stream;
    int taken = 0;
    bool ended = false;
    stream = OpenCodeEventStream::open(adapter, u"/p"_s, {}, &hub,
                                       EventSink{[&](QJsonObject) {
                                                     ++taken;
                                                     // The stream closes from inside its own callback,
                                                     // while the hub is still passing on payloads. The
                                                     // hub's walk over its subscribers has to bear one of
                                                     // them leaving.
                                                     stream->close();
                                                 },
                                                 [&](const std::optional<Error> &) { ended = true; }});
    auto reader = hub.subscribe(eventUrl(server, "/p"), {});
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));

    // One chunk of three lines: the close comes while the hub hands them out.
    server.sendRaw(QByteArray("data: " R"({"type":"a","properties":{}})" "\n\n"
                              "data: " R"({"type":"b","properties":{}})" "\n\n"
                              "data: " R"({"type":"c","properties":{}})" "\n\n"));
    QList<QByteArray> got;
    // drain empties the queue on each try, so the payloads are gathered across tries until all
    // three are there.
    ASSERT_TRUE(waitUntil([&] {
        got += drain(*reader);
        return got.size() == 3;
    })) << "the other reader gets every payload";
    EXPECT_EQ(taken, 1) << "nothing reaches a sink after its stream closed";
    EXPECT_FALSE(ended) << "nor the end";
    EXPECT_EQ(server.streamCount(), 1) << "the connection stays for the other reader";
}

// A v2 server reads the event stream's credentials only from its auth_token query item: the
// base64 of "opencode:" + password, percent-encoded as a query value ("+" and "=" escaped,
// "/" kept). The strict fake refuses anything else with 401.
TEST_F(EventStreamHubTest, V2StreamCarriesItsCredentialsAsTheAuthTokenAndBeats)
{
    // Puts the strict v2 behaviour on the fixture's own server, so the helpers and the hub work on
    // it unchanged.
    test::FakeOpenCodeV2 strict{server};
    const QString password = u"aþÿÿ"_s; // its credentials hold "+", "/" and "="
    server.setPassword(password);
    const OpenCodeAdapter adapter(server.port(), OpenCodeAdapter::API::v2, password);
    bool connected = false;
    auto events = adapter.events(u"/ignored"_s, [&] { connected = true; }, &hub);
    ASSERT_TRUE(waitUntil([&] { return connected; }));
    EXPECT_FALSE(events->atEnd());
    const FakeRequest opened = server.requestsTo(u"/api/event"_s).first();
    // The directory passed above does not appear: a v2 stream is not opened for one directory.
    EXPECT_EQ(opened.target, "/api/event?auth_token=b3BlbmNvZGU6YcO%2Bw7/Dvw%3D%3D");
    server.sendEvent(QByteArray(R"({"type":"a","data":{}})"));
    const auto first = test::await(events->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value(u"type").toString(), u"a"_s);
    // The test sends nothing more, so the next value is the heartbeat, and the fixture's 100 ms
    // interval keeps the wait for it short.
    const auto beat = test::await(events->next());
    EXPECT_EQ(beat, OpenCodeEventStream::heartbeat());
    events.reset();
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 0; }));
    EXPECT_TRUE(strict.refused().isEmpty());

    // The header alone does not open it, and the refusal names the route, not the address.
    const QByteArray bare = "http://127.0.0.1:" + QByteArray::number(server.port()) + "/api/event";
    auto headerOnly = hub.subscribe(bare, *adapter.authorization());
    ASSERT_TRUE(waitUntil([&] { return headerOnly->ended(); }));
    EXPECT_EQ(headerOnly->error(), Error::http(u"/api/event"_s, 401, u"HTTP 401, no details"_s));
    auto wrong = OpenCodeAdapter(server.port(), OpenCodeAdapter::API::v2, u"wrong"_s).events(u"/x"_s, {}, &hub);
    EXPECT_EQ(test::await(wrong->next()), std::nullopt);
    ASSERT_TRUE(wrong->error());
    // The description holds the path alone. The query, which carries the credentials, must not get
    // into messages.
    EXPECT_EQ(wrong->error()->description(), u"OpenCode /api/event: HTTP 401, no details"_s);

    // Without a password there is no query at all.
    server.setPassword(std::nullopt);
    // Without this, first() below would still return a request from the password part.
    server.clearRequests();
    auto open = OpenCodeAdapter(server.port(), OpenCodeAdapter::API::v2).events(u"/x"_s, {}, &hub);
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 1; }));
    EXPECT_EQ(server.requestsTo(u"/api/event"_s).first().target, "/api/event");
}

// A file's event is one line of many megabytes: its payload comes out whole, and the
// upstream does not keep the line's room (nor a copy) once it is handed on.
TEST(EventStreamPayloads, ALongEventLeavesWholeAndItsRoomIsGivenBack)
{
    // The braces just make the ends recognisable; payloads are cut out as bytes here and not
    // parsed.
    QByteArray big(3 * 1024 * 1024, 'x');
    big[0] = '{';
    big[big.size() - 1] = '}';
    const struct {
        const char *name;
        QByteArray stream;
        QList<QByteArray> payloads;
        QByteArray next; // what completes the line left waiting, and its payload
    } cases[] = {
        {"alone", "data: " + big + "\n", {big}, "data: n\n"},
        {"with a carriage return and a short event after", "data: " + big + "\r\n\r\ndata: {}\r\n", {big, "{}"}, "data: n\n"},
        {"with the start of the next line", "data: " + big + "\ndata: {\"a\"", {big}, ":1}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LineFramer framer;
        QList<QByteArray> got;
        // Feeds the stream in pieces of 64 KiB, as a network would. The "alone" row is 3 MiB plus
        // 7 bytes, which makes 48 full pieces and a last one of 7, so the payload is complete only
        // on the final call.
        for (qsizetype at = 0; at < c.stream.size(); at += 64 * 1024)
            got += EventStreamHub::payloads(framer, QByteArrayView(c.stream).sliced(at, std::min<qsizetype>(64 * 1024, c.stream.size() - at)));
        ASSERT_EQ(got.size(), c.payloads.size());
        // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of text.
        for (qsizetype i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == c.payloads[i]) << "payload " << i << " of " << got[i].size() << " bytes";
        // Growing for the long line is fine while it arrives; once the payload is out, the
        // framer's buffer has to be below the long-line mark again.
        EXPECT_LT(framer.capacity(), LineFramer::longLine);
        // The same framer goes on being used, because giving back room must not lose a line that
        // has begun: the waiting start {"a" and the rest :1} have to make one payload.
        const QList<QByteArray> after = EventStreamHub::payloads(framer, c.next);
        EXPECT_EQ(after.size(), 1);
    }
}

TEST(EventStreams, TwentyOpenStreamsDoNotHoldUpCalls)
{
    FakeOpenCodeServer server;
    server.route("POST", u"/session/s/command"_s, FakeReply::hold());
    const OpenCodeAdapter adapter(server.port());
    std::vector<std::unique_ptr<OpenCodeEventStream>> streams;
    // Every stream gets a directory of its own, so none can share another's connection and the
    // server sees twenty.
    for (int i = 0; i < 20; ++i)
        streams.push_back(adapter.events(u"/project/"_s + QString::number(i)));
    ASSERT_TRUE(waitUntil([&] { return server.streamCount() == 20; }));

    std::vector<QCoro::Task<OpenCodeAdapter::Outcome<QJsonValue>>> slow;
    for (int i = 0; i < 16; ++i)
        slow.push_back(adapter.request("POST", u"/session/s/command"_s, std::nullopt, QJsonObject{},
                                       OpenCodeAdapter::commandTimeout));
    // Twenty streams and sixteen unanswered commands are open at this point. Qt's network manager
    // runs six requests at a time to one host by default, so if they all drew on one such
    // allowance, the health call below would wait behind them.
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 16; }));
    EXPECT_TRUE(test::await(adapter.request("GET", u"/global/health"_s)).ok());

    server.sendEvent(QByteArray(R"({"type":"ping","properties":{}})"));
    for (auto &stream : streams) {
        const auto event = test::await(stream->next());
        ASSERT_TRUE(event);
        EXPECT_EQ(event->value(u"type").toString(), u"ping"_s);
    }
    // The held commands must be released before they are awaited, or each would wait until its
    // timeout.
    server.releaseHeld(FakeReply::empty());
    for (auto &task : slow)
        EXPECT_TRUE(test::await(task).ok());
}

} // namespace
} // namespace kestrel
