/*
 * Runs OpenCodeAdapter against a fake HTTP server inside the test and checks both directions: the
 * bytes a request puts on the wire, and the value or AdapterError made from the reply. Most tests
 * walk a table of cases, set a route or fallback on the server, await the adapter's task and
 * compare the outcome with the row. Routes have to be set before the request that needs them, and
 * recorded requests are read after the await. The encoders, the error wording, the output reader
 * and the tool rule check are called directly, with no server in between.
 */
#include "host/opencode/configerror.h"
#include "host/opencode/opencodeadapter.h"

#include "support/await.h"
#include "support/fakeopencodeserver.h"

#include <QJsonArray>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

using test::FakeOpenCodeServer;
using test::FakeReply;
using test::FakeRequest;
using Error = AdapterError;

// The Authorization header expected for a password, with the fixed user name opencode. The inner
// QByteArray(...) turns the sum into a real byte array before toBase64 is called on it, so "Basic
// " itself stays outside the encoding.
QByteArray basic(const QString &password)
{
    return "Basic " + QByteArray(QByteArrayLiteral("opencode:") + password.toUtf8()).toBase64();
}

TEST(OpenCodeAdapterRequest, SendsExactlyWhatTheCallerAsked)
{
    FakeOpenCodeServer server;
    // Every route answers an empty object, so a request can only fail here for reasons of its own,
    // and the checks can look at what arrived.
    server.setFallback([](const FakeRequest &) { return FakeReply::json(QJsonObject{}); });
    // Holds characters that would split or alter a query if sent bare: & and = separate items, +
    // may be read as a space, # would end the query, % would start an escape. The ü adds a letter
    // of two UTF-8 bytes.
    const QString awkward = u"/tmp/a b&c=d+e#f?g[h]%i/ü"_s;
    // The folder with its slashes escaped as well. A query value keeps its slashes, so the row
    // that uses it turns %2F back into / on a copy.
    const QByteArray awkwardEncoded = "%2Ftmp%2Fa%20b%26c%3Dd%2Be%23f%3Fg%5Bh%5D%25i%2F%C3%BC";
    // An empty optional means the thing is left out altogether: no directory item, no body, no
    // Authorization header. That differs from an empty value: a body of QJsonObject{} is sent as
    // the two bytes {} with a content type, while std::nullopt sends no body and no content type.
    const struct {
        const char *name;
        OpenCodeAdapter::API api;
        std::optional<QString> password;
        QByteArray method;
        QString path;
        std::optional<QString> directory;
        std::optional<QJsonObject> body;
        QByteArray target;
        std::optional<QByteArray> authorization;
        QByteArray sentBody;
    } cases[] = {
        {"plain get", OpenCodeAdapter::API::v1, u"pw"_s, "GET", u"/session"_s, std::nullopt, std::nullopt,
         "/session", basic(u"pw"_s), ""},
        {"v1 directory item", OpenCodeAdapter::API::v1, u"pw"_s, "GET", u"/session"_s, u"/tmp/proj"_s,
         std::nullopt, "/session?directory=/tmp/proj", basic(u"pw"_s), ""},
        {"directory comes after the path's own query", OpenCodeAdapter::API::v1, u"pw"_s, "GET",
         u"/session?limit=5&roots=true"_s, awkward, std::nullopt,
         "/session?limit=5&roots=true&directory=" + QByteArray(awkwardEncoded).replace("%2F", "/"),
         basic(u"pw"_s), ""},
        {"v2 names the item location[directory]", OpenCodeAdapter::API::v2, u"pw"_s, "GET", u"/api/session"_s,
         u"/tmp/x+y"_s, std::nullopt, "/api/session?location%5Bdirectory%5D=/tmp/x%2By", basic(u"pw"_s), ""},
        {"json body", OpenCodeAdapter::API::v1, u"pw"_s, "POST", u"/session/ses_1/abort"_s, std::nullopt,
         QJsonObject{{u"a"_s, 1}}, "/session/ses_1/abort", basic(u"pw"_s), R"({"a":1})"},
        {"empty password sends no authorization", OpenCodeAdapter::API::v1, u""_s, "DELETE", u"/session/s"_s,
         std::nullopt, std::nullopt, "/session/s", std::nullopt, ""},
        {"no password sends no authorization", OpenCodeAdapter::API::v1, std::nullopt, "PATCH", u"/x"_s,
         std::nullopt, QJsonObject{}, "/x", std::nullopt, "{}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the size check and first() below would see the requests of earlier rows.
        server.clearRequests();
        const OpenCodeAdapter adapter(server.port(), c.api, c.password);
        const auto result = test::await(adapter.request(c.method, c.path, c.directory, c.body));
        ASSERT_TRUE(result.ok()) << result.error().description().toStdString();
        // One call must make exactly one request. The assertion also guards first(), which must
        // not be called on an empty list.
        ASSERT_EQ(server.requests().size(), 1);
        const FakeRequest &sent = server.requests().first();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.target, c.target);
        EXPECT_EQ(sent.header("authorization"), c.authorization);
        EXPECT_EQ(sent.body, c.sentBody);
        EXPECT_EQ(sent.header("content-type"),
                  c.body ? std::optional<QByteArray>("application/json") : std::nullopt);
        if (c.directory) {
            // The server reads the folder back unchanged.
            const QString name = c.api == OpenCodeAdapter::API::v2 ? u"location[directory]"_s : u"directory"_s;
            // The encoded target was compared above. This is the other half: decoding gives back
            // the caller's folder, so /tmp/x+y returns with its plus and not a space.
            EXPECT_EQ(sent.queryValue(name), *c.directory);
            // The directory item has to come last, behind whatever query the path brought along,
            // such as limit and roots.
            EXPECT_EQ(sent.query.last().first, name);
        }
    }
}

