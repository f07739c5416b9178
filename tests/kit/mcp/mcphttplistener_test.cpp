/*
 * Drives a real listener over loopback sockets and compares what it sends back byte for byte. The
 * fixture starts it on a free port with two tools, one that answers at once and one that waits for
 * releaseSlowTool, and collects the refusals it reports. Tests open Clients, send raw bytes and
 * let the event loop run until an answer or a close shows up. The listener's timeouts run on
 * ManualTimers and pass when a test advances them, whereas the short waitUntil pauses take real
 * time.
 */
#include "kit/mcp/mcphttplistener.h"

#include "kit/core/awaitsignal.h"
#include "support/fakeopencodeserver.h"
#include "support/manualtimers.h"

#include <QJsonDocument>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using test::FakeOpenCodeServer;
using namespace std::chrono_literals;

// Cases send this whole, one character short, or not at all.
const QByteArray token = "0123456789abcdef";

// A raw loopback client: what it sends, and every byte the listener sent back.
class Client {
public:
    // The handlers are attached before connecting, so no early signal is missed. They run from the
    // event loop, which means that received and the flags change only while events are processed,
    // not right after a send.
    explicit Client(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::connected, [this] { connected = true; });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
        // A connection the listener turns away may be closed before a look at its state.
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil([this] { return connected; }));
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        // write may only queue the bytes; flush pushes them to the system now. halfClose depends
        // on this, as bytes still queued could not go out once the write side is shut.
        socket.flush();
    }
    // Says it will send nothing more, and keeps reading.
    void halfClose() { ::shutdown(int(socket.socketDescriptor()), SHUT_WR); }

    // A close ends the wait early, so the size is checked once more: true means enough bytes came,
    // even if the connection closed afterwards. More bytes than asked for pass too, which is why
    // callers compare received itself.
    bool waitFor(qsizetype bytes)
    {
        return FakeOpenCodeServer::waitUntil([&] { return received.size() >= bytes || closed; }) && received.size() >= bytes;
    }
    bool waitClosed()
    {
        return FakeOpenCodeServer::waitUntil([&] { return closed; });
    }

    // Tests close this directly to play a client that leaves.
    QTcpSocket socket;
    QByteArray received;
    bool connected = false;
    bool closed = false;
};

// extraHead goes in as it stands between Host and Content-Length, so each line in it must end with
// CR LF; an empty one sends no token. The length is counted from body, so the framing fits
// whatever is passed.
QByteArray post(const QByteArray &body, const QByteArray &extraHead = "Authorization: Bearer " + token + "\r\n",
                const QByteArray &target = "/mcp")
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHead
           + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// json has to be spelled just as the listener writes it: compact, with keys in the sorted order
// QJsonObject keeps, so id comes before jsonrpc and jsonrpc before result.
QByteArray jsonAnswer(const QByteArray &json)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
           + "\r\nConnection: keep-alive\r\n\r\n" + json;
}

// The Connection line is part of the comparison. 400, 401 and 404 announce a close and the tests
// expect one to follow; 200, 202 and 405 keep the connection for the next request.
const QByteArray accepted = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
const QByteArray badRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const QByteArray unauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const QByteArray notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const QByteArray notAllowed = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
const QByteArray emptyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";

// gtest builds a new fixture object for each test, so listener, clock and refusals start afresh.
// timers is declared before listener and is therefore destroyed after the listener that was given
// its address.
class McpHTTPListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The arguments are taken by value, so they live in the coroutine for as long as it runs.
        // A missing text gives an empty string.
        McpTool echo{u"echo"_s, u"Echoes."_s, QJsonObject{},
                     [](QJsonObject arguments) -> QCoro::Task<Result<QString>> {
                         co_return arguments.value(u"text"_s).toString();
                     }};
        // Waits until the test lets it go.
        McpTool slow{u"slow"_s, u"Waits."_s, QJsonObject{}, [this](QJsonObject) -> QCoro::Task<Result<QString>> {
                         // Not QCoro's queued wait: it hands a private signal's slot a null argument.
                         co_await awaitSignal(&m_gate, &QObject::objectNameChanged);
                         co_return u"late"_s;
                     }};
        auto server = std::make_shared<McpToolServer>(u"Kestrel"_s, u"1"_s, std::nullopt, QList<McpTool>{echo, slow});
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The number
        // it picked is read back once start has succeeded.
        listener = std::make_unique<McpHTTPListener>(server, 0, u"/mcp"_s, token, &timers);
        listener->onRefused = [this](const QString &reason, const QString &address) {
            refusals.append(reason);
            EXPECT_EQ(address, u"127.0.0.1"_s) << "every client here connects from this machine";
        };
        // A fatal failure in SetUp keeps gtest from running the test body, which would have no
        // port to connect to.
        ASSERT_TRUE(listener->start().ok());
        port = listener->serverPort();
    }

    // objectNameChanged is emitted only when the name really changes, so this works once per test.
    // It lets go the calls waiting at that moment; a call that starts waiting later gets no
    // signal.
    void releaseSlowTool() { m_gate.setObjectName(u"go"_s); }

    test::ManualTimers timers;
    std::unique_ptr<McpHTTPListener> listener;
    quint16 port = 0;
    QStringList refusals;

