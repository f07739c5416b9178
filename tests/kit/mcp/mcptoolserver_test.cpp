/*
 * Hands JSON-RPC messages straight to a tool server, with no network in between, and checks what
 * it answers. A body goes in as bytes and the answer comes back through a coroutine, as nullopt
 * when none is due. Answer and expectation are both turned into JSON values before they are
 * compared. A table covers single messages and batches, good and faulty; the last test turns to
 * threads, with a batch big enough to be still in work when the call returns.
 */
#include "kit/mcp/mcptoolserver.h"

#include "support/await.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// Comparing values instead of text leaves key order and spacing out of it. The brackets make a
// one-element array of the text, so that an object, an array or a bare value can be read the same
// way.
QJsonValue parsed(const QByteArray &text)
{
    return QJsonDocument::fromJson('[' + text + ']').array().first();
}

// A server with one tool that echoes its arguments and one that always fails.
std::shared_ptr<McpToolServer> makeServer(std::optional<QString> instructions = u"Use with care."_s)
{
    // Returns the arguments it was given as compact JSON, so the answer shows what the server
    // passed on.
    McpTool echo{u"echo"_s, u"Echoes."_s, QJsonObject{{u"type"_s, u"object"_s}},
                 [](QJsonObject arguments) -> QCoro::Task<Result<QString>> {
                     co_return QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
                 }};
    // This text comes back to the client inside an ordinary result marked isError, not as a
    // JSON-RPC error.
    McpTool fail{u"fail"_s, u"Fails."_s, QJsonObject{},
                 [](QJsonObject) -> QCoro::Task<Result<QString>> { co_return makeError(u"It broke."_s); }};
    return std::make_shared<McpToolServer>(u"Kestrel"_s, u"1.0 build 7"_s, std::move(instructions),
                                           QList<McpTool>{echo, fail});
}

// Blocks until the coroutine is done, so that tests can treat the server as a plain function.
std::optional<QByteArray> handle(const McpToolServer &server, const QByteArray &body)
{
    return test::await(server.handle(body));
}

TEST(McpToolServer, AnswersEachMessageByItsMethod)
{
    const auto server = makeServer();
    // A valid message without an id is a notification, but an id of null still gets an answer.
    // initialize repeats the client's protocolVersion, even 1999-x, and names 2025-03-26 when none
    // was sent. A tool that fails gives a result, whereas a missing or unknown tool name gives an
    // error. Arguments that are no object are replaced by an empty one, so "x" is echoed as {}.
    const struct {
        // An array is a batch. In the last one three entries give two answers: one for the ping
        // and one for the bare 3, refused with a null id. The notification between them adds
        // nothing, and a batch of notifications alone gets no answer at all, not even an empty
        // array.
        const char *body;
        const char *answer; // nothing: no answer is due
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"Kestrel","version":"1.0 build 7"},"instructions":"Use with care."}})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-x"}})",
         R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"1999-x","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"Kestrel","version":"1.0 build 7"},"instructions":"Use with care."}})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
         R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","description":"Echoes.","inputSchema":{"type":"object"}},)"
         R"({"name":"fail","description":"Fails.","inputSchema":{}}]}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"a":"b/c"}}})",
         R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"a\":\"b/c\"}"}]}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":"x"}})",
         R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{}"}]}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"fail"}})",
         R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"It broke."}],"isError":true}})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":["echo"]})",
         R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Missing tool name"}})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
        {R"({"id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {R"({"jsonrpc":"2.0","method":5})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
        {"5", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        // Notifications get nothing, even for a call or a method nobody offers.
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
        {R"([{"jsonrpc":"2.0","method":"tools/call","params":{"name":"fail"}},{"jsonrpc":"2.0","method":"x"}])", nullptr},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},3])",
         R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        const auto answer = handle(*server, c.body);
        if (!c.answer) {
            EXPECT_EQ(answer, std::nullopt);
            continue;
        }
        // The answer is dereferenced below, so a missing one has to stop the test here.
        ASSERT_TRUE(answer);
        EXPECT_EQ(parsed(*answer), parsed(c.answer));
        // An escaped slash and a plain one parse to the same character, so the comparison above
        // cannot tell them apart; this looks at the raw bytes.
        EXPECT_FALSE(answer->contains("\\/")) << "slashes stay unescaped";
    }
}

TEST(McpToolServer, InitializeWithoutInstructionsLeavesThemOut)
{
    const auto answer = handle(*makeServer(std::nullopt), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    ASSERT_TRUE(answer);
    // contains tells a key that is absent from one that is present with a null value.
    EXPECT_FALSE(parsed(*answer)[u"result"_s].toObject().contains(u"instructions"_s));
}

// A large batch is read and answered while the main loop goes on: the call hands the work on at
// once, an event posted right after it runs before the answer exists, and the tool in the batch
// still runs on the main thread, in its place among the answers.
TEST(McpToolServer, ABatchIsWorkedOutWhileTheMainLoopRuns)
{
    // Filled in by the tool through its reference capture, so it has to stay alive until the batch
    // has been awaited.
    QThread *toolThread = nullptr;
    McpTool where{u"where"_s, u"Notes its thread."_s, QJsonObject{}, [&](QJsonObject) -> QCoro::Task<Result<QString>> {
                      toolThread = QThread::currentThread();
                      co_return u"here"_s;
                  }};
    const auto server = std::make_shared<McpToolServer>(u"K"_s, u"1"_s, std::nullopt, QList<McpTool>{where});
    constexpr int pings = 20000;
    QByteArray batch = "[";
    for (int i = 0; i < pings; ++i)
        batch += R"({"jsonrpc":"2.0","id":)" + QByteArray::number(i) + R"(,"method":"ping"},)";
    // The tool call stands behind the 20000 pings and ahead of one more, so its answer must be
    // neither first nor last.
    batch += R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"where"}},)";
    batch += R"({"jsonrpc":"2.0","id":"last","method":"ping"}])";

    auto task = server->handle(batch);
    // The call has come back with its work still under way.
    EXPECT_FALSE(task.isReady());
    bool postedRan = false;
    // A queued call waits for the event loop, which runs next inside await. It can't run on this
    // line, so the flag shows that the loop was turning during the wait.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { postedRan = true; }, Qt::QueuedConnection);
    const auto answer = test::await(std::move(task));
    EXPECT_TRUE(postedRan);
    // A tool may touch objects that belong to the main thread, so it must not be run wherever the
    // batch is worked out.
    EXPECT_EQ(toolThread, QCoreApplication::instance()->thread());
    ASSERT_TRUE(answer);
    const QJsonArray answers = QJsonDocument::fromJson(*answer).array();
    // 20000 pings, the tool call and the closing ping make 20002 answers.
    ASSERT_EQ(answers.size(), pings + 2);
    // Spot checks of the order: the pings fill 0 to 19999, the tool's answer is at 20000 and the
    // closing ping at 20001.
    EXPECT_EQ(answers.at(0)[u"id"_s], 0);
    EXPECT_EQ(answers.at(pings - 1)[u"id"_s], pings - 1);
    EXPECT_EQ(answers.at(pings)[u"result"_s][u"content"_s][0][u"text"_s], u"here"_s);
    EXPECT_EQ(answers.at(pings + 1)[u"id"_s], u"last"_s);
}

} // namespace
} // namespace kestrel