// The same text goes through both encoders, because the sets differ in both directions. A segment
// keeps & = + and escapes / and ;, while a query value keeps / and ; and escapes & = +. So
// "ses;v=1" becomes ses%3Bv=1 in a path and ses;v%3D1 in a query.
TEST(OpenCodeAdapterRequest, EncodesIdsAndQueryValuesByTheirOwnSets)
{
    const struct {
        QString text;
        QByteArray segment;
        QByteArray queryValue;
    } cases[] = {
        {u"ses_01JABC-x.y~z"_s, "ses_01JABC-x.y~z", "ses_01JABC-x.y~z"},
        {u"a/b"_s, "a%2Fb", "a/b"},
        {u"a b"_s, "a%20b", "a%20b"},
        {u"&=+?#[]"_s, "&=+%3F%23%5B%5D", "%26%3D%2B%3F%23%5B%5D"},
        {u"!$'()*,;:@"_s, "!$'()*,%3B:@", "!$'()*,;:@"},
        {u"ses;v=1"_s, "ses%3Bv=1", "ses;v%3D1"},
        {u"%"_s, "%25", "%25"},
        {u"naïve\"<>\\^`{|}"_s, "na%C3%AFve%22%3C%3E%5C%5E%60%7B%7C%7D", "na%C3%AFve%22%3C%3E%5C%5E%60%7B%7C%7D"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(OpenCodeAdapter::encodePathSegment(c.text), c.segment);
        EXPECT_EQ(OpenCodeAdapter::encodeQueryValue(c.text), c.queryValue);
    }

    // An encoded id reaches the server as one segment.
    FakeOpenCodeServer server;
    server.setFallback([](const FakeRequest &) { return FakeReply::empty(); });
    const OpenCodeAdapter adapter(server.port());
    // The ?, / and # in this id would each change the shape of the URL if they went out bare.
    const QString id = u"we?ird/id #1"_s;
    const auto result = test::await(
        adapter.request("GET", u"/session/"_s + QString::fromLatin1(OpenCodeAdapter::encodePathSegment(id)) + u"/x"_s));
    ASSERT_TRUE(result.ok());
    // Checked on the raw path, since a decoded one would show the id's own slash as a separator.
    // Splitting at / gives an empty piece, "session", the id and "x", so the id is at index 2.
    EXPECT_EQ(server.requests().first().rawPath, "/session/we%3Fird%2Fid%20%231/x");
    EXPECT_EQ(server.requests().first().rawPath.split('/').at(2), OpenCodeAdapter::encodePathSegment(id));
}

// Every ASCII character against the two sets OpenCode's routes are documented to take as they
// stand: a path segment keeps letters, digits and ! $ & ' ( ) * + , - . : = @ _ ~; a query value
// keeps letters, digits and ! $ ' ( ) * , - . / : ; @ _ ~. Everything else goes as %XX.
TEST(OpenCodeAdapterRequest, PercentEncodingKeepsExactlyTheDocumentedCharacters)
{
    // Plain ASCII ranges, so the answer doesn't depend on the locale as isalnum would.
    const auto alphanumeric = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    const QByteArray segmentKeeps = "!$&'()*+,-.:=@_~";
    const QByteArray queryKeeps = "!$'()*,-./:;@_~";
    const struct {
        const char *name;
        QByteArray (*encode)(QStringView);
        QByteArray keeps;
    } encoders[] = {
        {"path segment", &OpenCodeAdapter::encodePathSegment, segmentKeeps},
        {"query value", &OpenCodeAdapter::encodeQueryValue, queryKeeps},
    };
    for (const auto &encoder : encoders) {
        // Covers 0 to 127, control characters and NUL included. The character is passed as a
        // one-character string, so a NUL is encoded like the others and doesn't end the text.
        for (int code = 0; code < 0x80; ++code) {
            const char c = char(code);
            SCOPED_TRACE(std::string(encoder.name) + " character " + std::to_string(code));
            // Anything outside the set is % and two upper-case hex digits. Line feed is code 10,
            // which gives "a", padded to "0a", then "0A", so %0A is expected. Without the padding,
            // codes below 16 would have a single digit.
            const QByteArray expected = alphanumeric(c) || encoder.keeps.contains(c)
                                            ? QByteArray(1, c)
                                            : QByteArray("%") + QByteArray::number(code, 16).rightJustified(2, '0').toUpper();
            EXPECT_EQ(encoder.encode(QString(QChar(code))), expected);
        }
        // Beyond ASCII every UTF-8 byte is escaped, letters included.
        SCOPED_TRACE(encoder.name);
        EXPECT_EQ(encoder.encode(u"é"), "%C3%A9");
        // This character takes two UTF-16 units in the QString. They have to be joined before
        // encoding, which gives one sequence of four UTF-8 bytes; encoding each half alone would
        // give something else.
        EXPECT_EQ(encoder.encode(u"\U0001F600"), "%F0%9F%98%80");
    }
}

// A row has one of three outcomes. With value set the request succeeds; with error set it fails as
// http with exactly that text; with neither, a 2xx reply was unreadable and the kind is
// invalidAnswer.
TEST(OpenCodeAdapterRequest, ReadsAnswersAndTheirErrors)
{
    FakeOpenCodeServer server;
    const QByteArray long1000 = QByteArray(1000, 'x');
    // The error rows also fix which field wins. A message under data beats one at the top, and the
    // top-level message beats name. A message that isn't a string, like the 5 in the "name" row,
    // is passed over. A ref is added in brackets even when there is no message to go with it.
    const struct {
        const char *name;
        FakeReply reply;
        std::optional<QJsonValue> value;
        QString error;
    } cases[] = {
        {"204 with no body is null", FakeReply::empty(204), QJsonValue(QJsonValue::Null), {}},
        {"bare string", FakeReply::text("\"hi\""), QJsonValue(u"hi"_s), {}},
        {"bare number", FakeReply::text(" 42 "), QJsonValue(42), {}},
        {"bare boolean", FakeReply::text("true"), QJsonValue(true), {}},
        {"object", FakeReply::json(QJsonObject{{u"a"_s, 1}}), QJsonValue(QJsonObject{{u"a"_s, 1}}), {}},
        {"array", FakeReply::json(QJsonArray{1, 2}), QJsonValue(QJsonArray{1, 2}), {}},
        {"2xx that isn't JSON", FakeReply::text("<html>"), std::nullopt, {}},
        {"two values are not one answer", FakeReply::text("1,2"), std::nullopt, {}},
        {"message and ref under data",
         FakeReply::json(QJsonObject{{u"data"_s, QJsonObject{{u"message"_s, u"M"_s}, {u"ref"_s, u"R"_s}}},
                                     {u"message"_s, u"top"_s}},
                         404),
         std::nullopt, u"OpenCode /x?y=1: M (R)"_s},
        {"top-level message", FakeReply::json(QJsonObject{{u"message"_s, u"top"_s}, {u"name"_s, u"N"_s}}, 400),
         std::nullopt, u"OpenCode /x?y=1: top"_s},
        {"name", FakeReply::json(QJsonObject{{u"name"_s, u"N"_s}, {u"data"_s, QJsonObject{{u"message"_s, 5}}}}, 400),
         std::nullopt, u"OpenCode /x?y=1: N"_s},
        {"nothing readable but a ref",
         FakeReply::json(QJsonObject{{u"data"_s, QJsonObject{{u"ref"_s, u"R"_s}}}}, 500), std::nullopt,
         u"OpenCode /x?y=1: unexpected error (R)"_s},
        {"long text is cut to 200 characters", FakeReply::text(long1000, 500), std::nullopt,
         u"OpenCode /x?y=1: "_s + QString(200, u'x')},
        {"white space only", FakeReply::text(" \n\t ", 500), std::nullopt, u"OpenCode /x?y=1: HTTP 500, no details"_s},
        {"empty 502", FakeReply::empty(502), std::nullopt, u"OpenCode /x?y=1: HTTP 502, no details"_s},
        {"JSON array error body is text", FakeReply::text("[1]", 409), std::nullopt, u"OpenCode /x?y=1: [1]"_s},
        {"a redirect is not followed", [] {
             // Built in a lambda that is called at once, because the reply needs a location header
             // added before it goes into the table. The 302 must come back as a plain http
             // failure.
             FakeReply r = FakeReply::empty(302);
             r.headers.append(std::pair<QByteArray, QByteArray>("location", "http://example.com/"));
             return r;
         }(),
         std::nullopt, u"OpenCode /x?y=1: HTTP 302, no details"_s},
    };
    const OpenCodeAdapter adapter(server.port(), OpenCodeAdapter::API::v1, u"pw"_s);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same route is set again for each row, and the checks rely on the newest reply being
        // served. The route is given without the query that the request carries.
        server.route("GET", u"/x"_s, c.reply);
        // A directory is passed, yet the expected messages name only /x?y=1: an error reports the
        // path the caller gave, without the directory item.
        const auto result = test::await(adapter.request("GET", u"/x?y=1"_s, u"/d"_s));
        if (c.value) {
            ASSERT_TRUE(result.ok()) << result.error().description().toStdString();
            EXPECT_EQ(*result, *c.value);
        } else if (!c.error.isEmpty()) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind, Error::Kind::http);
            EXPECT_EQ(result.error().description(), c.error);
            EXPECT_EQ(result.error().path, u"/x?y=1"_s);
            EXPECT_EQ(result.error().status, c.reply.status);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind, Error::Kind::invalidAnswer);
            // Asking again isn't expected to mend an answer that can't be read, so this kind must
            // not invite a retry.
            EXPECT_FALSE(result.error().isTransient());
        }
    }
}

