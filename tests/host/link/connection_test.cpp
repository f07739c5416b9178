/*
 * Drives a running server over sockets with test clients, a fake OpenCode server behind it, and
 * checks the life of a link from the server's nonce through authentication and one sealed request
 * to the close. Refusals travel as plain events and everything after a good login is sealed, which
 * is why the client keeps plainEvents() and events() apart. Tests about deadlines either shorten
 * them in env or put ManualTimers there and move the clock themselves; both must be done before
 * the links concerned connect.
 */
#include "support/serverfixture.h"

#include "kit/pairing/localkey.h"
#include "kit/wire/security.h"
#include "support/logcapture.h"
#include "support/manualtimers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

class ConnectionTest : public ServerFixture {
protected:
    // The server is already running when a test body starts, so changes to env or to the fake
    // server's routes are made on a live server.
    void SetUp() override { startServer(); }

    // A client that asks nothing: it stays after "ready" until the test ends it.
    WireTestClient *idle(const QByteArray &key, const QString &name = QStringLiteral("Workspace"))
    {
        WireTestClient *client = connect(key, name, std::nullopt);
        // Waits for the first sealed event, so the link is authenticated once this returns. The
        // check is not fatal: the client is returned even when nothing came.
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !client->events().isEmpty(); }));
        return client;
    }

    // The count sets the size of the answer: 400 sessions make one large enough to be compressed.
    void serveSessions(int count)
    {
        QJsonArray sessions;
        for (int i = 0; i < count; ++i)
            sessions.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("ses_%1").arg(i)},
                                        {QStringLiteral("title"), QStringLiteral("A session about item %1").arg(i)}});
        opencode.route("GET", QStringLiteral("/experimental/session"), FakeReply::json(sessions));
    }
};

TEST_F(ConnectionTest, LoopbackKeyOpensTheSealedChannelWithCapabilities)
{
    WireTestClient *client = ask(request("status"));
    // 32 hex digits, so 16 bytes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(client->serverNonce()).hasMatch());
    ASSERT_EQ(client->kinds(), list("ready,status,done"));
    const Wire::Event &ready = client->events().first();
    EXPECT_EQ(ready.compress, true);
    ASSERT_TRUE(ready.capabilities);
    EXPECT_EQ(ready.capabilities->opencodeVersion, opencode.version());
    for (const auto flag : {ready.capabilities->permissions, ready.capabilities->questions, ready.capabilities->diffs,
                            ready.capabilities->schedules, ready.capabilities->mcpManagement})
        EXPECT_EQ(flag, true);
    // "status" says the same as "ready".
    EXPECT_EQ(client->events()[1].capabilities, ready.capabilities);
    EXPECT_TRUE(client->finishedAfterDone());
}

TEST_F(ConnectionTest, ReadyLeavesCapabilitiesOutWhenOpenCodeDoesNotAnswer)
{
    // There are two ways to get no answer: nothing runs, or the health check returns 500. Either
    // way the login succeeds and "ready" is sent, only without capabilities.
    const struct {
        const char *name;
        bool runs;
    } cases[] = {{"not running", false}, {"probe fails", true}};
    opencode.route("GET", QStringLiteral("/global/health"), FakeReply::empty(500));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        opencodeRuns = c.runs;
        WireTestClient *client = idle(localKey());
        ASSERT_EQ(client->kinds(), list("ready"));
        EXPECT_FALSE(client->events().first().capabilities);
        EXPECT_EQ(client->events().first().compress, true);
    }
}

