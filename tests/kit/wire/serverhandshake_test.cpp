#include "kit/wire/serverhandshake.h"

#include "handshakefixture.h"
#include "kit/wire/constants.h"
#include "kit/wire/handshaketext.h"
#include "kit/wire/security.h"
#include "kit/core/base64.h"
#include "kit/wire/largeline.h"
#include "kit/wire/squeeze.h"
#include "support/logcapture.h"
#include "support/manualtimers.h"
#include "support/memorytransport.h"

namespace kestrel::Wire {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace test;

// Three distinct keys that the links trust. Where a test needs a client nobody trusts it uses
// key(9), which is in no link's list.
const QByteArray loopbackKey = key(1);
const QByteArray peerA = key(2);
const QByteArray peerB = key(3);
const QString clientNonce = u"00112233445566778899aabbccddeeff"_s;

// A server end started over an in-memory pipe, with a raw client on the other end.
struct Link {
    // The pipe ends are declared before the server and the client that use them. Members are
    // destroyed in reverse order, so both users are gone before the transports they point to.
    std::unique_ptr<kestrel::test::MemoryTransport> serverEnd;
    std::unique_ptr<kestrel::test::MemoryTransport> clientEnd;
    // The server asks for the keys and the paired flag through callbacks that capture this Link,
    // so a Link has to stay at the address where it was built.
    QList<TrustedKey> keys;
    bool paired = false;
    std::unique_ptr<ServerHandshake> server;
    std::unique_ptr<RawPeer> client;
    QList<std::pair<Auth, bool>> authenticated;
    QList<Request> requests;
    int closes = 0;

    explicit Link(QList<TrustedKey> trusted = {{loopbackKey, true}, {peerA, false}, {peerB, false}},
                  bool anyPaired = true, std::chrono::milliseconds closeDelay = 0ms)
        : keys(std::move(trusted)), paired(anyPaired)
    {
        std::tie(serverEnd, clientEnd) = kestrel::test::makeMemoryPipe();
        server = std::make_unique<ServerHandshake>(
            serverEnd.get(), ServerHandshake::Trust{[this] { return keys; }, [this] { return paired; }});
        // Set before start so that it holds for the first refusal. With the default of 0 ms a
        // refused link closes without a pause, which keeps the tests quick.
        server->setCloseDelay(closeDelay);
        // The server is also the context object of these connections, so they end with it when a
        // test deletes the server early.
        QObject::connect(server.get(), &ServerHandshake::authenticated, server.get(),
                         [this](const Auth &auth, bool loopback) { authenticated.append({auth, loopback}); });
        QObject::connect(server.get(), &ServerHandshake::requestReceived, server.get(),
                         [this](const Request &request) { requests.append(request); });
        QObject::connect(server.get(), &ServerHandshake::closed, server.get(), [this] { ++closes; });
        // Started only after the signals are connected, so nothing it emits can be missed.
        server->start();
        client = std::make_unique<RawPeer>(*clientEnd);
        EXPECT_TRUE(client->waitLines(1));
    }