// The limit of 200 counts characters as a reader sees them, not UTF-16 units.
TEST(OpenCodeAdapterRequest, ErrorDetailCountsUserPerceivedCharacters)
{
    QString accented;
    // Each round adds an e and a combining accent, two units that read as one character. The 300
    // characters are 600 units, and 200 of them are the first 400 units. Cutting at 200 units
    // would leave only 100 characters.
    for (int i = 0; i < 300; ++i)
        accented += u"e\u0301"_s;
    EXPECT_EQ(OpenCodeAdapter::errorDetail(accented.toUtf8(), 500), accented.left(400));
    // These two bytes are not valid UTF-8 and yield no text worth showing, so the message falls
    // back to the status.
    EXPECT_EQ(OpenCodeAdapter::errorDetail("\xff\xfe", 418), u"HTTP 418, no details"_s);
}

// What OpenCode answers about a file it cannot read quotes the file, and opencode.json holds the
// tool server's bearer token: a failure passes on a line of ours, or the first line of OpenCode's
// message, never the quote. The answers are OpenCode 1.19.5's own, the token replaced.
TEST(OpenCodeAdapterRequest, AnAnswerThatQuotesAFileIsToldInOneLine)
{
    // In this raw string \n and \" are JSON escapes, so the body is one line of JSON, and the line
    // breaks appear only once the message is decoded.
    const QByteArray quoted = R"({"name":"ConfigJsonError","data":{"path":"/home/u/.config/opencode/opencode.json","message":"\n--- JSONC Input ---\n{\n  \"mcp\": {\"kestrel\": {\"headers\": {\"Authorization\": \"Bearer TOKEN\"}}},,\n}\n--- Errors ---\nPropertyNameExpected at line 2, column 26\n   Line 2:   \"mcp\": {\"kestrel\": {\"headers\": {\"Authorization\": \"Bearer TOKEN\"}}},,\n                ^\n--- End ---"}})";
    const struct {
        const char *name;
        QByteArray body;
        QString told;
        bool configuration;
    } cases[] = {
        {"invalid JSON", quoted,
         u"OpenCode can't read its configuration: /home/u/.config/opencode/opencode.json isn't valid JSON (line 2, column 26)."_s,
         true},
        {"a file that fakes the errors section before the real one",
         R"({"name":"ConfigJsonError","data":{"path":"/c.json","message":"\n--- JSONC Input ---\n--- Errors ---\nX at line 9, column 9 TOKEN\n--- Errors ---\nValueExpected at line 1, column 2\n--- End ---"}})",
         u"OpenCode can't read its configuration: /c.json isn't valid JSON (line 1, column 2)."_s, true},
        {"no position", R"({"name":"ConfigJsonError","data":{"path":"/c.json","message":"TOKEN"}})",
         u"OpenCode can't read its configuration: /c.json isn't valid JSON."_s, true},
        {"settings it refuses, whose messages quote values",
         R"({"name":"ConfigInvalidError","data":{"path":"/c.json","issues":[{"path":["mcp","k","url"],"message":"Expected string, got \"TOKEN\""},{"path":["share"],"message":"Missing key"}]}})",
         u"OpenCode can't read its configuration: /c.json holds a setting OpenCode doesn't accept (mcp.k.url), and 1 more."_s,
         true},
        {"a setting named by what the file holds",
         R"({"name":"ConfigInvalidError","data":{"path":"/c.json","issues":[{"path":["mcp","Bearer TOKEN"],"message":"x"}]}})",
         u"OpenCode can't read its configuration: /c.json holds a setting OpenCode doesn't accept."_s, true},
        {"cut short", quoted.left(200),
         u"OpenCode can't read its configuration: /home/u/.config/opencode/opencode.json isn't valid JSON."_s, true},
        {"another error's message of several lines",
         R"({"name":"UnknownError","data":{"message":"Session not found\n{ \"token\": \"TOKEN\" }"}})",
         u"OpenCode /x: Session not found"_s, false},
        {"JSON of another shape cut short", R"({"error": "a", "file": "TOKEN)", u"OpenCode /x: HTTP 400, an answer cut short"_s,
         false},
        {"plain text of several lines", "Internal error\nTOKEN\n", u"OpenCode /x: Internal error"_s, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built straight from a body, with no server. The body alone decides between configuration
        // and http, as path and status are the same for every row.
        const AdapterError error = OpenCodeAdapter::httpError(u"/x"_s, 400, c.body);
        EXPECT_EQ(error.kind, c.configuration ? AdapterError::Kind::configuration : AdapterError::Kind::http);
        EXPECT_EQ(error.description(), c.told);
        // Stated apart from the exact text, so the rule still holds if somebody rewords the
        // expected messages.
        EXPECT_FALSE(error.description().contains(u"TOKEN"_s));
        EXPECT_FALSE(error.isTransient());
    }
}

