// The workspace's own link: this machine's server over loopback, with the launch key.
#include "fakemac.h"
#include "linkfixture.h"

#include "kit/pairing/localkey.h"
#include "kit/wire/linktext.h"
#include "support/manualtimers.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QTest>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Runs a real server from the fixture in front of a fake opencode, and reads its answers through a
// link made the way the workspace makes one. SetUp registers the fake's replies before the server
// starts, so the server finds them from its first request on.
class LoopbackLinkTest : public LinkFixture {
protected:
    void SetUp() override
    {
        // Enough sessions that their answer travels compressed.
        QJsonArray sessions;
        // Ids run from ses_0 to ses_199 and the update times rise by one, so no two sessions tie.
        // Every title contains "build", the word the sessions case searches for, and ses_1 is the
        // session the other cases name.
        for (int i = 0; i < 200; ++i)
            sessions.append(QJsonObject{{u"id"_s, u"ses_%1"_s.arg(i)},
                                        {u"title"_s, u"Session number %1 about the build"_s.arg(i)},
                                        {u"directory"_s, home},
                                        {u"time"_s, QJsonObject{{u"updated"_s, 1765000000000.0 + i}}}});
        opencode.route("GET", u"/experimental/session"_s, FakeReply::json(sessions));
        // Paths without a route of their own get an empty object, so request kinds that no test
        // here prepares data for still receive a reply.
        opencode.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonObject{}); });
        startServer();
        links = std::make_unique<CompanionLinkFactory>(linkEnvironment(&pairing));
    }

    // Hands back the stream alone. The caller owns it and must read it to its end, cancel it or
    // drop it.
    std::unique_ptr<EventStream> ask(const Wire::Request &r)
    {
        return links->make(LinkTarget::local(localKey()))->stream(r);
    }

    std::unique_ptr<CompanionLinkFactory> links;
};

// Builds a request from its kind, then lets the callback fill in the fields that kind needs. The
// callback may be left out: an empty std::function tests false and is skipped, whereas calling it
// would throw.
Wire::Request with(const char *kind, const std::function<void(Wire::Request &)> &set = {})
{
    Wire::Request r;
    r.kind = QString::fromUtf8(kind);
    if (set)
        set(r);
    return r;
}