private:
    // Used only for its signal; the name it is given has no meaning.
    QObject m_gate;
};

// The path is judged before the token, and the token before the method: a wrong path without a
// token gets 404, and GET without a token gets 401 rather than 405. A query string does not count
// towards the path. Path, method and the word Bearer are matched with their case, while the header
// name is not.
TEST_F(McpHTTPListenerTest, AnswersEachExchangeByteForByte)
{
    const QByteArray call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
    const struct {
        const char *name;
        QByteArray request;
        QByteArray response;
        // Reasons expected through onRefused. A wrong path closes the connection too but reports
        // no reason.
        QStringList refusals;
        bool closes = false; // a refusal ends the connection, however the request arrived
    } cases[] = {
        {"ping", post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{}})"), {}},
        {"list", post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
         jsonAnswer(R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"description":"Echoes.","inputSchema":{},"name":"echo"},)"
                    R"({"description":"Waits.","inputSchema":{},"name":"slow"}]}})"),
         {}},
        {"call", post(call), jsonAnswer(R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}]}})"), {}},
        {"query string", post(call, "Authorization: Bearer " + token + "\r\n", "/mcp?session=1"),
         jsonAnswer(R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"hi","type":"text"}]}})"), {}},
        {"notification", post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), accepted, {}},
        {"delete", "DELETE /mcp HTTP/1.1\r\nauthorization:Bearer " + token + "\r\n\r\n", emptyOk, {}},
        {"get", "GET /mcp HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n", notAllowed, {}},
        {"lower-case method", "post /mcp HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n", notAllowed, {}},
        {"path in other case", post(call, "Authorization: Bearer " + token + "\r\n", "/MCP"), notFound, {}, true},
        {"other path, no token", post(call, "", "/other"), notFound, {}, true},
        {"no token", "GET /mcp HTTP/1.1\r\n\r\n", unauthorized, {u"bad or missing token"_s}, true},
        {"scheme in lower case", post(call, "Authorization: bearer " + token + "\r\n"), unauthorized, {u"bad or missing token"_s}, true},
        {"token one short", post(call, "Authorization: Bearer " + token.chopped(1) + "\r\n"), unauthorized,
         {u"bad or missing token"_s}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The list belongs to the fixture and would still hold the reasons of earlier cases.
        refusals.clear();
        Client client(port);
        client.send(c.request);
        ASSERT_TRUE(client.waitFor(c.response.size()));
        EXPECT_EQ(client.received, c.response);
        EXPECT_EQ(refusals, c.refusals);
        if (c.closes)
            EXPECT_TRUE(client.waitClosed()) << "closed after the refusal, not left to the idle timeout";
        else
            EXPECT_FALSE(client.closed) << "answers keep the connection open";
    }
}

// Both requests leave in one write. The ping needs no waiting of its own, but HTTP answers on one
// connection are matched to requests by order alone, so it has to be held until the slow call is
// done.
TEST_F(McpHTTPListenerTest, PipelinedAnswersLeaveInRequestOrder)
{
    Client client(port);
    const QByteArray slow = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
    const QByteArray fast = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    client.send(slow + fast);
    // The condition never holds, so this lasts the full 50 ms and gives an answer sent too early
    // time to arrive.
    FakeOpenCodeServer::waitUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(client.received, QByteArray()) << "the ping waits for the call before it";
    releaseSlowTool();
    const QByteArray first = jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"late","type":"text"}]}})");
    const QByteArray second = jsonAnswer(R"({"id":2,"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(client.waitFor(first.size() + second.size()));
    EXPECT_EQ(client.received, first + second);
}