// OpenCode's output when it ends at start over a broken file, as 1.19.5 prints it: the quoted
// file is never logged, and the account is ours.
TEST(OpenCodeAdapterRequest, OutputThatQuotesAFileIsNotLogged)
{
    // One entry per printed line. The line that names the file carries terminal colour codes, and
    // the token stands twice: in the quoted input and again under the error that points at it.
    const QStringList output{
        u"Warning: OPENCODE_SERVER_PASSWORD is not set; server is unsecured."_s,
        u"\x1b[91m\x1b[1mError: \x1b[0mConfig file at /c/opencode.json is not valid JSON(C): "_s,
        u"--- JSONC Input ---"_s,
        u"{"_s,
        u"  \"mcp\": {\"kestrel\": {\"headers\": {\"Authorization\": \"Bearer TOKEN\"}}},,"_s,
        u"}"_s,
        u"--- Errors ---"_s,
        u"PropertyNameExpected at line 2, column 130"_s,
        u"   Line 2:   \"mcp\": {\"kestrel\": {\"headers\": {\"Authorization\": \"Bearer TOKEN\"}}},,"_s,
        u"                ^"_s,
        u"ValueExpected at line 2, column 131"_s,
        u"--- End ---"_s,
    };
    // One reader takes all the lines in order, because whether a line may be shown depends on the
    // section it stands in.
    ConfigError::OutputReader reader;
    QStringList logged;
    for (const QString &line : output) {
        // An empty optional means the line is withheld. Only what the reader hands back reaches
        // the log.
        if (const auto shown = reader.read(line))
            logged.append(*shown);
    }
    EXPECT_FALSE(logged.join(u'\n').contains(u"TOKEN"_s)) << logged.join(u'\n').toStdString();
    // Withholding must not go too far: the line with the error and its position holds nothing of
    // the file and stays in the log.
    EXPECT_TRUE(logged.contains(u"PropertyNameExpected at line 2, column 130"_s));
    // Asked for after the last line. Of the two errors the first gives the position, column 130
    // and not 131, and the path comes out without the colour codes around it.
    EXPECT_EQ(reader.summary(),
              u"OpenCode can't read its configuration: /c/opencode.json isn't valid JSON (line 2, column 130)."_s);
}