// Each case is sent twice to the same server, first by the reference client and then by the link,
// and the two answers must be equal. A kind that changes something, such as project.add or
// session.delete, therefore has to answer the same way the second time.
TEST_F(LoopbackLinkTest, EveryRequestKindTheServerHandlesComesBackAsTheServerSentIt)
{
    const QString project = home;
    const struct Case {
        Wire::Request request;
        bool ends = true; // answered with "done"; otherwise the link stays open after the answer
    } cases[] = {
        {with("status")},
        {with("projects")},
        {with("project.add", [&](auto &r) { r.project = project; })},
        {with("project.remove", [&](auto &r) { r.project = project; })},
        {with("sessions", [](auto &r) { r.search = u"build"_s; })},
        {with("sessions")},
        {with("agents")},
        {with("changes", [&](auto &r) { r.project = project; })},
        {with("session.delete", [&](auto &r) { r.session = u"ses_1"_s, r.project = project; })},
        // A request this long goes compressed, since the server's "ready" allows it.
        {with("session.rename",
              [&](auto &r) { r.session = u"ses_1"_s, r.project = project, r.title = QString(6000, u'x'); })},
        {with("commands")},
        {with("models")},
        {with("permission", [&](auto &r) { r.permissionID = u"per_1"_s, r.reply = u"once"_s, r.project = project; })},
        {with("pending")},
        {with("question", [](auto &r) { r.questionID = u"que_1"_s, r.answers = QList<QStringList>{{u"Yes"_s}}; })},
        {with("abort", [](auto &r) { r.session = u"ses_1"_s; })},
        {with("transcript", [&](auto &r) { r.session = u"ses_1"_s, r.project = project, r.newestFirst = true; })},
        {with("mcp", [&](auto &r) { r.project = project; })},
        {with("opencode.restart")},
        {with("files")},
        {with("files.index", [&](auto &r) { r.project = project; })},
        {with("schedule.list")},
        {with("watch")},
        {with("teleport")},
        {with("resume", [](auto &r) { r.turn = u"turn-never"_s; }), false},
    };
    // Summed over all cases, since short answers need not be compressed. The check after the loop
    // keeps the comparison from passing without a compressed line ever having been received.
    int compressedAnswers = 0;
    for (const Case &c : cases) {
        // The encoded request is cut to 80 characters, or the 6000-character title of the rename
        // case would flood a failure's message.
        SCOPED_TRACE(c.request.kind.toStdString() + " " + c.request.encode().value().left(80).toStdString());
        // What the server sends a client written from the protocol's rules...
        WireTestClient *reference = c.ends ? run(localKey(), u"Desk"_s, c.request)
                                           : connect(localKey(), u"Desk"_s, c.request);
        // An answer that leaves the link open has no "done" to wait for, so the reference is
        // complete once its single event is in.
        if (!c.ends) {
            ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return answer(*reference).size() == 1; }));
        }
        compressedAnswers += reference->compressedLines();

        // ...is what the link hands its reader, behind "ready".
        auto stream = ask(c.request);
        QList<Wire::Event> events;
        if (c.ends) {
            events = readAll(*stream);
        } else {
            // Two events are "ready" and the one answer the reference was waited for. Reading on
            // to the end would not return here, because the server keeps this link open; the
            // cancel below ends it instead.
            while (events.size() < 2) {
                auto event = nextEvent(*stream);
                ASSERT_TRUE(event);
                events.append(*event);
            }
            stream->cancel();
        }
        // Must stop the test rather than just report, since first() and last() on an empty list
        // are undefined.
        ASSERT_FALSE(events.isEmpty());
        EXPECT_EQ(events.first().kind, u"ready");
        EXPECT_EQ(events.first().compress, true);
        // The link reports "ready" to its reader but the reference's answer leaves it out, so the
        // first event is dropped before comparing.
        EXPECT_EQ(events.mid(1), answer(*reference));
        if (c.ends) {
            EXPECT_EQ(events.last().kind, u"done");
        }
    }
    EXPECT_GT(compressedAnswers, 0);
}

TEST_F(LoopbackLinkTest, APromptStreamsItsTurnUntilDone)
{
    opencode.route("POST", u"/session"_s, FakeReply::json(QJsonObject{{u"id"_s, u"ses_new"_s}}));
    opencode.route("POST", u"/session/ses_new/prompt_async"_s, FakeReply::empty());
    const QString project = home + u"/build-fix"_s;
    hold(project);
    Wire::Request prompt = with("prompt", [&](auto &r) {
        r.project = project;
        r.text = u"Fix the build"_s;
        r.providerID = u"prov"_s;
        r.modelID = u"mod"_s;
    });
    auto stream = ask(prompt);
    // The idle event may go out only after the prompt has been posted: it ends the turn, so it has
    // to follow the turn's start.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
        [&] { return !opencode.requestsTo(u"/session/ses_new/prompt_async"_s).isEmpty(); }));
    opencode.sendEvent(QJsonObject{{u"type"_s, u"session.idle"_s},
                                   {u"properties"_s, QJsonObject{{u"sessionID"_s, u"ses_new"_s}}}});
    const QList<Wire::Event> events = readAll(*stream);
    ASSERT_GE(events.size(), 3);
    EXPECT_EQ(events.first().kind, u"ready");
    EXPECT_TRUE(kinds(events).contains(u"idle"_s));
    EXPECT_EQ(events.last().kind, u"done");
    // The posted prompt is the request the reader gave.
    const auto posts = opencode.requestsTo(u"/session/ses_new/prompt_async"_s);
    // Stops on any other count: none would make posts[0] invalid, and two would mean the prompt
    // was sent twice.
    ASSERT_EQ(posts.size(), 1);
    EXPECT_TRUE(posts[0].body.contains("Fix the build"));
}