    QString nonce() const { return server->serverNonce(); }
    // Works only with a key the link trusts: any other is refused, the signal never comes and the
    // wait fails. The server's nonce is read at the moment of the call, as the tag must cover this
    // link's own challenge.
    void authenticate(const QByteArray &withKey, std::optional<bool> compress = true)
    {
        client->sendLine(authLine(withKey, nonce(), clientNonce, u"Phone"_s, compress));
        EXPECT_TRUE(waitFor([&] { return !authenticated.isEmpty(); }));
    }
    SecureChannel clientChannel(const QByteArray &withKey) const
    {
        return *SecureChannel::derive(withKey, nonce(), clientNonce);
    }
};

TEST(ServerHandshake, OpensWithAPlainChallengeCarryingItsNonce)
{
    Link link;
    const Event challenge = link.client->plainEvent(0);
    EXPECT_EQ(challenge.kind, u"challenge");
    EXPECT_EQ(challenge.text, link.nonce());
    EXPECT_EQ(link.nonce().size(), 32);
    EXPECT_EQ(link.server->state(), ServerHandshake::State::awaitingAuthentication);
    // A client that says nothing stays connected: no deadline before authentication.
    QTest::qWait(30);
    EXPECT_FALSE(link.client->closed);
}

TEST(ServerHandshake, RefusesWithTheTextThatFitsAndClosesAfterwards)
{
    // Sealed under a trusted key but for a made-up nonce. It only needs to look like a sealed
    // line, since nothing sealed is accepted before authentication.
    const auto sealedBeforeAuth = [] {
        return sealedLine(*SecureChannel::derive(loopbackKey, u"x"_s, clientNonce), R"({"kind":"projects"})");
    };
    struct Case {
        const char *what;
        bool paired;
        std::function<QByteArray(const QString &nonce)> line;
        QStringView text;
    };
    // Two kinds of refusal are told apart. A line that is not a complete auth message gets the
    // "expected authentication" text, whatever keys exist. A well-formed one whose tag verifies
    // under no key gets a text chosen by whether any device is paired.
    const Case cases[] = {
        {"empty line", true, [](const QString &) { return QByteArray(); }, HandshakeText::expectedAuthentication},
        {"not JSON", true, [](const QString &) { return QByteArray("hello"); },
         HandshakeText::expectedAuthentication},
        {"a request instead", true, [](const QString &) { return QByteArray(R"({"kind":"projects"})"); },
         HandshakeText::expectedAuthentication},
        {"a sealed envelope", true, [&](const QString &) { return sealedBeforeAuth(); },
         HandshakeText::expectedAuthentication},
        {"auth without a tag", true,
         [](const QString &) { return QByteArray(R"({"kind":"auth","name":"a","nonce":"00"})"); },
         HandshakeText::expectedAuthentication},
        {"right tag, wrong kind", true,
         [](const QString &nonce) {
             // The tag is right and the key trusted, so only the capital letter in the kind can
             // cause the refusal: kinds are compared with case.
             return authLine(peerA, nonce, clientNonce, u"Phone"_s).replace(R"("kind":"auth")", R"("kind":"Auth")");
         },
         HandshakeText::expectedAuthentication},
        {"unknown key, devices paired", true,
         [](const QString &nonce) { return authLine(key(9), nonce, clientNonce, u"Phone"_s); },
         HandshakeText::notPairedWithThisMac},
        {"unknown key, nothing paired", false,
         [](const QString &nonce) { return authLine(key(9), nonce, clientNonce, u"Phone"_s); },
         HandshakeText::noPairedDevices},
        {"tag for another challenge", true,
         [](const QString &) { return authLine(peerA, u"0123456789abcdef0123456789abcdef"_s, clientNonce, u"Phone"_s); },
         HandshakeText::notPairedWithThisMac},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link({{loopbackKey, true}, {peerA, false}}, c.paired);
        link.client->sendLine(c.line(link.nonce()));
        // The challenge, the failure and the closing done event. All three are plain, because
        // without a verified key there is no channel to seal them with.
        ASSERT_TRUE(link.client->waitLines(3));
        const Event failed = link.client->plainEvent(1);
        EXPECT_EQ(failed.kind, u"failed");
        EXPECT_EQ(failed.text, c.text.toString());
        EXPECT_EQ(failed.local, std::nullopt);
        EXPECT_EQ(link.client->plainEvent(2), Event(Wire::EventKind::done));
        ASSERT_TRUE(link.client->waitClosed());
        EXPECT_EQ(link.client->lines.size(), 3);
        EXPECT_EQ(link.closes, 1);
        EXPECT_TRUE(link.authenticated.isEmpty());
        // A refused link never gets a channel, and a later send reports false instead of letting
        // an event out in plain text.
        EXPECT_FALSE(link.server->channel());
        EXPECT_FALSE(link.server->send(Event(Wire::EventKind::projects)));
    }
}

TEST(ServerHandshake, TakesTheFirstKeyTheTagVerifiesUnder)
{
    struct Case {
        const char *what;
        QList<TrustedKey> keys;
        QByteArray clientKey;
        bool loopback;
    };
    // Keys are tried in list order and the first match decides. In the last case peerA stands in
    // the list twice, first as loopback and then as paired, so the link counts as loopback.
    const Case cases[] = {
        {"loopback key", {{loopbackKey, true}, {peerA, false}}, loopbackKey, true},
        {"second paired device", {{loopbackKey, true}, {peerA, false}, {peerB, false}}, peerB, false},
        {"a key both loopback and paired counts as loopback", {{peerA, true}, {peerA, false}}, peerA, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(c.keys);
        link.authenticate(c.clientKey);
        ASSERT_EQ(link.authenticated.size(), 1);
        EXPECT_EQ(link.authenticated[0].first.name, u"Phone");
        EXPECT_EQ(link.authenticated[0].second, c.loopback);
        EXPECT_EQ(link.server->state(), ServerHandshake::State::authenticated);
        ASSERT_TRUE(link.server->channel());
        // Equal keys on both ends show that the server derived its channel from the key that
        // matched, not from another one in the list.
        EXPECT_EQ(link.server->channel()->key(), link.clientChannel(c.clientKey).key());
    }
}

TEST(ServerHandshake, AcceptsANameBeyondAsciiThroughItsUtf8Bytes)
{
    Link link;
    // Holds an accent, a curly apostrophe and an emoji that takes two UTF-16 units. Both ends must
    // hash the same UTF-8 bytes for the tag to match.
    const QString name = u"Zoë’s iPhone 📱"_s;
    link.client->sendLine(authLine(peerA, link.nonce(), clientNonce, name));
    ASSERT_TRUE(waitFor([&] { return !link.authenticated.isEmpty(); }));
    EXPECT_EQ(link.authenticated[0].first.name, name);
}

TEST(ServerHandshake, LogsTheClientsNameWithoutItsLineBreaksAndCutShort)
{
    // The name closes the quote, breaks the line and goes on like a genuine log entry. The 200
    // trailing letters push it past the length a log line may give a name.
    const QString forged = u"Phone'\n2026-01-01 kestrel.server: authenticated 'Mac"_s + QString(200, u'x');
    const struct {
        const char *what;
        QByteArray key;
        QtMsgType type;
        const char *start;
    } cases[] = {
        {"authenticated", peerA, QtInfoMsg, "authenticated 'Phone'?2026-01-01 kestrel.server: authenticated 'Mac"},
        {"refused", key(9), QtCriticalMsg, "auth failed for 'Phone'?2026-01-01 kestrel.server: authenticated 'Mac"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kestrel::test::LogCapture log;
        Link link;
        link.client->sendLine(authLine(c.key, link.nonce(), clientNonce, forged));
        ASSERT_TRUE(waitFor([&] { return !log.messages(u"kestrel.server"_s).isEmpty(); }));
        const auto line = log.lines().constLast();
        EXPECT_EQ(line.type, c.type);
        EXPECT_TRUE(line.message.startsWith(QString::fromUtf8(c.start))) << line.message.toStdString();
        EXPECT_FALSE(line.message.contains(u'\n'));
        // The name alone is over 200 characters, so a line below 120 proves the cut. The check
        // after it wants an ellipsis and then the closing quote, so a reader can see that the name
        // was shortened.
        EXPECT_LT(line.message.size(), 120);
        EXPECT_TRUE(line.message.contains(u"x\u2026'"_s));
    }
}

TEST(ServerHandshake, AFloodOfRefusalsWritesOneLineAndOneSummaryPerWindow)
{
    kestrel::test::LogCapture log;
    kestrel::test::ManualTimers timers;
    // One log shared by all the servers, as the counting has to span links. Its timers move only
    // when the test advances them, so the window cannot run out during the flood, however slow the
    // machine.
    const auto refusals = std::make_shared<RefusalLog>(lcServer(), &timers);
    // The links of a flood, a batch at a time: each sends a tag no key verifies.
    const auto refuse = [&](int count, const QString &address) {
        // Declared before the servers so that it outlives them. The vector may move its elements
        // as it grows, but the transports stay where they are on the heap, so the raw pointers
        // given to the servers remain good.
        std::vector<std::pair<std::unique_ptr<kestrel::test::MemoryTransport>, std::unique_ptr<kestrel::test::MemoryTransport>>> pipes;
        std::vector<std::unique_ptr<ServerHandshake>> servers;
        for (int i = 0; i < count; ++i) {
            auto &[serverEnd, clientEnd] = pipes.emplace_back(kestrel::test::makeMemoryPipe());
            serverEnd->setPeerAddress(address);
            auto &server = servers.emplace_back(std::make_unique<ServerHandshake>(
                serverEnd.get(), ServerHandshake::Trust{[] { return QList<TrustedKey>{{peerA, false}}; }, [] { return true; }}));
            server->setRefusalLog(refusals);
            server->start();
            clientEnd->start();
            // The tag fails twice over: no server trusts key(9), and the nonce is not one any of
            // them issued.
            clientEnd->send(authLine(key(9), u"any nonce"_s, clientNonce, u"Eve"_s) + '\n');
        }
        // Waits for the whole batch before the pipes and servers go out of scope, since a link
        // destroyed earlier might never have been refused and the count would come out short.
        ASSERT_TRUE(waitFor([&] {
            return std::all_of(servers.begin(), servers.end(),
                               [](const auto &s) { return s->state() != ServerHandshake::State::awaitingAuthentication; });
        }));
    };
    // Ten batches of 500 make 5000 refusals, and the single one from the second address makes
    // 5001. The first is logged at once, which leaves 5000 for the summary.
    for (int i = 0; i < 10; ++i)
        refuse(500, u"192.0.2.1"_s);
    refuse(1, u"192.0.2.2"_s);
    // The refusal from the second address gets no line of its own: the window holds for all
    // addresses together, and that address shows up only in the summary's count.
    EXPECT_EQ(log.messages(u"kestrel.server"_s), QStringList{u"auth failed for 'Eve' from 192.0.2.1"_s});
    timers.advance(RefusalLog::window);
    EXPECT_EQ(log.messages(u"kestrel.server"_s),
              (QStringList{u"auth failed for 'Eve' from 192.0.2.1"_s,
                           u"auth failed: 5000 more in the last 10 s, from 2 addresses"_s}));
}

TEST(ServerHandshake, ReadyAndEventsAreSealedAndCompressedOnlyForAClientThatSaidSo)
{
    // Each entry pairs what the client said about compression in its auth line with whether the
    // server may compress for it.
    for (const auto &c : compressFlags) {
        SCOPED_TRACE(c.what);
        Link link;
        link.authenticate(peerA, c.compress);
        EXPECT_EQ(link.server->peerCompresses(), c.compressed);
        Capabilities capabilities;
        capabilities.opencodeVersion = u"1.19.5"_s;
        ASSERT_TRUE(link.server->sendReady(capabilities));
        // One event long enough to be worth compressing and one that is not, so the test covers
        // both the client's consent and the size.
        const Event big = withText("failed", longText(20000));
        const Event small = withText("failed", u"short"_s);
        ASSERT_TRUE(link.server->send(big));
        ASSERT_TRUE(link.server->send(small));
        ASSERT_TRUE(link.client->waitLines(4));
        const SecureChannel channel = link.clientChannel(peerA);
        const Event ready = link.client->sealedEvent(channel, 1);
        EXPECT_EQ(ready.kind, u"ready");
        // The server states here that it can take compressed lines itself, whatever the client
        // said about its own side.
        EXPECT_EQ(ready.compress, true);
        EXPECT_EQ(ready.capabilities, capabilities);
        QByteArray payload;
        EXPECT_EQ(link.client->sealedEvent(channel, 2, &payload), big);
        // A leading zero byte marks a compressed payload, while plain JSON begins with a brace.
        // The short event stays plain even for a client that accepts compression.
        EXPECT_EQ(payload.startsWith('\0'), c.compressed);
        EXPECT_EQ(link.client->sealedEvent(channel, 3, &payload), small);
        EXPECT_TRUE(payload.startsWith('{'));
    }
}

TEST(ServerHandshake, LargeEventsAreSealedOffTheMainThreadAndEveryEventLeavesInOrder)
{
    const auto budget = std::make_shared<ByteBudget>(8 * 1024 * 1024);
    Link link;
    // Handed over before authentication, so that whatever the request side draws once the link is
    // authenticated is already counted in the figure read below.
    link.server->setBudget(budget);
    link.authenticate(peerA);
    const qint64 requestSide = budget->used(); // the room the request side's buffer takes
    // Short events sit before, between and after the large ones. A short one is ready sooner than
    // the large one ahead of it, so it has to be held back for the order to survive.
    const QList<Event> events{withText("status", u"first"_s), withText("file", longText(300000)),
                              withText("status", u"behind the first large one"_s),
                              withText("file", longText(500000)), Event::done()};
    for (const Event &event : events)
        ASSERT_TRUE(link.server->send(event));
    ASSERT_TRUE(link.client->waitLines(1 + events.size()));
    const SecureChannel channel = link.clientChannel(peerA);
    for (qsizetype i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(link.client->sealedEvent(channel, 1 + i), events[i]);
    }
    // Everything left; nothing stays drawn for it.
    EXPECT_EQ(link.server->unsent(), 0);
    EXPECT_EQ(budget->used(), requestSide);
}

TEST(ServerHandshake, ALargeAnswerIsCountedWholeFromTheMomentItIsHandedOverAndMadeLater)
{
    constexpr qint64 mib = 1024 * 1024;
    Event file(Wire::EventKind::file);
    // Random bytes, which do not compress, so the 4 MiB cannot shrink on the way and hide what the
    // answer really costs.
    file.file = FileContent{u"big.png"_s, 4 * mib, std::nullopt, Security::randomBytes(4 * mib), std::nullopt, std::nullopt};
    const qint64 drawn = LargeLine::memoryFor(file);
    // Both budgets get 1 MiB on top, which leaves room for the request side. Base64 turns 4 MiB
    // into about 5.3 MiB, so the second budget is about 6.3 MiB, and the log line gives it as 6
    // because the division drops the rest.
    const struct {
        const char *name;
        qint64 budget;
        bool delivered;
    } cases[] = {
        {"room for the file and its line", drawn + mib, true},
        // Enough for its JSON alone, which is all that used to be counted: the file's bytes and
        // the line made of them would have held far more than the budget.
        {"room for its JSON only", Base64::encodedSize(4 * mib) + mib, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = std::make_shared<ByteBudget>(c.budget);
        kestrel::test::LogCapture log;
        Link link;
        link.server->setBudget(budget);
        link.authenticate(peerA);
        const qint64 requestSide = budget->used();
        // The decision falls inside this call: false means the server has put its own failure in
        // the answer's place.
        const bool taken = link.server->send(file);
        EXPECT_EQ(taken, c.delivered);
        if (!c.delivered) {
            // Refused in words the client can act on, never closed without one; nothing the
            // owner sends after that goes out, and nothing stays drawn for it.
            ASSERT_TRUE(link.client->waitLines(3));
            const SecureChannel channel = link.clientChannel(peerA);
            // The second argument goes with refusals that may succeed later, like this one. The
            // refusals for a request that is simply too large leave it out.
            Event busy = Event::failed(u"big.png can't be sent right now: other large answers are still on their "
                                       u"way. Try again in a moment."_s,
                                       true);
            EXPECT_EQ(link.client->sealedEvent(channel, 1), busy);
            EXPECT_EQ(link.client->sealedEvent(channel, 2), Event::done());
            // The server has already sent the closing done event, so the owner's own must be
            // turned away or the client would see two. The count of three lines below confirms it.
            EXPECT_FALSE(link.server->send(Event::done()));
            EXPECT_LE(budget->used(), requestSide) << "the refused answer holds nothing";
            EXPECT_TRUE(log.messages(u"kestrel.server"_s)
                            .contains(u"refusing an answer as busy: it would pass the memory budget of %1 MiB"_s.arg(
                                c.budget / mib)));
            // Whatever else the link carried would never end: once its words have left (and the
            // close delay, none here), it closes.
            EXPECT_TRUE(waitFor([&] { return link.client->closed; })) << "left open and mute";
            EXPECT_EQ(link.client->lines.size(), 3);
            EXPECT_EQ(budget->used(), 0);
            continue;
        }
        // Handed over, not yet made: nothing of it has left, all of it is drawn.
        EXPECT_EQ(link.client->lines.size(), 1);
        // The full amount is drawn before any line exists. Were it drawn only while the line is
        // being made, many answers could be accepted together and pass the budget later.
        EXPECT_EQ(budget->used() - requestSide, drawn);
        ASSERT_TRUE(link.server->send(Event::done()));
        ASSERT_TRUE(link.client->waitLines(3));
        const SecureChannel channel = link.clientChannel(peerA);
        EXPECT_EQ(link.client->sealedEvent(channel, 1), file);
        EXPECT_EQ(link.client->sealedEvent(channel, 2), Event::done());
        EXPECT_EQ(budget->used(), requestSide);
    }
}

TEST(ServerHandshake, OpensEveryRequestWhetherCompressedOrNot)
{
    Link link;
    // The client declines compressed answers but still sends a compressed request below, and that
    // is opened too. Its flag limits only what the server sends.
    link.authenticate(peerA, false);
    const SecureChannel channel = link.clientChannel(peerA);
    Request small(Wire::RequestKind::projects);
    Request large(Wire::RequestKind::fileSave);
    large.text = longText(300000);
    large.path = u"notes.md"_s;
    // One chunk: the request lines may arrive together.
    link.client->send(*channel.seal(*small.encode()) + *channel.seal(Squeeze::compress(*large.encode())) +
                      *channel.seal(*large.encode()));
    // The same large request went out both compressed and plain and must come out equal, with the
    // small one still first.
    ASSERT_TRUE(waitFor([&] { return link.requests.size() == 3; }));
    EXPECT_EQ(link.requests[0], small);
    EXPECT_EQ(link.requests[1], large);
    EXPECT_EQ(link.requests[2], large);
    EXPECT_FALSE(link.client->closed);
}

TEST(ServerHandshake, ALineThatDoesNotOpenIntoARequestEndsTheLinkWithoutAReply)
{
    struct Case {
        const char *what;
        std::function<QByteArray(const SecureChannel &)> line;
    };
    // Same key and same client nonce, but another server nonce. A line recorded on one connection
    // therefore does not open on the next.
    const auto otherConnection = *SecureChannel::derive(peerA, u"other"_s, clientNonce);
    // These fail at different depths: some are not sealed for this link, others open but hold no
    // JSON object, and the last carries the mark of compressed data and then does not inflate. All
    // must end alike, without a word to the client.
    const Case cases[] = {
        {"empty line", [](const SecureChannel &) { return QByteArray(); }},
        {"plain request", [](const SecureChannel &) { return QByteArray(R"({"kind":"projects"})"); }},
        {"sealed on another connection",
         [&](const SecureChannel &) { return sealedLine(otherConnection, R"({"kind":"projects"})"); }},
        {"sealed, not JSON", [](const SecureChannel &ch) { return sealedLine(ch, "projects"); }},
        {"sealed, not an object", [](const SecureChannel &ch) { return sealedLine(ch, R"(["projects"])"); }},
        {"sealed, cut short", [](const SecureChannel &ch) { return sealedLine(ch, R"({"kind":"projects")"); }},
        {"sealed, compressed garbage",
         [](const SecureChannel &ch) { return sealedLine(ch, QByteArray(1, '\0') + "not deflate"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        link.authenticate(peerA);
        link.client->sendLine(c.line(link.clientChannel(peerA)));
        ASSERT_TRUE(link.client->waitClosed());
        EXPECT_EQ(link.client->lines.size(), 1); // the challenge only
        EXPECT_EQ(link.closes, 1);
        EXPECT_EQ(link.server->state(), ServerHandshake::State::closed);
        EXPECT_TRUE(link.requests.isEmpty());
    }
}

// A sealed JSON object whose field is wrong is a bad request: its owner answers it, the link stays.
TEST(ServerHandshake, ARequestWithAWrongFieldIsHandedOnAsARefusal)
{
    Link link;
    QStringList refused;
    QObject::connect(link.server.get(), &ServerHandshake::requestRefused, link.server.get(),
                     [&](const QString &text) { refused.append(text); });
    link.authenticate(peerA);
    // This opens and is a complete JSON object, unlike the lines in the test before. Only the type
    // of the field is wrong, so the sender evidently holds the key and gets an explanation.
    link.client->sendLine(sealedLine(link.clientChannel(peerA), R"({"kind":7})"));
    ASSERT_TRUE(waitFor([&] { return !refused.isEmpty(); }));
    EXPECT_EQ(refused, QStringList{u"The request's field \"kind\" can't be read: expected a string, found a number."_s});
    EXPECT_EQ(link.closes, 0);
    EXPECT_EQ(link.server->state(), ServerHandshake::State::authenticated);
    EXPECT_TRUE(link.requests.isEmpty());
}

// A line past the longest a request may be is refused in words, as one past the budget is, then
// the link closes.
TEST(ServerHandshake, ALineLongerThanAnyRequestIsRefusedInWordsThenClosed)
{
    kestrel::test::LogCapture log;
    Link link;
    link.authenticate(peerA, false);
    const QByteArray chunk(4 * 1024 * 1024, 'x');
    // No chunk has a line end, so the server must refuse on length alone. With the limit at the
    // 67108864 bytes the log line names, 17 chunks of 4 MiB pass it; the loop stops sooner if an
    // answer has arrived.
    for (qsizetype sent = 0; sent <= maxSealedLine && link.client->lines.size() < 2; sent += chunk.size()) {
        link.client->send(chunk);
        // Lets the server read each chunk as it comes, and lets its answer reach the client so
        // that the loop condition can see it.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(link.client->waitLines(3));
    EXPECT_EQ(link.client->sealedEvent(link.clientChannel(peerA), 1),
              Event::failed(u"This request is too large: one request can be at most 64 MiB."_s));
    EXPECT_EQ(link.client->sealedEvent(link.clientChannel(peerA), 2), Event::done());
    EXPECT_TRUE(waitFor([&] { return link.client->closed; }));
    EXPECT_TRUE(log.messages(u"kestrel.server"_s).contains(u"refusing a request: a line longer than 67108864 bytes"_s));
}

TEST(ServerHandshake, ReadsNoLineAfterARefusal)
{
    // A good auth line right behind a refused one is never looked at: the link only closes.
    Link link({{peerA, false}}, true, 80ms);
    link.client->sendLine("hello");
    // This line would authenticate on its own. The 80 ms close delay keeps the link open while it
    // arrives, so the empty list below shows that it was ignored, not merely that it came too
    // late.
    link.client->sendLine(authLine(peerA, link.nonce(), clientNonce, u"Phone"_s));
    ASSERT_TRUE(link.client->waitClosed());
    EXPECT_TRUE(link.authenticated.isEmpty());
    EXPECT_EQ(link.closes, 1);
}

TEST(ServerHandshake, HoldsNoLongLineBeforeAuthenticationButCarriesLargeOnesAfter)
{
    {
        SCOPED_TRACE("before");
        Link link;
        // One byte past the limit and no line end, so the server has to act while the line is
        // still growing. It closes without a word: the client has only the challenge.
        link.client->send(QByteArray(maxPlainLine + 1, 'x'));
        ASSERT_TRUE(link.client->waitClosed());
        EXPECT_EQ(link.client->lines.size(), 1);
        EXPECT_EQ(link.closes, 1);
    }
    {
        SCOPED_TRACE("after");
        Link link;
        link.authenticate(peerA, false);
        Request big(Wire::RequestKind::fileSave);
        // Four times the limit that ended the link above, which shows that the larger allowance
        // starts with authentication.
        big.text = longText(maxPlainLine * 4);
        link.client->send(*link.clientChannel(peerA).seal(*big.encode()));
        ASSERT_TRUE(waitFor([&] { return !link.requests.isEmpty(); }));
        EXPECT_EQ(link.requests[0], big);
    }
}

TEST(ServerHandshake, RequestsDrawOnOneBudgetAndOneThatWouldPassItIsRefusedInWords)
{
    constexpr qsizetype mib = 1024 * 1024;
    kestrel::test::LogCapture log;
    const auto budget = std::make_shared<ByteBudget>(8 * mib);
    // Gives the link the shared budget, authenticates it and sends one request whose text is a
    // single repeated letter. That packs to under 64 KiB, so the budget can only be passed by what
    // the request unpacks to, not by the bytes on the wire.
    const auto send = [&](Link &link, qsizetype textSize) {
        link.server->setBudget(budget);
        link.authenticate(peerA);
        Request request(Wire::RequestKind::status);
        request.search = QString(textSize, u'a');
        const QByteArray packed = Squeeze::compress(*request.encode());
        ASSERT_LT(packed.size(), 64 * 1024);
        link.client->send(*link.clientChannel(peerA).seal(packed));
    };

    Link first;
    send(first, mib);
    ASSERT_TRUE(waitFor([&] { return !first.requests.isEmpty(); }));
    // A QString takes two bytes per character, so 1 MiB of letters is 2 MiB in memory.
    EXPECT_GE(budget->used(), 2 * mib) << "the decoded request is counted while its link lasts";

    Link second;
    // This is 1572864 letters, or 3 MiB as a QString. The two finished texts come to only 5 of the
    // 8 MiB, so the refusal relies on the budget counting more than the final strings.
    send(second, 3 * mib / 2);
    // It would fit were the first not holding its share: worth trying again.
    ASSERT_TRUE(second.client->waitLines(3));
    EXPECT_EQ(second.client->sealedEvent(second.clientChannel(peerA), 1),
              Event::failed(u"This request can't be taken right now: with the answers and requests under way it "
                            u"would pass the 8 MiB this Mac keeps for them. Try again in a moment."_s,
                            true));
    EXPECT_EQ(second.client->sealedEvent(second.clientChannel(peerA), 2), Event::done());
    EXPECT_TRUE(second.requests.isEmpty());
    EXPECT_TRUE(log.messages(u"kestrel.server"_s)
                    .contains(u"refusing a request: it would pass the memory budget of 8 MiB"_s));
    second.server->close();

    // Closing gives back everything a link holds, even though the Link object and the request it
    // recorded are still there.
    first.server->close();
    EXPECT_EQ(budget->used(), 0);
    // The same size that was refused a moment ago now goes through, so it was the first link's
    // share that stood in the way.
    Link third;
    send(third, 3 * mib / 2);
    ASSERT_TRUE(waitFor([&] { return !third.requests.isEmpty(); }));
    EXPECT_EQ(third.requests[0].search->size(), 3 * mib / 2);
}

TEST(ServerHandshake, APartLineDrawsTheRoomItsBufferTakesAndOneTooLargeForTheBudgetIsRefusedWithItsLimit)
{
    // The buffer a line gathers in grows ahead of the bytes in it: a link that sent 3 MiB of a
    // line holds about 4 MiB, and that is what it must draw.
    constexpr qsizetype sent = 3 * 1024 * 1024;
    const QByteArray part(sent, 'x');
    // A framer of the kind that gathers lines, fed the same bytes, to learn how large the buffer
    // really gets. The figure comes from the running Qt instead of being fixed here.
    LineFramer alike(maxSealedLine);
    alike.append(part);
    // If the buffer grew by an eighth or less, the budget set below would hardly differ from the
    // bytes sent, and the test would no longer tell the two ways of counting apart.
    ASSERT_GT(alike.capacity(), sent + sent / 8) << "this Qt grows its buffers by less than assumed";
    // Halfway between the bytes and the buffer. With 3 MiB sent and a 4 MiB buffer it is 3.5 MiB:
    // the bytes alone would fit, the buffer does not. Whole MiB are reported, hence the 3 in the
    // texts below.
    const auto budget = std::make_shared<ByteBudget>((sent + alike.capacity()) / 2);
    kestrel::test::LogCapture log;
    Link link;
    link.server->setBudget(budget);
    link.authenticate(peerA);
    link.client->send(part);
    ASSERT_TRUE(link.client->waitLines(3));
    // Alone on the Mac and still too large: no point in trying again.
    EXPECT_EQ(link.client->sealedEvent(link.clientChannel(peerA), 1),
              Event::failed(u"This request is too large: it would pass the 3 MiB this Mac keeps for requests and "
                            u"answers under way."_s));
    EXPECT_EQ(link.client->sealedEvent(link.clientChannel(peerA), 2), Event::done());
    EXPECT_TRUE(log.messages(u"kestrel.server"_s)
                    .contains(u"refusing a request: it would pass the memory budget of 3 MiB"_s));
    // The part already gathered is let go on refusal, before the link has closed, so other links
    // can use the room at once.
    EXPECT_EQ(budget->used(), 0);
    // The rest of the line still coming is let by, held nowhere, and opens into nothing.
    link.client->send(part + part + "\n");
    // Gives the server time to react wrongly. A check made straight after the send would pass
    // before anything had been read.
    QTest::qWait(20);
    EXPECT_TRUE(link.requests.isEmpty());
    EXPECT_EQ(link.client->lines.size(), 3);
    EXPECT_EQ(budget->used(), 0);
    EXPECT_TRUE(waitFor([&] { return link.client->closed; })) << "left open and deaf";
}

TEST(ServerHandshake, TheOwnerMayDeleteItFromItsOwnSignal)
{
    Link link;
    // Deletes the server while it is still emitting. The Link's own slot was connected first and
    // so runs first, which is why the request is recorded before the server goes.
    QObject::connect(link.server.get(), &ServerHandshake::requestReceived, link.server.get(),
                     [&] { link.server.reset(); });
    link.authenticate(peerA);
    // Derived before sending, because it needs the server's nonce and the server is gone once the
    // first request has arrived.
    const SecureChannel channel = link.clientChannel(peerA);
    // Two requests in one chunk, so the second is already waiting when the first one's slot
    // deletes the server. It must not be read or handed on, which the count of one confirms.
    link.client->send(*channel.seal(R"({"kind":"projects"})") + *channel.seal(R"({"kind":"agents"})"));
    ASSERT_TRUE(waitFor([&] { return !link.server; }));
    EXPECT_EQ(link.requests.size(), 1);
}

} // namespace
} // namespace kestrel::Wire