TEST_F(McpHTTPListenerTest, ARequestSentByteByByteIsAnsweredOnce)
{
    Client client(port);
    const QByteArray request = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    for (const char c : request) {
        client.send(QByteArray(1, c));
        // Running events after each byte lets the listener read the request in small pieces;
        // without this the bytes could pile up and arrive as one.
        QCoreApplication::processEvents();
    }
    const QByteArray expected = jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(client.waitFor(expected.size()));
    EXPECT_EQ(client.received, expected);
}

TEST_F(McpHTTPListenerTest, ASlowClientHoldsNobodyElseUp)
{
    Client slow(port);
    // 100 body bytes are announced and one is sent, so this request stays unfinished for the whole
    // test.
    slow.send("POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 100\r\n\r\n{");
    Client other(port);
    other.send(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    const QByteArray expected = jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(other.waitFor(expected.size()));
    EXPECT_EQ(other.received, expected);
    EXPECT_EQ(slow.received, QByteArray());
    // The stalled connection is still held next to the other one, not dropped in its favour.
    EXPECT_EQ(listener->connectionCount(), 2);
}

// The end of the client's sending must not be taken for the client having left: the pending answer
// still goes out, and then the listener closes.
TEST_F(McpHTTPListenerTest, AClientThatHalfClosesStillGetsItsAnswer)
{
    Client client(port);
    client.send(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"));
    client.halfClose();
    // Gives the listener time to notice the half-close while the tool is still waiting. Released
    // at once, the call could be finished before the end of input was seen.
    FakeOpenCodeServer::waitUntil([] { return false; }, std::chrono::milliseconds(20));
    releaseSlowTool();
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received,
              jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"late","type":"text"}]}})"));
    EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return listener->connectionCount() == 0; }));
}

TEST_F(McpHTTPListenerTest, BodyLimit)
{
    const QByteArray ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    // JSON allows spaces after the value, so padding brings the body to exactly the limit and
    // leaves its meaning alone.
    const QByteArray exact = ping + QByteArray(HTTPRequestParser::defaultMaxBodyBytes - ping.size(), ' ');
    Client fits(port);
    fits.send(post(exact));
    const QByteArray expected = jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(fits.waitFor(expected.size()));
    EXPECT_EQ(fits.received, expected);
    EXPECT_TRUE(refusals.isEmpty());

    // One byte more: refused as soon as the head is read, though the body keeps coming.
    Client over(port);
    over.send(post(exact + ' '));
    ASSERT_TRUE(over.waitClosed());
    EXPECT_EQ(over.received, badRequest);
    EXPECT_EQ(refusals, QStringList{u"malformed HTTP: bodyTooLarge"_s});
}

