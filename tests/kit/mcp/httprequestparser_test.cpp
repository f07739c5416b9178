/*
 * Feeds raw HTTP bytes to the parser and compares the requests or the error that come back, then
 * checks the bytes written for a response. A parser keeps its state between feeds, so tests that
 * split their input reuse one instance, while independent cases each build a new one. feedAll
 * serves input that must parse, errorOf input whose error matters. The pipelined bytes and
 * pipelinedRequests describe the same three requests, on the wire and parsed, and have to be
 * changed together.
 */
#include "kit/mcp/httprequestparser.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;
using ParseError = HTTPRequestParser::ParseError;

// A refused feed is recorded as a test failure and yields an empty list, so the caller can go on
// comparing without reading a value that isn't there.
QList<HTTPRequest> feedAll(HTTPRequestParser &parser, QByteArrayView bytes)
{
    auto out = parser.feed(bytes);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : HTTPRequestParser::errorName(out.error()).toStdString());
    return out.ok() ? *out : QList<HTTPRequest>();
}

// Uses a fresh parser because an error sticks to the parser that met it. Input that is merely
// incomplete gives nullopt too, since waiting for more bytes is no error.
std::optional<ParseError> errorOf(QByteArrayView bytes, qint64 maxBody = HTTPRequestParser::defaultMaxBodyBytes)
{
    HTTPRequestParser parser;
    parser.maxBodyBytes = maxBody;
    auto out = parser.feed(bytes);
    if (out.ok())
        return std::nullopt;
    return out.error();
}

HTTPRequest post(QByteArray body, QHash<QString, QString> headers)
{
    return HTTPRequest{QStringLiteral("POST"), QStringLiteral("/mcp"), std::move(headers), std::move(body)};
}

// The three requests are framed by length, by chunks and without a body. In the second, chunking
// wins over Content-Length: 99. Chunk sizes are hexadecimal, so 1A announces the 26 letters, and
// what follows the semicolon in 5;ext=1 is skipped.
const QByteArray pipelined = "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                             "POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 99\r\n\r\n"
                             "5;ext=1\r\nworld\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n\r\n"
                             "GET /mcp?x=1 HTTP/1.1\r\nHost: a\r\n\r\n";

// Header names are expected in lower case. The second body is both chunks joined, 5 + 26 = 31
// bytes, and X-Trailer appears nowhere because trailer fields are dropped.
QList<HTTPRequest> pipelinedRequests()
{
    return {
        post("hello", {{QStringLiteral("content-length"), QStringLiteral("5")}}),
        post("worldabcdefghijklmnopqrstuvwxyz", {{QStringLiteral("transfer-encoding"), QStringLiteral("gzip, chunked")},
                                                {QStringLiteral("content-length"), QStringLiteral("99")}}),
        HTTPRequest{QStringLiteral("GET"), QStringLiteral("/mcp?x=1"), {{QStringLiteral("host"), QStringLiteral("a")}}, {}},
    };
}

TEST(HTTPRequestParser, BackToBackRequestsComeOutInOrderFromOneChunk)
{
    HTTPRequestParser parser;
    EXPECT_EQ(feedAll(parser, pipelined), pipelinedRequests());
    // Bytes left over here would be read as the start of the next request.
    EXPECT_EQ(parser.buffered(), 0);
}

// Every split point, inside CR LF CR LF, a chunk-size line, a chunk's data and the trailer:
// each request comes out whole from the call that completes it, and nothing earlier.
TEST(HTTPRequestParser, ARequestSplitAnywhereComesOutWhenComplete)
{
    // Starts at 1 and stops short of the size, so both pieces hold at least one byte.
    for (qsizetype cut = 1; cut < pipelined.size(); ++cut) {
        SCOPED_TRACE(cut);
        HTTPRequestParser parser;
        QList<HTTPRequest> got = feedAll(parser, QByteArrayView(pipelined).first(cut));
        got += feedAll(parser, QByteArrayView(pipelined).sliced(cut));
        // ASSERT ends the test at the first bad cut, which the trace names, rather than repeating
        // the failure for later ones.
        ASSERT_EQ(got, pipelinedRequests());
    }
    // One byte per feed spreads each request over many calls, where the loop above makes a single
    // cut.
    HTTPRequestParser bytewise;
    QList<HTTPRequest> got;
    for (const char c : pipelined)
        got += feedAll(bytewise, QByteArrayView(&c, 1));
    EXPECT_EQ(got, pipelinedRequests());
}

TEST(HTTPRequestParser, HeadParsing)
{
    // Names are trimmed and lower-cased, values trimmed, and a line splits at its first colon, so
    // " Key : v:w " gives key and v:w. When a name repeats, the last value stands: A:1 and then a:
    // 2 leave 2. A line without a colon is ignored, and a byte that is not UTF-8 becomes U+FFFD.
    const struct {
        const char *bytes;
        const char *method;
        const char *path;
        QHash<QString, QString> headers;
    } cases[] = {
        {"POST /mcp\r\n\r\n", "POST", "/mcp", {}},                          // no protocol version
        {"  get   /x   HTTP/1.1  extra\r\n\r\n", "get", "/x", {}},            // runs of spaces; case kept
        {"POST /mcp HTTP/1.1\r\nA:1\r\na:   2  \r\nno colon\r\n\r\n", "POST", "/mcp", {{u"a"_s, u"2"_s}}},
        {"POST /mcp HTTP/1.1\r\nX-Name: caf\xff\r\n\r\n", "POST", "/mcp", {{u"x-name"_s, u"caf\uFFFD"_s}}},
        {"POST /mcp HTTP/1.1\r\n Key : v:w \r\n\r\n", "POST", "/mcp", {{u"key"_s, u"v:w"_s}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        HTTPRequestParser parser;
        const QList<HTTPRequest> got = feedAll(parser, c.bytes);
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].method, QString::fromUtf8(c.method));
        EXPECT_EQ(got[0].path, QString::fromUtf8(c.path));
        EXPECT_EQ(got[0].headers, c.headers);
    }
    // The map is keyed by lower-case names; header() takes a name in other case and gives nullopt
    // for one that is absent.
    HTTPRequest request;
    request.headers.insert(QStringLiteral("authorization"), QStringLiteral("Bearer x"));
    EXPECT_EQ(request.header(QStringLiteral("Authorization")), QStringLiteral("Bearer x"));
    EXPECT_EQ(request.header(QStringLiteral("Accept")), std::nullopt);
}