// A refused password is an answer from the server, so it counts as http with status 401 and not as
// a transport failure. It isn't transient, since the same password would be refused again.
TEST(OpenCodeAdapterRequest, WrongPasswordIsAnHttpFailure)
{
    FakeOpenCodeServer server;
    server.setPassword(u"right"_s);
    const auto result =
        test::await(OpenCodeAdapter(server.port(), OpenCodeAdapter::API::v1, u"wrong"_s).request("GET", u"/global/health"_s));
    ASSERT_FALSE(result.ok());
    // Compares the whole error with one made by the factory. The detail is the fallback text for a
    // reply that says nothing readable.
    EXPECT_EQ(result.error(), Error::http(u"/global/health"_s, 401, u"HTTP 401, no details"_s));
    EXPECT_FALSE(result.error().isTransient());
}

TEST(OpenCodeAdapterRequest, TransportFailuresAreTransient)
{
    // Finds a port where nobody listens: the system picks a free one for the probe, and the probe
    // closes it at the end of the block. The test counts on no other process taking the port
    // before the request goes out.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    const auto refused = test::await(OpenCodeAdapter(closedPort).request("GET", u"/x"_s));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Error::Kind::transport);
    EXPECT_EQ(refused.error().network, QNetworkReply::ConnectionRefusedError);
    EXPECT_TRUE(refused.error().isTransient());

    FakeOpenCodeServer server;
    // The server takes the request and holds back its answer, so only the 150 ms limit can end the
    // call.
    server.route("GET", u"/slow"_s, FakeReply::hold());
    const auto timedOut = test::await(
        OpenCodeAdapter(server.port()).request("GET", u"/slow"_s, std::nullopt, std::nullopt, std::chrono::milliseconds(150)));
    ASSERT_FALSE(timedOut.ok());
    // A timeout must come out as TimeoutError with its own wording, so that it can be told from a
    // cancelled request.
    EXPECT_EQ(timedOut.error().network, QNetworkReply::TimeoutError);
    EXPECT_EQ(timedOut.error().description(), u"The request timed out."_s);
    EXPECT_TRUE(timedOut.error().isTransient());

    // Here the server drops the connection without answering. Only the kind is checked, not which
    // network error Qt reports.
    server.route("GET", u"/gone"_s, FakeReply::drop());
    const auto dropped = test::await(OpenCodeAdapter(server.port()).request("GET", u"/gone"_s));
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind, Error::Kind::transport);
}