// Loopback links against Macs that misbehave, on a clock the test moves.
class LoopbackTrouble : public ::testing::Test {
protected:
    const QByteArray key = QByteArray(32, 'k');
    ManualTimers timers;
    // Declared after timers because it is built from them; members are initialised in this order.
    // It is shared by all links a test makes.
    std::shared_ptr<LinkEnvironment> env = std::make_shared<LinkEnvironment>(nullptr, timers);
    quint16 port = 0;

    // The port is read through the callback when it is called, so a test can set or change it
    // after SetUp has run.
    void SetUp() override { env->serverPort = [this] { return port; }; }

    // The link is a temporary that is gone when this returns, so the stream has to work without
    // it, and anything one ask leaves behind for the next must be kept outside the link object.
    std::unique_ptr<EventStream> ask() { return CompanionLink(LinkTarget::local(key), env).stream(with("projects")); }

    // Lets the sockets talk, without moving the test's clock.
    static void settle() { QTest::qWait(50); }

    // Takes what has arrived without waiting for more. An empty list means nothing is there yet,
    // not that the stream has ended.
    static QList<Wire::Event> pending(EventStream &stream)
    {
        QCoreApplication::processEvents();
        QList<Wire::Event> out;
        while (auto event = stream.take())
            out.append(*event);
        return out;
    }
};

TEST_F(LoopbackTrouble, AServerThatCannotBeReachedGivesALocalFailureWithinFourSeconds)
{
    const QList<Wire::Event> unreachable{failure(LinkText::loopbackUnreachable.toString(), true),
                                         Wire::Event(Wire::EventKind::done)};
    const struct {
        const char *name;
        std::optional<FakeMac::Part> part; // none: nobody listens
        // Only the silent Mac needs the clock moved. The other two fail through the socket itself
        // while the test's clock stands still.
        bool waitsForTheDeadline;
    } cases[] = {
        {"nobody listens", std::nullopt, false},
        {"it hangs up", FakeMac::Part::hangUp, false},
        {"it never says a word", FakeMac::Part::silent, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeMac> mac;
        if (c.part) {
            mac = std::make_unique<FakeMac>(*c.part);
            port = mac->port();
        } else {
            // Listening on port 0 lets the system pick a free port. The probe closes at the end of
            // this block, which leaves a port number nobody listens on.
            QTcpServer probe;
            ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        auto stream = ask();
        QList<Wire::Event> events;
        if (c.waitsForTheDeadline) {
            // The clock moves only once the connection is there, so this case tests a Mac that
            // accepts and then says nothing.
            ASSERT_TRUE(QTest::qWaitFor([&] { return mac->connections() == 1; }, 5000));
            // Checks the deadline from both sides: one millisecond short of it the reader has
            // nothing, and the last millisecond brings the failure. Settling in between gives an
            // early failure time to show.
            timers.advance(CompanionLink::loopbackDeadline - 1ms);
            settle();
            EXPECT_TRUE(pending(*stream).isEmpty());
            timers.advance(1ms);
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return stream->isFinished(); }, 5000));
        }
        events = pending(*stream);
        EXPECT_EQ(events, unreachable);
        EXPECT_TRUE(stream->isFinished());
    }
}