TEST(HTTPRequestParser, LengthsThatAreNotDigitsFrameNoBody)
{
    HTTPRequestParser parser;
    // Letters count as no body: what follows the head is the next request.
    const QList<HTTPRequest> got = feedAll(parser, "POST /a\r\nContent-Length: ten\r\n\r\nGET /b\r\n\r\n");
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].body, QByteArray());
    EXPECT_EQ(got[1].path, QStringLiteral("/b"));
    // A Transfer-Encoding without "chunked" leaves the length in charge.
    const QList<HTTPRequest> plus = feedAll(parser, "POST /c\r\nTransfer-Encoding: gzip\r\nContent-Length: +3\r\n\r\nabc");
    // The sign in +3 is accepted, so the three bytes abc are the body.
    ASSERT_EQ(plus.size(), 1);
    EXPECT_EQ(plus[0].body, "abc");
}

TEST(HTTPRequestParser, RefusesBrokenOrOversizedInput)
{
    // 23 bytes of request line and field name plus 65536 of value make 65559, with no blank line
    // yet.
    const QByteArray longHead = "POST /mcp HTTP/1.1\r\nX: " + QByteArray(64 * 1024, 'a');
    // The default body limit is 4194304 bytes, 400000 in hexadecimal, and a body of just that size
    // passes in either spelling. A number too long for an integer counts as too large, a minus
    // sign as malformed. A chunk-size line that runs on without an end is refused, and so is a
    // trailer that outgrows the head's cap.
    const struct {
        QByteArray bytes;
        std::optional<ParseError> error;
    } cases[] = {
        {"POST\r\n\r\n", ParseError::malformedRequestLine},
        {"   \r\n\r\n", ParseError::malformedRequestLine},
        {"\r\n\r\n", ParseError::malformedRequestLine},
        // Announced sizes are judged before any body byte arrives.
        {"POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", ParseError::bodyTooLarge},
        {"POST / HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n", ParseError::bodyTooLarge},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseError::malformedLength},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1g\r\n", ParseError::malformedChunk},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n", ParseError::malformedChunk},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", ParseError::malformedChunk},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffffff\r\n", ParseError::bodyTooLarge},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400000\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(5000, '1'), ParseError::malformedChunk},
        // Without its terminator a head may not grow past its cap either.
        {longHead, ParseError::headTooLarge},
        {longHead + "\r\n\r\n", ParseError::headTooLarge},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + QByteArray(70000, 't'),
         ParseError::headTooLarge},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + QByteArray(70000, 't') + "\r\n\r\n",
         ParseError::headTooLarge},
    };
    for (const auto &c : cases) {
        // Some inputs run to tens of thousands of bytes, so the trace shows just their start.
        SCOPED_TRACE(c.bytes.left(80).toStdString());
        EXPECT_EQ(errorOf(c.bytes), c.error);
    }
}

TEST(HTTPRequestParser, ChunksCrossingTheLimitAreRefusedAtTheirSizeLine)
{
    HTTPRequestParser parser;
    // The first chunk's 6 bytes fit under 10; the next size line would bring the total to 6 + 5 =
    // 11.
    parser.maxBodyBytes = 10;
    ASSERT_TRUE(parser.feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n").ok());
    auto crossing = parser.feed("5\r\n");
    ASSERT_FALSE(crossing.ok());
    EXPECT_EQ(crossing.error(), ParseError::bodyTooLarge);
    // A refused connection stays refused.
    auto after = parser.feed("GET / HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), ParseError::bodyTooLarge);
}

TEST(HTTPRequestParser, AnErrorDropsTheRequestsOfTheSameCall)
{
    HTTPRequestParser parser;
    // GET /a is complete, but BROKEN has no path. The call returns the error in place of the list,
    // so the finished request is lost with it.
    EXPECT_FALSE(parser.feed("GET /a\r\n\r\nBROKEN\r\n\r\n").ok());
}

TEST(HTTPResponse, WritesExactlyTheStatusHeadersLengthAndBody)
{
    // The length is written even when it is 0, so that a client on a connection kept open knows
    // where the answer ends.
    EXPECT_EQ(HTTPResponse::bytes(202), "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(HTTPResponse::bytes(200, {{"Content-Type", "application/json"}}, "{}"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: keep-alive\r\n\r\n{}");
    // A status without a phrase of its own falls back to the word Status, as 418 shows.
    const std::pair<int, QByteArray> reasons[] = {{200, "OK"},           {202, "Accepted"},
                                                  {400, "Bad Request"},  {401, "Unauthorized"},
                                                  {404, "Not Found"},    {405, "Method Not Allowed"},
                                                  {413, "Payload Too Large"}, {418, "Status"}};
    for (const auto &[status, reason] : reasons)
        EXPECT_EQ(HTTPResponse::reason(status), reason) << status;
}

} // namespace
} // namespace kestrel