TEST(OpenCodeAdapterRequest, TimeoutMeasuresSilenceNotTotalTime)
{
    // An answer that keeps trickling in for longer than the timeout, never pausing that long.
    FakeOpenCodeServer server;
    server.route("GET", u"/drip"_s, FakeReply::stream());
    // The adapter is a temporary that ends with this statement while the request is still under
    // way, so the task has to finish without it.
    auto task = OpenCodeAdapter(server.port())
                    .request("GET", u"/drip"_s, std::nullopt, std::nullopt, std::chrono::milliseconds(300));
    // Pieces sent before the server has the stream open would have no one to go to.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server.streamCount() == 1; }));
    // Six pieces with 100 ms after each take about 600 ms, twice the 300 ms limit, while no single
    // gap comes near it. A limit on the total time would fail this request halfway.
    for (const char *piece : {"[1,", "2,", "3,", "4,", "5,", "6]"}) {
        server.sendRaw(piece);
        // The condition can't come true, so this is just a pause of 100 ms, and its result is of
        // no interest.
        FakeOpenCodeServer::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    // Closing the stream marks the end of the body. Only the pieces joined together,
    // [1,2,3,4,5,6], are valid JSON.
    server.closeStreams();
    const auto result = test::await(task);
    ASSERT_TRUE(result.ok()) << result.error().description().toStdString();
    EXPECT_EQ(*result, QJsonValue(QJsonArray{1, 2, 3, 4, 5, 6}));
}

// Qt's network access manager by default runs only a handful of HTTP/1.1 requests to one host at a
// time and queues the others. Slow commands could fill those places and leave a quick call waiting
// behind them.
TEST(OpenCodeAdapterRequest, SixteenSlowCallsDoNotStarveTheNext)
{
    FakeOpenCodeServer server;
    server.route("POST", u"/session/s/command"_s, FakeReply::hold());
    const OpenCodeAdapter adapter(server.port());
    // Holds the tasks so that all sixteen are under way together and can be awaited later.
    std::vector<QCoro::Task<OpenCodeAdapter::Outcome<QJsonValue>>> slow;
    for (int i = 0; i < 16; ++i)
        slow.push_back(adapter.request("POST", u"/session/s/command"_s, std::nullopt, QJsonObject{},
                                       OpenCodeAdapter::commandTimeout));
    // All sixteen have to be at the server at the same moment. If some were still queued on our
    // side, the count would not reach 16 and the test would stop here.
    ASSERT_TRUE(FakeOpenCodeServer::waitUntil([&] { return server.heldCount() == 16; }));
    // Awaited while the sixteen are still held, so it can't succeed by waiting for one of them to
    // finish.
    const auto quick = test::await(adapter.request("GET", u"/global/health"_s));
    EXPECT_TRUE(quick.ok());
    // Lets the held calls go with one common answer. Awaiting them below shows that none was lost
    // or cut off by the quick call.
    server.releaseHeld(FakeReply::json(QJsonObject{{u"done"_s, true}}));
    for (auto &task : slow) {
        const auto result = test::await(task);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result->toObject().value(u"done"), QJsonValue(true));
    }
}