TEST_F(ConnectionTest, PairedPeersAuthenticateWithTheirChannelKeys)
{
    // A stored peer whose key cannot be used does not keep the others out.
    pairStranger(QStringLiteral("BROKEN"), QByteArray(5, 'x'));
    // A well-formed key that belongs to no client here (it is the Mac's own public key), so the
    // server has to look past more than one stored peer to find the phone.
    pairStranger(QStringLiteral("OTHER"), mac.agreementKey().value().publicKey());
    const QByteArray key = pairPhone(QStringLiteral("Ana's phone"));
    // Both sides compute the same channel key.
    EXPECT_EQ(key, mac.channelKey(phone.agreementKey().value().publicKey()).value());

    WireTestClient *client = idle(key, QStringLiteral("Ana's phone"));
    EXPECT_EQ(client->kinds(), list("ready"));
    ASSERT_EQ(clients.clients().size(), 1);
    EXPECT_EQ(clients.clients()[0].name, QStringLiteral("Ana's phone"));
    EXPECT_FALSE(clients.clients()[0].loopback);
    EXPECT_EQ(clients.phoneName(), QStringLiteral("Ana's phone"));

    // The loopback key is tried first, so the workspace is always registered as such.
    WireTestClient *workspace = idle(localKey());
    // Clients are kept in order of arrival, so the last one is the workspace.
    EXPECT_TRUE(clients.clients().last().loopback);
    // The workspace is the newer link, yet the phone's name stays.
    EXPECT_EQ(clients.phoneName(), QStringLiteral("Ana's phone"));

    workspace->socket().disconnectFromHost();
    client->socket().disconnectFromHost();
    // The clients hang up themselves, and the server learns of it only through its event loop,
    // hence the wait.
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return clients.clients().isEmpty(); }));
}

TEST_F(ConnectionTest, APairingMadeOrUndoneWhileServingCountsAtTheNextLogin)
{
    // The server keeps the devices' keys between logins; every change of the store must reach them.
    const auto login = [&](const QByteArray &key) {
        WireTestClient *client = run(key, QStringLiteral("Ana's phone"), request("status"));
        return client->plainEvents().isEmpty() ? QStringLiteral("ready") : client->plainEvents().first().text.value_or(QString());
    };
    // Worked out on the phone's side without touching the store, so the same key can be tried
    // before, during and after the pairing.
    const QByteArray key = phone.channelKey(mac.agreementKey().value().publicKey()).value();
    const QString notPaired =
        QStringLiteral("This Mac isn't paired with a device yet. Open Devices in the Mac menu bar app to pair.");
    EXPECT_EQ(login(key), notPaired);
    pairPhone(QStringLiteral("Ana's phone"));
    EXPECT_EQ(login(key), QStringLiteral("ready"));
    pairing.remove(QStringLiteral("PHONE-Ana's phone"));
    EXPECT_EQ(login(key), notPaired);
    // With some other device stored, the same unknown key gets a different text: the wording
    // depends on whether the store is empty, not on the key.
    pairStranger(QStringLiteral("OTHER"), mac.agreementKey().value().publicKey());
    EXPECT_EQ(login(key), QStringLiteral("This device isn't paired with this Mac."));
    pairPhone(QStringLiteral("Ana's phone"));
    EXPECT_EQ(login(key), QStringLiteral("ready"));
}