TEST_F(McpHTTPListenerTest, ARefusalAnswersWhatCameBeforeItFirst)
{
    Client client(port);
    client.send(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    const QByteArray expected = jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // The first answer is awaited before the broken head is sent. Sent together, both could reach
    // the parser in one feed, which then returns just the error and drops the ping.
    ASSERT_TRUE(client.waitFor(expected.size()));
    client.send("BROKEN\r\n\r\n");
    ASSERT_TRUE(client.waitFor(expected.size() + badRequest.size()));
    EXPECT_EQ(client.received, expected + badRequest);
    EXPECT_EQ(refusals, QStringList{u"malformed HTTP: malformedRequestLine"_s});
    EXPECT_TRUE(client.waitClosed());
}

// A request is judged by its head: a wrong path or token is answered before any of its body
// is read, and the connection closed, since the unread body leaves nothing to frame after it.
TEST_F(McpHTTPListenerTest, AHeadIsJudgedBeforeItsBodyComes)
{
    // Announces exactly the body limit, so the size itself is no ground for refusal, and sends a
    // single byte, so the body stays unfinished.
    const QByteArray bigBody = "Content-Length: 4194304\r\n\r\n{";
    const struct {
        const char *name;
        // Header lines only, each ended by CR LF; the blank line that completes the head comes
        // with what is appended on sending.
        QByteArray head;
        QByteArray answer; // empty: none yet, the body is awaited
        QStringList refusals;
    } cases[] = {
        {"no token", "POST /mcp HTTP/1.1\r\n", unauthorized, {u"bad or missing token"_s}},
        {"wrong token", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer nope\r\n", unauthorized, {u"bad or missing token"_s}},
        {"other path", "POST /other HTTP/1.1\r\n", notFound, {}},
        {"chunked, no token", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", unauthorized,
         {u"bad or missing token"_s}},
        {"the right token", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        refusals.clear();
        Client client(port);
        const bool chunked = c.head.contains("chunked");
        // 400000 is hexadecimal for 4194304, so the chunked case announces as much as bigBody
        // does.
        client.send(c.head + (chunked ? QByteArray("\r\n400000\r\n{") : bigBody));
        if (c.answer.isEmpty()) {
            // That no answer comes can only be checked by giving it time to turn up.
            FakeOpenCodeServer::waitUntil([] { return false; }, std::chrono::milliseconds(50));
            EXPECT_EQ(client.received, QByteArray());
            EXPECT_FALSE(client.closed);
        } else {
            ASSERT_TRUE(client.waitClosed());
            EXPECT_EQ(client.received, c.answer);
        }
        EXPECT_EQ(refusals, c.refusals);
    }
}

// Two limits are each tested from both sides: an unfinished head is closed between 4 and 6
// seconds, an idle connection or a stalled body between 59 and 61. Only the first is reported as a
// refusal. The start of a second head brings the short limit back, even after an answer.
TEST_F(McpHTTPListenerTest, AHeadThatDawdlesOrAnIdleConnectionIsClosed)
{
    const QByteArray ping = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    const qsizetype pingAnswer = jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{}})").size();
    const struct {
        const char *name;
        QByteArray sent;
        std::chrono::milliseconds openAfter;   // still open this long after the last byte
        std::chrono::milliseconds closedAfter; // and closed once this much has passed
        QStringList refusals;
    } cases[] = {
        {"nothing at all", {}, 4s, 6s, {u"request head not complete in time"_s}},
        {"half a head", "POST /mcp HTTP/1.1\r\nAuthor", 4s, 6s, {u"request head not complete in time"_s}},
        {"a second head after an answer", ping + "POST /mcp HT", 4s, 6s, {u"request head not complete in time"_s}},
        {"idle after an answer", ping, 59s, 61s, {}},
        {"a body that stops", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 10\r\n\r\n{",
         59s, 61s, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        refusals.clear();
        Client client(port);
        // The client can be connected before the listener has taken the connection up. Advancing
        // the clock sooner would pass time that this connection's limits never see.
        ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return listener->connectionCount() == 1; }));
        if (!c.sent.isEmpty()) {
            client.send(c.sent);
            // The bytes must be read before the clock moves, or the connection would be timed as
            // if they had not come. A ping proves it by its answer; unfinished input gets none, so
            // it is given a short real wait.
            if (c.sent.startsWith(ping)) {
                ASSERT_TRUE(client.waitFor(pingAnswer));
            } else {
                FakeOpenCodeServer::waitUntil([] { return false; }, std::chrono::milliseconds(50));
            }
        }
        timers.advance(c.openAfter);
        // Lets a close that came too early reach the client before closed is checked.
        FakeOpenCodeServer::waitUntil([] { return false; }, std::chrono::milliseconds(20));
        EXPECT_FALSE(client.closed);
        // advance adds to the time already passed, so only the rest is due: 6s - 4s = 2s.
        timers.advance(c.closedAfter - c.openAfter);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(refusals, c.refusals);
        // The next case expects to be the only connection, so this one has to be gone from the
        // count.
        EXPECT_TRUE(FakeOpenCodeServer::waitUntil([&] { return listener->connectionCount() == 0; }));
    }
}

