/*
 * Drives ClientHandshake through its stages against a peer whose lines the test writes, and checks
 * the events, the outcome and the end signal that come out. Each test builds an Attempt, which
 * starts the client at once. The test then plays the Mac: it sends a challenge, reads the auth
 * line back, and derives the same channel from the key and both nonces to seal whatever follows.
 * In these tests a refused or dead outcome goes with no delivered events, while committed goes
 * with events. Bytes travel through the event loop, so tests wait on conditions, but the deadline
 * moves only when a test advances the timers.
 */
#include "kit/wire/clienthandshake.h"

#include "handshakefixture.h"
#include "kit/wire/handshaketext.h"
#include "support/manualtimers.h"
#include "support/memorytransport.h"

namespace kestrel::Wire {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using namespace test;
using Outcome = ClientHandshake::Outcome;

// The key both ends hold unless a case says otherwise: 32 bytes counting up from 5 * 37 = 185. The
// wrong key used below, key(6), starts at 222, so the two differ at every position.
const QByteArray channelKey = key(5);

// A client attempt over an in-memory pipe, with the Mac's end scripted by the test.
struct Attempt {
    // Both pipe ends are declared before client and mac, which are handed a pointer and a
    // reference to them. Members are destroyed in reverse order, so the transports outlive their
    // users.
    std::unique_ptr<kestrel::test::MemoryTransport> clientEnd;
    std::unique_ptr<kestrel::test::MemoryTransport> macEnd;
    std::unique_ptr<ClientHandshake> client;
    std::unique_ptr<RawPeer> mac;
    // The deadline runs on a clock only the test moves.
    kestrel::test::ManualTimers timers;
    // Goes out as the challenge text and also feeds the auth tag and the channel keys, so it must
    // not change during an attempt.
    QString macNonce = Security::makeNonce();
    QList<Event> events;
    QList<Outcome> outcomes;
    // A count rather than a flag, so that a second ended signal would show.
    int ends = 0;

    // The recorders are connected and the peer attached before start, so nothing the client does
    // is missed. The client is already running when the constructor returns, and its deadline
    // counts from here. The slots capture this, so an Attempt must stay where it was built.
    explicit Attempt(Request request = Request(Wire::RequestKind::projects), std::chrono::milliseconds deadline = 5s)
    {
        std::tie(clientEnd, macEnd) = kestrel::test::makeMemoryPipe();
        client = std::make_unique<ClientHandshake>(clientEnd.get(), channelKey, u"Büro-Mac"_s, std::move(request), timers);
        QObject::connect(client.get(), &ClientHandshake::eventReceived, client.get(),
                         [this](const Event &event) { events.append(event); });
        QObject::connect(client.get(), &ClientHandshake::outcomeReported, client.get(),
                         [this](Outcome outcome) { outcomes.append(outcome); });
        QObject::connect(client.get(), &ClientHandshake::ended, client.get(), [this] { ++ends; });
        mac = std::make_unique<RawPeer>(*macEnd);
        client->start(deadline);
    }