TEST_F(ConnectionTest, EveryRefusalIsPlainThenTheLinkCloses)
{
    // Has the usual 32 bytes but matches neither the loopback key nor a paired device.
    const QByteArray wrongKey(32, '\x42');
    // The first four cases hold the right key, so only the form or kind of the first line can
    // cause the refusal. The last two send a proper line under a wrong key. Only the wrong key
    // with a device paired is logged as a failed login.
    const struct {
        const char *name;
        bool paired;
        QByteArray key;
        std::function<void(WireTestClient &)> configure;
        QString text;
        bool logged;
    } cases[] = {
        {"empty line", false, localKey(), [](WireTestClient &c) { c.authLine = QByteArray("\n"); },
         QStringLiteral("Expected authentication."), false},
        {"not JSON", true, localKey(), [](WireTestClient &c) { c.authLine = QByteArray("hello\n"); },
         QStringLiteral("Expected authentication."), false},
        {"a sealed line first", true, localKey(),
         [](WireTestClient &c) { c.authLine = QByteArray(R"({"s":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})" "\n"); },
         QStringLiteral("Expected authentication."), false},
        {"a right tag on another kind", true, localKey(), [](WireTestClient &c) { c.authKind = QStringLiteral("hello"); },
         QStringLiteral("Expected authentication."), false},
        {"wrong key, nobody paired", false, wrongKey, {},
         QStringLiteral("This Mac isn't paired with a device yet. Open Devices in the Mac menu bar app to pair."),
         false},
        {"wrong key, a device paired", true, wrongKey, {}, QStringLiteral("This device isn't paired with this Mac."),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Pairings outlast a turn of the loop, so each case starts from an empty store.
        pairing.clear();
        if (c.paired)
            pairPhone();
        LogCapture logs;
        WireTestClient *client = connect(c.key, QStringLiteral("Eve"), request("status"), c.configure);
        ASSERT_TRUE(client->waitFinished());
        EXPECT_TRUE(client->closedByServer());
        // Each refusal is exactly two plain events, "failed" with the text and then "done", and
        // must be fatal here because both are indexed below.
        ASSERT_EQ(client->plainEvents().size(), 2);
        EXPECT_EQ(client->plainEvents()[0].kind, QStringLiteral("failed"));
        EXPECT_EQ(client->plainEvents()[0].text, c.text);
        EXPECT_FALSE(client->plainEvents()[0].transient);
        EXPECT_EQ(client->plainEvents()[1], Wire::Event(Wire::EventKind::done));
        EXPECT_TRUE(client->events().isEmpty());
        // contains() on the list compares whole messages, and comparing with c.logged also checks
        // that the line is absent in the cases that should not log it.
        EXPECT_EQ(logs.messages(QStringLiteral("kestrel.server")).contains(QStringLiteral("auth failed for 'Eve' from 127.0.0.1")),
                  c.logged);
        EXPECT_TRUE(clients.clients().isEmpty());
    }
}

TEST_F(ConnectionTest, RefusedLinksFromOneAddressShareOneCount)
{
    pairPhone();
    LogCapture logs;
    for (int i = 0; i < 3; ++i) {
        WireTestClient *client = run(QByteArray(32, '\x42'), QStringLiteral("Eve"), request("status"));
        ASSERT_TRUE(client->closedByServer());
    }
    // Three refusals leave one line: the first is logged, and the next two from the same address
    // add none of their own.
    EXPECT_EQ(logs.messages(QStringLiteral("kestrel.server")).filter(QStringLiteral("auth failed")),
              QStringList{QStringLiteral("auth failed for 'Eve' from 127.0.0.1")});
}

TEST_F(ConnectionTest, AfterARefusalNoFurtherLineIsRead)
{
    // A good auth line right behind a bad one is never looked at.
    WireTestClient *client = connect(localKey(), QStringLiteral("Workspace"), request("status"), [](WireTestClient &c) {
        c.authLine = QByteArray("nonsense\n");
    });
    // The tag is computed over the server's nonce, so the good line cannot be built before that
    // has arrived.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return !client->serverNonce().isEmpty(); }));
    const QString tag = Wire::Security::authTag(localKey(), client->serverNonce(), client->clientNonce(), u"W");
    // This line would be accepted on a fresh link: right key, both nonces, and the same name in
    // the tag as in the message. So only the earlier refusal can keep it out.
    client->write(Wire::Auth(QStringLiteral("W"), client->clientNonce(), tag, true).encode().value() + '\n');
    ASSERT_TRUE(client->waitFinished());
    EXPECT_TRUE(client->closedByServer());
    // Just the "failed" and "done" of the first line; the second drew no answer.
    EXPECT_EQ(client->plainEvents().size(), 2);
    EXPECT_TRUE(client->events().isEmpty());
    EXPECT_TRUE(clients.clients().isEmpty());
}

TEST_F(ConnectionTest, CompressesLargeAnswersOnlyForClientsThatAsked)
{
    serveSessions(400);
    // compress has three states, and leaving it out must act like false: a client that does not
    // mention it may not be able to inflate.
    const struct {
        const char *name;
        std::optional<bool> compress;
        bool compressed;
    } cases[] = {{"asked", true, true}, {"said false", false, false}, {"said nothing", std::nullopt, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WireTestClient *client = run(localKey(), QStringLiteral("Workspace"), request("sessions"),
                                     [&](WireTestClient &cl) { cl.compress = c.compress; });
        ASSERT_EQ(client->kinds(), list("ready,sessions,done"));
        EXPECT_EQ(client->events()[1].sessions->size(), 400);
        // Three lines arrive but only one is compressed even for the client that asked; short ones
        // such as "done" go out as they are.
        EXPECT_EQ(client->compressedLines(), c.compressed ? 1 : 0);
    }
}

TEST_F(ConnectionTest, ALineThatIsNotASealedRequestEndsTheLinkWithoutAReply)
{
    const struct {
        const char *name;
        // A function rather than fixed bytes, because sealing needs the client's channel, which
        // exists only after login.
        std::function<QByteArray(WireTestClient &)> line;
    } cases[] = {
        {"empty", [](WireTestClient &) { return QByteArray("\n"); }},
        {"plain JSON", [](WireTestClient &) { return QByteArray(R"({"kind":"status"})" "\n"); }},
        {"sealed, not JSON", [](WireTestClient &c) { return *c.seal(R"({"kind":"status")"); }},
        {"sealed, not an object", [](WireTestClient &c) { return *c.seal(R"(["status"])"); }},
        {"sealed, does not inflate", [](WireTestClient &c) { return *c.seal(QByteArray("\0garbage", 8)); }},
        {"sealed for another link", [this](WireTestClient &) {
             // Both links log in with the same local key, yet a line sealed on one is refused on
             // the other, so a recorded line cannot be reused elsewhere.
             WireTestClient *other = idle(localKey());
             return *other->seal(Wire::Request(Wire::RequestKind::status).encode().value());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WireTestClient *client = idle(localKey());
        // Starts after the login, so only what the bad line causes is captured.
        LogCapture logs;
        client->write(c.line(*client));
        ASSERT_TRUE(client->waitFinished());
        EXPECT_TRUE(client->closedByServer());
        // Nothing follows "ready", not even "failed" or "done", unlike a refusal before
        // authentication.
        EXPECT_EQ(client->kinds(), list("ready"));
        EXPECT_TRUE(logs.messages(QStringLiteral("kestrel.server"))
                        .contains(QStringLiteral("dropping connection: undecryptable or malformed frame")));
    }
}

TEST_F(ConnectionTest, ASecondRequestOnOneLinkEndsIt)
{
    WireTestClient *client = idle(localKey());
    // Holding the answer keeps the first request under way while the second line arrives.
    opencode.route("GET", QStringLiteral("/agent"), FakeReply::hold());
    const QByteArray line = *client->seal(Wire::Request(Wire::RequestKind::agents).encode().value());
    client->write(line);
    // Makes sure the first line was accepted and passed on; otherwise the link might close for
    // another reason.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.heldCount() == 1; }));
    client->write(line); // the same line played again
    ASSERT_TRUE(client->waitFinished());
    EXPECT_TRUE(client->closedByServer());
    // The first request gets no answer either: the whole link ends.
    EXPECT_EQ(client->kinds(), list("ready"));
}

TEST_F(ConnectionTest, SilentAndOverlongLinksAreClosedBeforeAuthentication)
{
    env->authDeadline = std::chrono::milliseconds(100);
    // Nothing sent: closed when the deadline passes.
    WireTestClient *silent = connect(localKey(), QStringLiteral("S"), std::nullopt, [](WireTestClient &c) {
        c.authLine = QByteArray();
    });
    ASSERT_TRUE(silent->waitFinished(std::chrono::seconds(5)));
    EXPECT_TRUE(silent->closedByServer());
    EXPECT_TRUE(silent->plainEvents().isEmpty());

    // An authenticated link is not held to the deadline.
    WireTestClient *client = idle(localKey());
    // The condition is never true, so this simply runs the event loop for 300 ms, three times the
    // deadline.
    FakeOpenCodeServer::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_NE(client->phase(), WireTestClient::Phase::finished);

    // A first line longer than any auth line can be is not waited for.
    env->authDeadline = std::chrono::seconds(10);
    // 100 KiB without a line break, so the line never ends by itself.
    WireTestClient *flood = connect(localKey(), QStringLiteral("F"), std::nullopt, [](WireTestClient &c) {
        c.authLine = QByteArray(100 * 1024, 'a');
    });
    // The wait of 5 seconds is shorter than the 10-second deadline set above, so a close within it
    // can only be due to the length.
    ASSERT_TRUE(flood->waitFinished(std::chrono::seconds(5)));
    EXPECT_TRUE(flood->closedByServer());
    EXPECT_TRUE(flood->plainEvents().isEmpty());
}

TEST_F(ConnectionTest, ALinkHasTwoSecondsToStartItsFirstLineAndTenToAuthenticate)
{
    ManualTimers timers;
    env->timers = &timers;
    // The text is sent without a line break, so "" sends nothing at all and the other leaves a
    // line begun but not finished.
    const auto sending = [&](const char *first) {
        return connect(localKey(), QStringLiteral("S"), std::nullopt,
                       [first](WireTestClient &c) { c.authLine = QByteArray(first); });
    };
    WireTestClient *silent = sending("");
    WireTestClient *halfway = sending(R"({"kind":"auth",)");
    // An empty write buffer only means that the bytes have left the client, not that the server
    // has read them, which is why another login follows.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] {
        return !halfway->serverNonce().isEmpty() && halfway->socket().bytesToWrite() == 0;
    }));
    // By the time this one is in, the server has read what came before it.
    WireTestClient *workspace = idle(localKey());

    const auto open = [](WireTestClient *c) { return c->phase() != WireTestClient::Phase::finished; };
    // The clock stands at 1999 ms, one short of the first limit. Events are then processed so that
    // a close made too early would show.
    timers.advance(std::chrono::milliseconds(1999));
    QCoreApplication::processEvents();
    EXPECT_TRUE(open(silent) && open(halfway));
    // At 2000 ms the silent link goes, while the other has started its line and is now bound only
    // by the longer limit.
    timers.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(silent->waitFinished());
    EXPECT_TRUE(silent->closedByServer());
    EXPECT_TRUE(open(halfway));
    // 2 + 8 makes 10 seconds, the limit for authenticating, and the begun line does not extend it.
    timers.advance(std::chrono::seconds(8));
    ASSERT_TRUE(halfway->waitFinished());
    EXPECT_TRUE(halfway->closedByServer());
    EXPECT_TRUE(halfway->plainEvents().isEmpty());
    // 70 seconds in all: neither limit applies to a link once it has logged in.
    timers.advance(std::chrono::minutes(1));
    QCoreApplication::processEvents();
    EXPECT_TRUE(open(workspace));
}

TEST_F(ConnectionTest, AnAuthenticatedLinkWithNothingUnderWayIsClosedAfterItsIdleDeadline)
{
    ManualTimers timers;
    env->timers = &timers;
    opencode.route("GET", QStringLiteral("/experimental/session"), FakeReply::hold());
    // A turn the server does not know is answered with "unknown" and no "done", so the link stays
    // open with nothing under way.
    Wire::Request unknownTurn = request("resume");
    unknownTurn.turn = QStringLiteral("no-such-turn");
    const struct {
        const char *name;
        std::optional<Wire::Request> request;
        QStringList seen; // by the time the deadline is looked at
        bool closed;
    } cases[] = {
        {"asks nothing", std::nullopt, list("ready"), true},
        {"its whole answer came", unknownTurn, list("ready,unknown"), true},
        {"waits for its answer", request("sessions"), list("ready"), false},
    };
    std::vector<WireTestClient *> links;
    for (const auto &c : cases) {
        links.push_back(connect(localKey(), QStringLiteral("Workspace"), c.request));
        // Time stands still until all links have settled, so their idle deadlines start at the
        // same moment.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return links.back()->kinds() == c.seen; }));
    }
    // "ready" alone does not show that the third link's request has arrived; the held call does.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return opencode.heldCount() == 1; }));
    const auto open = [](WireTestClient *c) { return c->phase() != WireTestClient::Phase::finished; };
    // One millisecond short, so even the idle links must still be open.
    timers.advance(env->idleDeadline - std::chrono::milliseconds(1));
    QCoreApplication::processEvents();
    for (WireTestClient *link : links)
        EXPECT_TRUE(open(link));
    timers.advance(std::chrono::milliseconds(1));
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].closed) {
            ASSERT_TRUE(links[i]->waitFinished());
            EXPECT_TRUE(links[i]->closedByServer());
        } else {
            // The answer is still outstanding, so the link does not count as idle however long
            // OpenCode takes.
            EXPECT_TRUE(open(links[i]));
        }
    }
    // The answer that came late is whole.
    opencode.releaseHeld(FakeReply::json(QJsonArray()));
    ASSERT_TRUE(links[2]->waitFinished());
    EXPECT_EQ(links[2]->kinds(), list("ready,sessions,done"));
}