TEST_F(LoopbackTrouble, ARefusalComesAsTheMacSentItAndItsMacIsLeftAloneForAWaitThatDoubles)
{
    FakeMac mac(FakeMac::Part::refuse, {}, u"This Mac isn't paired with a device yet."_s);
    port = mac.port();
    // Not local, and marked: the reader can tell a Mac that said no from one it could not reach.
    const QList<Wire::Event> refused{refusal(u"This Mac isn't paired with a device yet."_s),
                                     Wire::Event(Wire::EventKind::done)};
    // Reports a timeout with EXPECT because gtest's ASSERT macros need a function returning void,
    // and this one returns the events.
    const auto askAndRead = [&] {
        auto stream = ask();
        EXPECT_TRUE(QTest::qWaitFor([&] { return stream->isFinished(); }, 5000));
        return pending(*stream);
    };

    // Advances add up. The first refusal at 0 ms holds until 2000 ms, where the second dial
    // happens; that refusal holds for 4000 ms, so asks at 4000 and 5999 ms are answered from
    // memory and the one at 6000 ms dials a third time. Asking during a wait does not lengthen it.
    const struct {
        std::chrono::milliseconds advance;
        int connectionsAfter;
    } steps[] = {
        {0ms, 1},     // refused: the wait is 2 s
        {0ms, 1},     // asked again at once: answered from memory
        {1999ms, 1},  // still waiting
        {1ms, 2},     // dialled again, refused again: the wait is 4 s
        {2000ms, 2},
        {1999ms, 2},
        {1ms, 3},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.connectionsAfter);
        timers.advance(step.advance);
        EXPECT_EQ(askAndRead(), refused);
        EXPECT_EQ(mac.connections(), step.connectionsAfter);
    }
}

// The desktop's own link knows its server: while that server does not listen it dials nothing,
// and a refusal of the key its own server always takes came from another program on the port.
// Either way the text says what is wrong, not what the other program said.
TEST_F(LoopbackTrouble, TheWorkspaceReachesOnlyItsOwnServer)
{
    // Listens in both cases, so a count of zero shows that the link did not dial, rather than that
    // it could not connect.
    FakeMac stranger(FakeMac::Part::refuse, {}, u"This Mac isn't paired with a device yet."_s);
    port = stranger.port();
    const QString conflict = u"Port 8766 is in use by another program."_s;
    const struct {
        const char *name;
        std::optional<QString> unavailable;
        bool refusalIsAStranger;
        QString text;
        int connections;
    } cases[] = {
        {"its server failed to listen", conflict, true, conflict, 0},
        {"the port answers with a refusal", std::nullopt, true, LinkText::strangerOnLoopback(port), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The count runs on across cases, so each case is judged by its difference.
        const int before = stranger.connections();
        // Holds a reference to the current case, so it must not be called once this test has
        // returned.
        env->loopbackUnavailable = [&c] { return c.unavailable; };
        env->loopbackRefusalIsAStranger = c.refusalIsAStranger;
        auto stream = ask();
        ASSERT_TRUE(QTest::qWaitFor([&] { return stream->isFinished(); }, 5000));
        const QList<Wire::Event> expected{failure(c.text, true), Wire::Event(Wire::EventKind::done)};
        EXPECT_EQ(pending(*stream), expected);
        EXPECT_EQ(stranger.connections() - before, c.connections);
    }
}

TEST_F(LoopbackTrouble, NothingIsSentOnceTheReaderHasLeft)
{
    const struct {
        const char *name;
        bool drop;
    } cases[] = {{"cancelled", false}, {"dropped", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Given the same key as the link, this Mac gets through authentication and then keeps
        // "ready" back until told to send it.
        FakeMac mac(FakeMac::Part::holdReady, key);
        port = mac.port();
        auto stream = ask();
        // From here the link is waiting for nothing but "ready", the point at which leaving must
        // keep the request from going out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return mac.authSeen(); }, 5000));
        if (c.drop)
            stream.reset();
        else
            stream->cancel();
        // The Mac's "ready" comes after the link closed: its request is not sent.
        mac.sendReady();
        // Gives a wrongly sent request time to arrive; without the pause the count could be zero
        // merely because it was read too early.
        settle();
        EXPECT_EQ(mac.linesAfterAuth(), 0);
        // A dropped stream no longer exists, so only the cancelled one can be asked whether it
        // still delivers events.
        if (stream) {
            EXPECT_TRUE(pending(*stream).isEmpty());
        }
    }
}

} // namespace
} // namespace kestrel::test