// Among the http rows, 503, 429 and 408 are worth another try, while 404 is not. Status 0 isn't
// either: it marks an answer that arrived but lacked what was needed, as health() uses it for a
// missing version. A transport error is transient even when the request was cancelled.
TEST(OpenCodeAdapterTransient, ByKindAndStatus)
{
    const struct {
        Error error;
        bool transient;
    } cases[] = {
        {Error::http(u"/p"_s, 503, {}), true},  {Error::http(u"/p"_s, 429, {}), true},
        {Error::http(u"/p"_s, 408, {}), true},  {Error::http(u"/p"_s, 404, {}), false},
        {Error::http(u"/p"_s, 0, {}), false},   {Error::unknownCommand(u"x"_s), false},
        {Error::attachment(u"too big"_s), false},
        {Error::transport(QNetworkReply::OperationCanceledError, u"cancelled"_s), true},
        {Error::invalidAnswer(u"/p"_s, u"garbage"_s), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error.description().toStdString());
        EXPECT_EQ(c.error.isTransient(), c.transient);
    }
    // The caller gives the bare name, and the description adds the slash.
    EXPECT_EQ(Error::unknownCommand(u"deploy"_s).description(), u"No command named \"/deploy\" in OpenCode on this Mac."_s);
    EXPECT_EQ(Error::http(u"/session"_s, 500, u"boom"_s).description(), u"OpenCode /session: boom"_s);
}