    // The line end is included, which lets a test join further lines straight onto it.
    QByteArray challenge() const
    {
        return *Event::plainLine(withText("challenge", macNonce));
    }
    // Sends the challenge and reads the auth line it brings back.
    Auth challengeAndReadAuth()
    {
        mac->send(challenge());
        // ASSERT_TRUE cannot be used in a function that returns a value, so a missing line is only
        // reported here. Reading with value(0) then gives an empty array instead of going out of
        // range.
        EXPECT_TRUE(mac->waitLines(1));
        auto auth = Auth::decode(mac->lines.value(0));
        EXPECT_TRUE(auth);
        return auth ? *auth : Auth();
    }
    // Needs the client's nonce from the auth line, so it can be called only after
    // challengeAndReadAuth. With another key it gives a channel whose lines the client cannot
    // open.
    SecureChannel macChannel(const Auth &auth, const QByteArray &withKey = channelKey) const
    {
        return *SecureChannel::derive(withKey, macNonce, auth.nonce);
    }
    // Not for refused attempts: they report an outcome but no end, so this would run out its five
    // seconds. Use waitOutcome there.
    bool waitEnded() { return waitFor([&] { return ends > 0; }); }
    bool waitOutcome() { return waitFor([&] { return !outcomes.isEmpty(); }); }
};

// What the client makes up when it gives up by itself; local tells it from a failed event the Mac
// sent.
Event localFailure(QStringView text)
{
    Event failed = withText("failed", text.toString());
    failed.local = true;
    return failed;
}

TEST(ClientHandshake, AnswersTheChallengeWithAPlainAuthLineTheMacCanCheck)
{
    Attempt attempt;
    const Auth auth = attempt.challengeAndReadAuth();
    EXPECT_EQ(auth.kind, u"auth");
    EXPECT_EQ(auth.name, u"Büro-Mac");
    EXPECT_EQ(auth.nonce, attempt.client->clientNonce());
    EXPECT_EQ(auth.nonce.size(), 32);
    EXPECT_EQ(auth.compress, true);
    EXPECT_EQ(auth.tag, auth.tag.toLower());
    // Recomputed from the Mac's own nonce and from the nonce and name as they arrived, so a tag
    // made over anything else fails here.
    EXPECT_TRUE(Security::verifyAuthTag(auth.tag, channelKey, attempt.macNonce, auth.nonce, auth.name));
    EXPECT_EQ(attempt.client->stage(), ClientHandshake::Stage::awaitingReady);
    EXPECT_TRUE(attempt.events.isEmpty());
}

TEST(ClientHandshake, SendsItsRequestAfterReadyAndDeliversTheAnswerUntilDone)
{
    Request request(Wire::RequestKind::sessions);
    request.search = u"fix"_s;
    Attempt attempt(request);
    const Auth auth = attempt.challengeAndReadAuth();
    const SecureChannel channel = attempt.macChannel(auth);
    Event ready(Wire::EventKind::ready);
    ready.compress = true;
    ready.capabilities = Capabilities{u"1.19.5"_s, true, true, true, true, true};
    Event sessions(Wire::EventKind::sessions);
    sessions.sessions = QList<Session>{};
    // Compression is chosen per payload: only this event is squeezed below, the others travel as
    // bare JSON, and the client has to read both kinds on one channel.
    const Event big = withText("status", longText(50000));
    // Everything in one chunk: ready, the answer, done, and a line after done.
    attempt.mac->send(*channel.seal(*ready.encode()) + *channel.seal(*sessions.encode()) +
                      *channel.seal(Squeeze::compress(*big.encode())) + *channel.seal(R"({"kind":"done"})") +
                      *channel.seal(R"({"kind":"idle"})"));
    ASSERT_TRUE(attempt.waitEnded());
    // The idle event sealed behind done is not in the list: delivery stops at done even when more
    // lines came in the same chunk.
    EXPECT_EQ(attempt.events, (QList<Event>{ready, sessions, big, Event(Wire::EventKind::done)}));
    EXPECT_EQ(attempt.outcomes, QList<Outcome>{Outcome::committed});
    EXPECT_EQ(attempt.client->stage(), ClientHandshake::Stage::finished);
    ASSERT_TRUE(attempt.mac->waitLines(2));
    EXPECT_EQ(attempt.mac->lines.size(), 2); // auth and the one request
    EXPECT_EQ(Request::decode(*channel.open(attempt.mac->lines[1])).valueOr({}), request);
    EXPECT_TRUE(attempt.mac->waitClosed());
    EXPECT_EQ(attempt.ends, 1);
}

TEST(ClientHandshake, CompressesALargeRequestOnlyWhenReadySaysSo)
{
    Request request(Wire::RequestKind::prompt);
    // Long enough to be worth compressing, so the flag in ready alone decides. An absent flag
    // counts as no, and only the round with true expects a compressed payload.
    request.text = longText(5000);
    for (const auto &c : compressFlags) {
        SCOPED_TRACE(c.what);
        Attempt attempt(request);
        const SecureChannel channel = attempt.macChannel(attempt.challengeAndReadAuth());
        Event ready(Wire::EventKind::ready);
        ready.compress = c.compress;
        attempt.mac->send(*channel.seal(*ready.encode()));
        ASSERT_TRUE(attempt.mac->waitLines(2));
        const auto payload = channel.open(attempt.mac->lines[1]);
        ASSERT_TRUE(payload);
        // A zero byte marks a compressed payload; JSON text cannot start with one.
        EXPECT_EQ(payload->startsWith('\0'), c.compressed);
        // A payload without the marker passes through decompress unchanged, so one check serves
        // all three rounds.
        EXPECT_EQ(Request::decode(*Squeeze::decompress(*payload)).valueOr({}), request);
    }
}

TEST(ClientHandshake, FailsOnItsOwnWhenTheMacDoesNotProveItself)
{
    struct Case {
        const char *what;
        // Whether the exchange first gets as far as the auth line. It also fixes how many lines
        // the Mac must have seen in the end: one or none.
        bool afterChallenge;
        // A function because sealed lines depend on nonces made at run time. Cases before the
        // challenge receive an empty Auth and ignore it.
        std::function<QByteArray(const Attempt &, const Auth &)> line;
        QStringView text;
    };
    // The nonces are right and only the key is wrong. sealedLine cuts the newline off, so the case
    // below appends it again.
    const auto otherKey = [](const Attempt &a, const Auth &auth) {
        return sealedLine(a.macChannel(auth, key(6)), R"({"kind":"ready","compress":true})");
    };
    const Case cases[] = {
        {"plain failed before any challenge", false,
         [](const Attempt &, const Auth &) { return *Event::plainLine(withText("failed", u"no"_s)); },
         HandshakeText::unexpectedAnswer},
        {"challenge without its text", false, [](const Attempt &, const Auth &) { return "{\"kind\":\"challenge\"}\n"_ba; },
         HandshakeText::unexpectedAnswer},
        {"not JSON", false, [](const Attempt &, const Auth &) { return "hello\n"_ba; }, HandshakeText::unexpectedAnswer},
        {"ready sealed under another key", true, [&](const Attempt &a, const Auth &auth) { return otherKey(a, auth).append('\n'); },
         HandshakeText::couldNotVerifyMac},
        {"plain ready", true, [](const Attempt &, const Auth &) { return "{\"kind\":\"ready\"}\n"_ba; },
         HandshakeText::couldNotVerifyMac},
        {"sealed event that is not ready", true,
         [](const Attempt &a, const Auth &auth) { return *a.macChannel(auth).seal(R"({"kind":"projects"})"); },
         HandshakeText::couldNotVerifyMac},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Attempt attempt;
        const Auth auth = c.afterChallenge ? attempt.challengeAndReadAuth() : Auth();
        attempt.mac->send(c.line(attempt, auth));
        ASSERT_TRUE(attempt.waitEnded());
        // The failure is followed by a done the Mac never sent, so a reader of the events sees the
        // exchange finish in the usual way.
        EXPECT_EQ(attempt.events, (QList<Event>{localFailure(c.text), Event(Wire::EventKind::done)}));
        EXPECT_EQ(attempt.outcomes, QList<Outcome>{Outcome::committed});
        EXPECT_TRUE(attempt.mac->waitClosed());
        EXPECT_EQ(attempt.mac->lines.size(), c.afterChallenge ? 1 : 0);
    }
}

// A plain failed line counts as a refusal only once the challenge has been answered; the same kind
// of line before any challenge is an unexpected answer, as the test above shows. The refusal is
// kept for refusal() and not sent through eventReceived.
TEST(ClientHandshake, HandsARefusalBackUndelivered)
{
    Attempt attempt;
    // The challenge and the refusal in one chunk: the refusal is read in the stage the
    // challenge left, and the done behind it is ignored.
    const Event refusal = withText("failed", HandshakeText::notPairedWithThisMac.toString());
    attempt.mac->send(attempt.challenge() + *Event::plainLine(refusal) + *Event::plainLine(Event(Wire::EventKind::done)));
    ASSERT_TRUE(attempt.waitOutcome());
    EXPECT_EQ(attempt.outcomes, QList<Outcome>{Outcome::refused});
    EXPECT_EQ(attempt.client->refusal(), refusal);
    EXPECT_TRUE(attempt.mac->waitClosed());
    // Gives queued signals a turn, so that a late event or end would be caught by the checks
    // below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(attempt.events.isEmpty());
    EXPECT_EQ(attempt.ends, 0);
}

TEST(ClientHandshake, AnUnreadableLineOrAnEndWhileStreamingInterrupts)
{
    struct Case {
        const char *what;
        std::function<void(Attempt &, const SecureChannel &)> breakIt;
        // The client's own wording for a line it cannot read, the transport's reason for a network
        // failure, and no text when the Mac just closes.
        std::optional<QString> text;
    };
    const Case cases[] = {
        {"line that does not open", [](Attempt &a, const SecureChannel &) { a.mac->sendLine(R"({"kind":"idle"})"); },
         HandshakeText::interrupted.toString()},
        {"compressed garbage",
         [](Attempt &a, const SecureChannel &ch) { a.mac->send(*ch.seal(QByteArray(QByteArray(1, '\0') + "zz"))); },
         HandshakeText::interrupted.toString()},
        {"network failure", [](Attempt &a, const SecureChannel &) { a.macEnd->fail(u"Connection reset by peer"_s); },
         u"Connection reset by peer"_s},
        {"the Mac closes", [](Attempt &a, const SecureChannel &) { a.macEnd->close(); }, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Attempt attempt;
        const SecureChannel channel = attempt.macChannel(attempt.challengeAndReadAuth());
        attempt.mac->send(*channel.seal(R"({"kind":"ready","compress":true})"));
        // The second line is the request, so the client is streaming from here on. Breaking the
        // stream earlier, while it still waits for ready, leads to a different outcome.
        ASSERT_TRUE(attempt.mac->waitLines(2));
        c.breakIt(attempt, channel);
        ASSERT_TRUE(attempt.waitEnded());
        Event interrupted(Wire::EventKind::interrupted);
        interrupted.text = c.text;
        // The first event is ready. The size is asserted because the next line indexes the second.
        ASSERT_EQ(attempt.events.size(), 2);
        EXPECT_EQ(attempt.events[1], interrupted);
        EXPECT_EQ(attempt.outcomes, QList<Outcome>{Outcome::committed});
    }
}

TEST(ClientHandshake, IsDeadWhenNothingUsableComesBeforeTheDeadline)
{
    {
        SCOPED_TRACE("silent Mac");
        Attempt attempt(Request(Wire::RequestKind::projects), 20ms);
        // One millisecond short of the deadline nothing is decided; the next one reaches 20 ms
        // exactly, and the outcome is there as soon as advance returns.
        attempt.timers.advance(19ms);
        EXPECT_TRUE(attempt.outcomes.isEmpty());
        attempt.timers.advance(1ms);
        EXPECT_EQ(attempt.outcomes, QList<Outcome>{Outcome::dead});
        EXPECT_TRUE(attempt.events.isEmpty());
    }
    {
        SCOPED_TRACE("stream ends after the auth line");
        // The clock stands still in this block, so only the closing stream can end the attempt.
        Attempt attempt;
        attempt.challengeAndReadAuth();
        attempt.macEnd->close();
        ASSERT_TRUE(attempt.waitOutcome());
        EXPECT_EQ(attempt.outcomes, QList<Outcome>{Outcome::dead});
        EXPECT_TRUE(attempt.events.isEmpty());
    }
    {
        SCOPED_TRACE("deadline after the request went out");
        Attempt attempt(Request(Wire::RequestKind::watch), 30ms);
        const SecureChannel channel = attempt.macChannel(attempt.challengeAndReadAuth());
        attempt.mac->send(*channel.seal(R"({"kind":"ready"})"));
        ASSERT_TRUE(attempt.mac->waitLines(2));
        // Twice the 30 ms deadline. Once the request is out the deadline no longer applies, so no
        // dead outcome may follow committed.
        attempt.timers.advance(60ms);
        EXPECT_EQ(attempt.outcomes, QList<Outcome>{Outcome::committed});
        EXPECT_EQ(attempt.client->stage(), ClientHandshake::Stage::streaming);
        EXPECT_FALSE(attempt.mac->closed);
    }
}

TEST(ClientHandshake, ARequestThatCannotBeEncodedLeavesTheAttemptDeadWithNothingDelivered)
{
    Request request(Wire::RequestKind::scheduleSave);
    request.task = ScheduledTask{};
    // JSON has no infinity, so this request cannot be encoded. The auth line still goes out, which
    // is why the test plays the exchange up to ready before it expects the attempt to die.
    request.task->runAt = Date{std::numeric_limits<double>::infinity()};
    Attempt attempt(request);
    const SecureChannel channel = attempt.macChannel(attempt.challengeAndReadAuth());
    attempt.mac->send(*channel.seal(R"({"kind":"ready"})"));
    ASSERT_TRUE(attempt.waitOutcome());
    EXPECT_EQ(attempt.outcomes, QList<Outcome>{Outcome::dead});
    EXPECT_TRUE(attempt.events.isEmpty());
    EXPECT_TRUE(attempt.mac->waitClosed());
}

} // namespace
} // namespace kestrel::Wire