TEST_F(ConnectionTest, ARequestLineThatStopsHalfwayEndsItsLinkAndGivesItsBytesBack)
{
    ManualTimers timers;
    env->timers = &timers;
    WireTestClient *stalled = idle(localKey());
    WireTestClient *trickling = idle(localKey());
    // Long enough that each piece makes the line's buffer grow, which the budget shows.
    Wire::Request request(Wire::RequestKind::status);
    request.search = QString(4096, u'a');
    // Sealed on one link but sent on both. That is harmless here, because neither link receives
    // the whole line and so neither tries to open it.
    const QByteArray line = *stalled->seal(request.encode().value());
    stalled->write(line.left(2000));
    trickling->write(line.left(2000));
    // 4000 is the two pieces of 2000 bytes: both must be in before the clock moves.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return env->requestBudget->used() >= 4000; }));

    timers.advance(env->lineStallDeadline - std::chrono::seconds(1));
    const qint64 before = env->requestBudget->used();
    trickling->write(line.mid(2000, 3000));
    // The new bytes must have been read before time goes on, or the trickling link would be closed
    // together with the stalled one.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return env->requestBudget->used() > before; }));
    // The stalled link has now been quiet for the full deadline, the trickling one for a single
    // second.
    timers.advance(std::chrono::seconds(1));
    ASSERT_TRUE(stalled->waitFinished());
    EXPECT_TRUE(stalled->closedByServer());
    EXPECT_EQ(stalled->kinds(), list("ready"));
    EXPECT_NE(trickling->phase(), WireTestClient::Phase::finished);

    // A byte now and then is not enough to hold a link past the next quiet stretch.
    timers.advance(env->lineStallDeadline);
    ASSERT_TRUE(trickling->waitFinished());
    EXPECT_TRUE(trickling->closedByServer());
    // The budget is shared by the links, so bytes kept by a closed one would be missing for the
    // others. Zero shows that both gave theirs back.
    EXPECT_EQ(env->requestBudget->used(), 0);
}