// Whether a connection can make room depends on what it has done: one that never showed the token
// is given up, the oldest first, while one still waiting for its answer is kept.
TEST_F(McpHTTPListenerTest, WhenFullAConnectionThatIsNotAnsweredMakesRoom)
{
    const QByteArray ping = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    const QByteArray pingAnswer = jsonAnswer(R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // The client the tools are for: shown its token, then idle.
    Client trusted(port);
    trusted.send(ping);
    ASSERT_TRUE(trusted.waitFor(pingAnswer.size()));
    // trusted is now older than all the connections to come. Choosing by age alone would close it,
    // so its survival shows that the token counts.
    timers.advance(10ms);
    std::vector<std::unique_ptr<Client>> silent;
    // Starts at 1 because trusted already takes one place. The clock moves on after each
    // connection, which makes silent.front() clearly the oldest of those without a token.
    for (int i = 1; i < McpHTTPListener::maxConnections; ++i) {
        silent.push_back(std::make_unique<Client>(port));
        timers.advance(1ms);
    }
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
        [&] { return listener->connectionCount() == McpHTTPListener::maxConnections; }));

    // Full: the silent client that came first goes, not the one that showed the token.
    Client late(port);
    EXPECT_TRUE(silent.front()->waitClosed());
    late.send(ping);
    ASSERT_TRUE(late.waitFor(pingAnswer.size()));
    trusted.send(ping);
    ASSERT_TRUE(trusted.waitFor(2 * pingAnswer.size()));
    EXPECT_EQ(trusted.received, pingAnswer + pingAnswer);
    // One connection went and one came, so the count is back at the limit.
    EXPECT_EQ(listener->connectionCount(), McpHTTPListener::maxConnections);
    EXPECT_EQ(refusals, QStringList{u"connection limit: closed one that never showed the token"_s});

    // Every connection waits on an answer: a newcomer is turned away and nobody else is touched.
    silent.clear();
    trusted.socket.close();
    late.socket.close();
    // The listener learns of the closes through events. Places still taken would make the busy
    // clients below push old connections out and add refusals of their own.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return listener->connectionCount() == 0; }));
    refusals.clear();
    std::vector<std::unique_ptr<Client>> busy;
    const QByteArray slow = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
    for (int i = 0; i < McpHTTPListener::maxConnections; ++i) {
        busy.push_back(std::make_unique<Client>(port));
        busy.back()->send(slow);
    }
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil(
        [&] { return listener->connectionCount() == McpHTTPListener::maxConnections; }));
    // A connection is counted before its request is read. The pause lets the slow calls begin,
    // since one not yet waiting on an answer might be picked to make room.
    FakeOpenCodeServer::waitUntil([] { return false; }, std::chrono::milliseconds(50));
    Client turnedAway(port);
    EXPECT_TRUE(turnedAway.waitClosed());
    EXPECT_EQ(refusals, QStringList{u"too many connections"_s});
    // One signal releases all the waiting calls. A single byte is then enough to show that a
    // client was answered.
    releaseSlowTool();
    for (auto &client : busy)
        EXPECT_TRUE(client->waitFor(1)) << "answered as before";
}

// Builds its own listeners because it needs two that compete for one port, and the states they
// report.
TEST(McpHTTPListener, ListensOnLoopbackOnlyAndReportsATakenPort)
{
    auto server = std::make_shared<McpToolServer>(u"K"_s, u"1"_s, std::nullopt, QList<McpTool>{});
    McpHTTPListener first(server, 0, u"/mcp"_s, token);
    QList<McpHTTPListener::State> states;
    // Set before start, so that the change to ready is caught.
    first.onState = [&](const McpHTTPListener::State &s) { states.append(s); };
    ASSERT_TRUE(first.start().ok());
    ASSERT_TRUE(first.start().ok()) << "a second start changes nothing";
    EXPECT_EQ(states.size(), 1);
    // value(0) copes with an empty list; the count above is only an EXPECT and does not end the
    // test.
    EXPECT_EQ(states.value(0).kind, McpHTTPListener::State::Kind::ready);

    // Asks for the port that first still holds, so start has to fail and name the cause through
    // addressInUse.
    McpHTTPListener second(server, first.serverPort(), u"/mcp"_s, token);
    const auto taken = second.start();
    ASSERT_FALSE(taken.ok());
    EXPECT_TRUE(taken.error().addressInUse);
    EXPECT_EQ(second.state().kind, McpHTTPListener::State::Kind::failed);

    // Nothing but loopback answers: the port is closed on the machine's other addresses.
    for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
        // Only IPv4 addresses other than loopback are tried; a machine that has none makes no
        // attempt here.
        if (address.isLoopback() || address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        SCOPED_TRACE(address.toString().toStdString());
        QTcpSocket outside;
        outside.connectToHost(address, first.serverPort());
        // The limit of two seconds is for an address that drops the attempt silently; a refusal
        // ends the wait sooner.
        EXPECT_FALSE(outside.waitForConnected(2000));
    }
    first.stop();
    EXPECT_EQ(first.state().kind, McpHTTPListener::State::Kind::idle);
}

} // namespace
} // namespace kestrel