// /api/info with a version means v2. Anything else there falls back to /global/health, which has
// to be JSON with healthy set to the boolean true to mean v1; the string "true" isn't enough. A
// healthy v1 that gives no version is still detected, with the version "unknown".
TEST(OpenCodeAdapterDetect, TellsTheGenerationsApart)
{
    const struct {
        const char *name;
        // An empty optional sets no route for that path. In the result column it means that no
        // generation is recognised.
        std::optional<FakeReply> info;
        std::optional<FakeReply> health;
        std::optional<OpenCodeAdapter::Detected> detected;
    } cases[] = {
        {"v2 answers /api/info with a version", FakeReply::json(QJsonObject{{u"version"_s, u"2.0.1"_s}}),
         std::nullopt, OpenCodeAdapter::Detected{OpenCodeAdapter::API::v2, u"2.0.1"_s}},
        {"v1 answers /api/info with its web page", FakeReply::text("<!doctype html>"),
         FakeReply::json(QJsonObject{{u"healthy"_s, true}, {u"version"_s, u"1.19.5"_s}}),
         OpenCodeAdapter::Detected{OpenCodeAdapter::API::v1, u"1.19.5"_s}},
        {"info without a version falls back", FakeReply::json(QJsonObject{{u"name"_s, u"x"_s}}),
         FakeReply::json(QJsonObject{{u"healthy"_s, true}}),
         OpenCodeAdapter::Detected{OpenCodeAdapter::API::v1, u"unknown"_s}},
        {"unhealthy", std::nullopt, FakeReply::json(QJsonObject{{u"healthy"_s, false}, {u"version"_s, u"1"_s}}),
         std::nullopt},
        {"healthy is not the boolean true", std::nullopt, FakeReply::json(QJsonObject{{u"healthy"_s, u"true"_s}}),
         std::nullopt},
        {"health fails", std::nullopt, FakeReply::empty(503), std::nullopt},
        {"health isn't JSON", std::nullopt, FakeReply::text("ok"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, so that a route from one row can't answer for the next.
        FakeOpenCodeServer server;
        server.setPassword(u"pw"_s);
        if (c.info)
            server.route("GET", u"/api/info"_s, *c.info);
        if (c.health)
            server.route("GET", u"/global/health"_s, *c.health);
        const auto detected = test::await(OpenCodeAdapter::detect(server.port(), u"pw"_s));
        EXPECT_EQ(detected, c.detected);
        // The password has to go with every probe, including the first one, when the generation
        // isn't known yet.
        for (const FakeRequest &r : server.requests())
            EXPECT_EQ(r.header("authorization"), basic(u"pw"_s)) << r.target.toStdString();
    }

    // With the wrong password neither probe can be read, and the answer is no generation at all,
    // not a guess.
    FakeOpenCodeServer locked;
    locked.setPassword(u"pw"_s);
    EXPECT_EQ(test::await(OpenCodeAdapter::detect(locked.port(), u"other"_s)), std::nullopt);
}

// The two generations ask different paths for their health, and the error must name the one that
// was asked.
TEST(OpenCodeAdapterHealth, ErrorsNameTheirPath)
{
    FakeOpenCodeServer server;
    server.route("GET", u"/global/health"_s, FakeReply::json(QJsonObject{{u"message"_s, u"busy"_s}}, 503));
    const auto v1 = test::await(OpenCodeAdapter(server.port()).health());
    ASSERT_FALSE(v1.ok());
    EXPECT_EQ(v1.error().description(), u"OpenCode /global/health: busy"_s);

    server.route("GET", u"/api/info"_s, FakeReply::json(QJsonObject{}));
    const auto v2 = test::await(OpenCodeAdapter(server.port(), OpenCodeAdapter::API::v2).health());
    ASSERT_FALSE(v2.ok());
    // The request itself succeeded, so there is no failing HTTP status to report. A reply without
    // a version becomes an http error with status 0, which isn't transient.
    EXPECT_EQ(v2.error(), Error::http(u"/api/info"_s, 0, u"no version in response"_s));
}

// A rule counts as a tool switch when three things hold together: the permission is a string that
// ends in _*, the pattern is exactly *, and the action is allow or deny. The rows after the first
// two break one condition at a time. A missing pattern is not taken as *, and ask doesn't count,
// as it turns a tool neither on nor off.
TEST(OpenCodeAdapter, ToolSwitchRules)
{
    const struct {
        QJsonObject rule;
        bool isSwitch;
    } cases[] = {
        {{{u"permission"_s, u"github_*"_s}, {u"pattern"_s, u"*"_s}, {u"action"_s, u"deny"_s}}, true},
        {{{u"permission"_s, u"github_*"_s}, {u"pattern"_s, u"*"_s}, {u"action"_s, u"allow"_s}}, true},
        {{{u"permission"_s, u"github_*"_s}, {u"pattern"_s, u"*"_s}, {u"action"_s, u"ask"_s}}, false},
        {{{u"permission"_s, u"github"_s}, {u"pattern"_s, u"*"_s}, {u"action"_s, u"deny"_s}}, false},
        {{{u"permission"_s, u"github_*"_s}, {u"pattern"_s, u"src/*"_s}, {u"action"_s, u"deny"_s}}, false},
        {{{u"permission"_s, u"github_*"_s}, {u"action"_s, u"deny"_s}}, false},
        {{{u"permission"_s, 5}, {u"pattern"_s, u"*"_s}, {u"action"_s, u"deny"_s}}, false},
    };
    for (const auto &c : cases) {
        // The rows have no names, so the rule itself, as compact JSON, tells which one failed.
        SCOPED_TRACE(QJsonDocument(c.rule).toJson(QJsonDocument::Compact).toStdString());
        EXPECT_EQ(OpenCodeAdapter::isToolSwitchRule(c.rule), c.isSwitch);
    }
}

} // namespace
} // namespace kestrel