TEST_F(ConnectionTest, AStalledLineIsTimedFromItsLatestBytesNotItsFirst)
{
    ManualTimers timers;
    env->timers = &timers;
    WireTestClient *client = idle(localKey());
    Wire::Request request(Wire::RequestKind::status);
    request.search = QString(4096, u'a');
    const QByteArray line = *client->seal(request.encode().value());
    // The line arrives in two reads five seconds apart, then stops.
    client->write(line.left(2000));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return env->requestBudget->used() >= 2000; }));
    // Must stay below lineStallDeadline, or the link would be closed before its second piece.
    timers.advance(std::chrono::seconds(5));
    const qint64 before = env->requestBudget->used();
    client->write(line.mid(2000, 3000));
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return env->requestBudget->used() > before; }));

    // With D for the deadline, this is D + 4 seconds after the first bytes but D - 1 after the
    // latest. A timer counted from the first bytes would have closed the link by now.
    timers.advance(env->lineStallDeadline - std::chrono::seconds(1));
    QCoreApplication::processEvents();
    EXPECT_NE(client->phase(), WireTestClient::Phase::finished) << "quiet for less than the deadline";
    timers.advance(std::chrono::seconds(1));
    ASSERT_TRUE(client->waitFinished());
    EXPECT_TRUE(client->closedByServer()) << "closed the deadline after its latest bytes";
}

TEST_F(ConnectionTest, ARefusedLinkClosesOnTheServersClockNotATimerOfItsOwn)
{
    ManualTimers timers;
    env->timers = &timers;
    env->refusalClose = std::chrono::milliseconds(500);
    WireTestClient *refused = connect(QByteArray(32, 'k'), u"Eve"_s, request("status"));
    // The refusal itself goes out at once; only the close waits for refusalClose.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return refused->plainEvents().size() >= 2; }));
    // Real time passes well beyond the delay: only the server's clock closes the link.
    EXPECT_FALSE(FakeOpenCodeServer::waitUntil([&] { return refused->phase() == WireTestClient::Phase::finished; },
                                               std::chrono::milliseconds(800)));
    timers.advance(env->refusalClose);
    ASSERT_TRUE(refused->waitFinished());
    EXPECT_TRUE(refused->closedByServer());
}

TEST_F(ConnectionTest, NothingSecretReachesTheLog)
{
    const QByteArray key = pairPhone(QStringLiteral("Phone"));
    serveSessions(1);
    // Starts before both logins, so that the accepted and the refused one are both searched.
    LogCapture logs;
    Wire::Request secretive = request("sessions");
    // A text that occurs nowhere else, so finding it in the log can only mean that the request was
    // written there.
    secretive.search = QStringLiteral("needle-in-the-request");
    WireTestClient *client = run(key, QStringLiteral("Phone"), secretive);
    ASSERT_EQ(answerKinds(*client), list("sessions,done"));
    // A failed login takes its own path through the logging, so it is checked along with the good
    // one.
    WireTestClient *refused = run(QByteArray(32, 'k'), QStringLiteral("Eve"), request("status"));
    ASSERT_TRUE(refused->closedByServer());

    // Nonces of both links, both keys as hex, the search text, and the tag the phone logged in
    // with, computed again from the same inputs.
    const QStringList secrets{client->serverNonce(), client->clientNonce(), refused->serverNonce(),
                              refused->clientNonce(), QString::fromLatin1(key.toHex()),
                              QString::fromLatin1(localKey().toHex()), QStringLiteral("needle-in-the-request"),
                              Wire::Security::authTag(key, client->serverNonce(), client->clientNonce(), u"Phone")};
    // Without this an empty capture would pass the search below and prove nothing.
    ASSERT_FALSE(logs.lines().isEmpty());
    for (const QString &secret : secrets) {
        SCOPED_TRACE(secret.toStdString());
        EXPECT_FALSE(logs.contains(secret));
    }
}

} // namespace
} // namespace kestrel::test
