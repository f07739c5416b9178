// The byte-level transcript reader against the document decoders it stands in for: each body
// goes through both, and they must agree on every record, or both refuse the body.
#include "host/opencode/lenientjson.h"
#include "host/opencode/opencodeadapter.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// One response body with a label. The body is a QByteArray so that rows can hold either a literal
// or the result of the builder functions below.
struct Body {
    const char *name;
    QByteArray json;
};

// gtest finds this through the argument's type, so it must stay in the namespace of Body. It makes
// a failing case print its label and not a dump of the struct.
void PrintTo(const Body &body, std::ostream *os) { *os << body.name; }

class TranscriptReaderAgrees : public testing::TestWithParam<Body> {};

TEST_P(TranscriptReaderAgrees, WithTheDocumentDecoders)
{
    // A reference is enough, as gtest keeps the parameter for as long as the test runs.
    const QByteArray &body = GetParam().json;
    QString parseError;
    const std::optional<QJsonValue> answer = OpenCodeAdapter::parseAnswer(body, &parseError);
    const Result<OpenCodeAdapter::Transcript> read = OpenCodeAdapter::decodeTranscript(body);
    // Compares acceptance first: a body that only one side takes is a failure even if its records
    // would be empty. Both sides' error texts are printed, because either one may be the side that
    // refused.
    ASSERT_EQ(read.ok(), answer.has_value()) << "document: " << parseError.toStdString()
                                             << "; reader: " << (read ? "" : read.error().message.toStdString());
    // Both refused, which is agreement, and there is nothing to compare. Past this point both
    // results hold a value, so the dereferences below are valid.
    if (!answer)
        return;
    // The expected side goes the long way round, from the parsed value to a list of objects to a
    // transcript. No expected values are written by hand, so a new body needs only one more row in
    // the table.
    const OpenCodeAdapter::Transcript expected = OpenCodeAdapter::transcriptOf(lenient::objectsOrEmpty(*answer));
    EXPECT_EQ(read->parts, expected.parts);
    EXPECT_EQ(read->diffs, expected.diffs);
    EXPECT_EQ(read->usage, expected.usage);
    EXPECT_EQ(read->providerId, expected.providerId);
    EXPECT_EQ(read->modelId, expected.modelId);
}

// A message whose parts carry `value` in every string field a card shows.
QByteArray messageWith(const char *value)
{
    // The value must be a complete JSON literal with its quotes, because it is pasted unchanged in
    // seven places: the diff's file and patch, the text part's id and text, and the task's title,
    // description and newString. One row thus tests a string in each of those fields.
    return QByteArrayLiteral(R"([{"info":{"role":"user","summary":{"diffs":[{"file":)") + value
        + R"(,"patch":)" + value + R"(}]}},"parts":[{"type":"text","id":)" + value + R"(,"text":)" + value
        + R"(},{"type":"tool","tool":"task","state":{"status":"completed","title":)" + value
        + R"(,"input":{"description":)" + value + R"(,"newString":)" + value + R"(}}}]}])";
}

// Builds a body with the number as additions, deletions and input tokens, pasted as written so
// that spellings such as 1e3 or -0 reach both sides intact. The fixed output of 1 keeps the usage
// from vanishing when the number gives no count, so a difference in the input count still shows.
QByteArray diffCounting(const char *number)
{
    return QByteArrayLiteral(R"([{"info":{"role":"assistant","summary":{"diffs":[{"file":"a","additions":)") + number
        + R"(,"deletions":)" + number + R"(}]},"tokens":{"input":)" + number + R"(,"output":1}}}])";
}

// The whole exchange must stay first, because a test below reads bodies[0] and counts its records.
// Hex escapes in the plain literals end at a character that is no hex digit, here a space or a
// backslash; a letter such as "e" right after one would be taken into it. Among the integers,
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so a reader going through double would
// return a value one lower. The rows around 9223372036854775807 test the edges of 64 bits.
const Body bodies[] = {
    {"a whole exchange", R"([
        {"info":{"id":"m1","role":"user","summary":{"diffs":[
            {"file":"src/a.c","patch":"@@ -1 +1 @@\n-a\n+b\n","additions":1,"deletions":1,"status":"modified"},
            {"patch":"no file"},
            {"file":"src/b.c"}]}},
         "parts":[{"id":"p1","type":"text","text":"Fix it"},{"id":"p2","type":"file","url":"x"}]},
        {"info":{"id":"m2","role":"assistant","providerID":"anthropic","modelID":"claude",
                 "tokens":{"input":1200,"output":300,"reasoning":40,"cache":{"read":900,"write":10}}},
         "parts":[
            {"id":"p3","type":"step-start"},
            {"id":"p4","type":"reasoning","text":"Thinking."},
            {"id":"p5","type":"text","text":"Done."},
            {"id":"p6","type":"tool","tool":"edit","callID":"c","state":{"status":"completed",
                "input":{"filePath":"/p/a.c","oldString":"a","newString":"b"},"output":"ok","title":"a.c"}},
            {"id":"p7","type":"tool","tool":"read","state":{"status":"running","input":{"filePath":"/p/b.c"}}},
            {"id":"p8","type":"tool","tool":"bash","state":{"status":"error","input":{"command":"ls","filePath":"/x"}}},
            {"id":"p9","type":"tool","tool":"write","state":{"input":{"filePath":"/w","content":"c","newString":"n"}}},
            {"id":"p10","type":"tool","tool":"task","state":{"status":"completed","title":"Explore",
                "input":{"description":"","subagent_type":"explore","sessionID":"ses_in"},
                "metadata":{"sessionId":"ses_meta","status":"running"}}},
            {"id":"p11","type":"tool","tool":"subagent","state":{"status":"running",
                "input":{"description":"Look","agent":"general","background":true},"metadata":{"sessionID":"ses_2"}}},
            {"id":"p12","type":"subtask","agent":"explore","description":"Find","state":{"status":"pending"}},
            {"id":"p13","type":"tool","tool":"task","state":{"input":{"background":"yes"},"metadata":[]}},
            {"id":"p14","type":"patch","files":[]},
            {"id":"p15","type":"tool","tool":"bash","state":{"status":"running","input":{"command":"make\nall"},
                "metadata":{"output":"[1/2]","description":"d"}}},
            {"id":"p16","type":"tool","tool":"grep","state":{"status":"completed","title":"TODO","output":"a.c:1",
                "metadata":{"output":5}}}]},
        {"info":{"role":"assistant","tokens":{"input":0,"output":0}}}
    ])"},
    {"escapes in values and keys", messageWith(R"("line\nnext\t\"q\" \\ \/ \b\f\r \u00e9\u4e2d\u0000")")},
    {"escaped keys", R"([{"\u0069nfo":{"r\u006fle":"user"},"parts":[{"typ\u0065":"text","t\u0065xt":"hi"}]}])"},
    {"a surrogate pair escaped", messageWith(R"("smile \ud83d\ude00 end")")},
    {"a surrogate pair in UTF-8", messageWith("\"smile \xF0\x9F\x98\x80 end\"")},
    {"other UTF-8", messageWith("\"caf\xC3\xA9 \xE4\xB8\xAD\"")},
    {"a lone high surrogate", messageWith(R"("cut \ud83d")")},
    {"a lone low surrogate", messageWith(R"("\ude00 cut")")},
    {"a high surrogate before another escape", messageWith(R"("\ud83d\u0041")")},
    {"two high surrogates then a low", messageWith(R"("\ud83d\ud83d\ude00")")},
    {"missing fields", R"([{"info":{},"parts":[{},{"type":"text"},{"type":"tool"},{"type":"subtask"},
        {"type":"reasoning","id":"r"}]},{},{"parts":[]}])"},
    {"fields of another type", R"([{"info":{"role":7,"summary":{"diffs":[{"file":1},{"file":"f","patch":2,
        "additions":"1","deletions":true,"status":[]}]},"tokens":{"input":"5","output":[],"cache":"x"}},
        "parts":[{"type":"text","id":5,"text":{}},{"type":"tool","tool":3,"state":"done"},
        {"type":"tool","tool":"edit","state":{"status":1,"title":2,"input":"x","metadata":"y"}},
        {"type":"tool","tool":"task","state":{"input":{"description":5,"agent":[],"sessionID":{}}}}]}])"},
    {"info, summary and tokens of another type", R"([{"info":"x","parts":[{"type":"text","text":"t"}]},
        {"info":{"role":"assistant","summary":[],"tokens":5}},{"info":{"role":"user","summary":{"diffs":{}}}}])"},
    {"parts that are not all objects", R"([{"parts":[{"type":"text","text":"kept?"},5]},
        {"parts":{"type":"text"}},{"parts":[{"type":"text","text":"kept"}]}])"},
    {"diffs that are not all objects", R"([{"info":{"summary":{"diffs":[{"file":"a"},"b"]}}},
        {"info":{"summary":{"diffs":[{"file":"c"}]}}}])"},
    {"a message that is not an object", R"([{"parts":[{"type":"text","text":"t"}]},[],
        {"parts":[{"type":"text","text":"u"}]}])"},
    {"nulls", R"([{"info":{"role":null,"tokens":{"input":null,"output":3}},"parts":[{"type":"text","text":null,
        "id":null},{"type":null}]},null])"},
    {"duplicate keys", R"([{"info":{"role":"user"},"info":{"role":"assistant","tokens":{"input":1},"tokens":{"output":2}},
        "parts":[{"type":"reasoning","type":"text","text":"a","text":5},
                 {"type":"tool","tool":"read","state":{"input":{"filePath":"/a"}},"state":{"status":"done"}}],
        "parts":[{"type":"text","text":"second list"}]}])"},
    {"the latest usage wins", R"([{"info":{"role":"assistant","providerID":"p","modelID":"a","tokens":{"input":5}}},
        {"info":{"role":"assistant","providerID":"p","tokens":{"output":7}}},{"info":{"role":"user"}}])"},
    {"a whole big integer", diffCounting("9007199254740993")},
    {"the largest integer", diffCounting("9223372036854775807")},
    {"the smallest integer", diffCounting("-9223372036854775808")},
    {"one past the largest integer", diffCounting("9223372036854775808")},
    {"far past the largest integer", diffCounting("123456789012345678901234567890")},
    {"an integer as an exponent", diffCounting("1e3")},
    {"an integer with a fraction", diffCounting("2.0")},
    {"a fraction", diffCounting("1.5")},
    {"negative zero", diffCounting("-0")},
    {"a number too large for a double", diffCounting("1e400")},
    {"empty", ""},
    {"white space", "  \n"},
    {"null", "null"},
    {"an object", R"({"parts":[{"type":"text","text":"t"}]})"},
    {"a string", R"("x")"},
    {"an empty list", "[]"},
    {"space around", " \n [ {\"parts\" : [ {\"type\" : \"text\" , \"text\" : \"t\" } ] } ] \r\n"},
    {"two values", "[] []"},
    {"a trailing comma", R"([{"parts":[]},])"},
    {"unterminated", R"([{"parts":[{"type":"text","text":"t)"},
    {"a short unicode escape", R"([{"parts":[{"type":"text","text":"\u12"}]}])"},
    {"invalid UTF-8", "[{\"parts\":[{\"type\":\"text\",\"text\":\"\xFF\"}]}]"},
    {"a surrogate in UTF-8", "[{\"parts\":[{\"type\":\"text\",\"text\":\"\xED\xA0\x80\"}]}]"},
    {"broken inside a skipped field", R"([{"parts":[{"type":"text","metadata":{"a":[1,}}]}])"},
    {"a bad literal", R"([{"parts":[{"type":"text","synthetic":tru}]}])"},
    {"a leading zero", R"([{"info":{"tokens":{"input":01}}}])"},
    {"commands stopped, ended and backgrounded", R"([{"info":{"role":"assistant"},"parts":[
        {"type":"tool","id":"a","tool":"bash","state":{"status":"completed","input":{"command":"sleep 9"},
         "metadata":{"exit":1,"exit":null}}},
        {"type":"tool","id":"b","tool":"bash","state":{"status":"completed","input":{"command":"true"},
         "metadata":{"exit":null,"exit":0}}},
        {"type":"tool","id":"c","tool":"bash","state":{"status":"completed","input":{"command":"serve"},
         "metadata":{"status":"running","exit":null}}}]}])"},
};

// ValuesIn makes a separate test of each row, so one body that disagrees does not hide the results
// of the others.
INSTANTIATE_TEST_SUITE_P(Bodies, TranscriptReaderAgrees, testing::ValuesIn(bodies));

// The agreement above could hold with both readers dropping everything; these records come
// from the reader alone.
TEST(TranscriptReader, ReadsTheRecordsOfAWholeExchange)
{
    const auto read = OpenCodeAdapter::decodeTranscript(bodies[0].json);
    ASSERT_TRUE(read.ok());
    // Sixteen parts are listed in the second message's numbering, p1 to p16, and three give no
    // record: the file p2, the step-start p3 and the patch p14. That leaves 13.
    EXPECT_EQ(read->parts.size(), 13);
    EXPECT_EQ(read->parts.first(), (TurnPart{.type = u"user"_s, .id = u"p1"_s, .text = u"Fix it"_s}));
    // Three diffs are listed and the one without a file is dropped.
    EXPECT_EQ(read->diffs.size(), 2);
    ASSERT_TRUE(read->usage.has_value());
    // The last message reports only zeros, so the usage stays that of the answer before it,
    // together with that answer's model.
    EXPECT_EQ(read->usage->cacheRead, 900);
    EXPECT_EQ(read->modelId, u"claude"_s);
    const auto lone = OpenCodeAdapter::decodeTranscript(messageWith(R"("cut \ud83d")"));
    ASSERT_TRUE(lone.ok());
    // An unpaired surrogate is kept as the single code unit it names. Replacing it with U+FFFD
    // would be a visible difference from the document decoders.
    EXPECT_EQ(lone->parts.first().text, QString(u"cut "_s + QChar(0xD83D)));
}

// Where the two part ways on purpose: the reader keeps to JSON where Qt's document tolerates
// unknown escapes and raw control characters (no JSON writer emits either), and reads a number
// too small for a double as zero where the document refuses the whole answer.
TEST(TranscriptReader, PartsWaysWithTheDocumentOnlyWhereItKeepsToJson)
{
    const struct {
        const char *name;
        QByteArray body;
        // Whether the reader accepts the body. The document parser does the opposite in each row,
        // so this one flag describes both sides.
        bool read;
    } cases[] = {
        {"an unknown escape", R"([{"parts":[{"type":"text","text":"\x"}]}])", false},
        {"a raw tab in a string", "[{\"parts\":[{\"type\":\"text\",\"text\":\"a\tb\"}]}]", false},
        {"a number too small for a double", diffCounting("1e-400"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Holds only if the two disagree. Should Qt's parser change its mind about one of these
        // bodies, this line fails and the row belongs in the table of agreements.
        EXPECT_TRUE(OpenCodeAdapter::parseAnswer(c.body).has_value() != c.read);
        const auto read = OpenCodeAdapter::decodeTranscript(c.body);
        ASSERT_EQ(read.ok(), c.read);
        if (c.read) {
            // value(0) returns a default FileDiff when the list is empty, where at(0) would
            // assert, so a lost diff cannot crash the test.
            EXPECT_EQ(read->diffs.value(0).additions, 0);
        }
    }
}

// A reverted session's transcript ends at its boundary, read from the bytes as from the
// parsed messages: the message reverted at and all after it go; reverted at a part, that part
// and the ones after it; a boundary that names no message cuts nothing.
TEST(TranscriptReader, EndsAtTheRevertBoundaryAsTheDocumentDecodersDo)
{
    // Each message carries something that a wrong cut would leave behind. The diff of late.c
    // belongs to m3, the last prompt, and the token counts to m2, so cutting at m3 must remove the
    // file and keep the usage.
    const QByteArray body = R"([
        {"info":{"id":"m1","role":"user"},"parts":[{"type":"text","id":"p0","text":"ask"}]},
        {"info":{"id":"m2","role":"assistant","tokens":{"input":5,"output":1}},"parts":[
            {"type":"text","id":"p1","text":"one"},{"type":"text","id":"p2","text":"two"}]},
        {"info":{"id":"m3","role":"user","summary":{"diffs":[{"file":"late.c"}]}},"parts":[{"type":"text","id":"p3","text":"again"}]},
        {"info":{"id":"m4","role":"assistant"},"parts":[{"type":"text","id":"p4","text":"three"}]}])";
    using Boundary = OpenCodeAdapter::RevertBoundary;
    const struct {
        const char *name;
        // A message id and a part id. With the part id empty the whole message goes; with "p2" the
        // message m2 stays and keeps p1. No boundary at all leaves the transcript whole.
        std::optional<Boundary> boundary;
        QStringList parts;
    } cases[] = {
        {"nothing reverted", std::nullopt, {u"p0"_s, u"p1"_s, u"p2"_s, u"p3"_s, u"p4"_s}},
        {"the last exchange", Boundary{u"m3"_s, {}}, {u"p0"_s, u"p1"_s, u"p2"_s}},
        {"every exchange", Boundary{u"m1"_s, {}}, {}},
        {"within an answer", Boundary{u"m2"_s, u"p2"_s}, {u"p0"_s, u"p1"_s}},
        {"a message not listed", Boundary{u"gone"_s, {}}, {u"p0"_s, u"p1"_s, u"p2"_s, u"p3"_s, u"p4"_s}},
    };
    // Parsed once for all rows. The optional is dereferenced unchecked, which relies on the body
    // above being valid JSON.
    const QList<QJsonObject> messages = lenient::objectsOrEmpty(*OpenCodeAdapter::parseAnswer(body));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The boundary goes in with the bytes, since the transcript that comes out has no message
        // ids left to cut by.
        const auto read = OpenCodeAdapter::decodeTranscript(body, c.boundary);
        ASSERT_TRUE(read.ok());
        QStringList ids;
        for (const TurnPart &p : read->parts)
            ids.append(p.id.value_or(QString()));
        // The ids are written by hand, so the two sides cannot pass by making the same wrong cut.
        // Diffs and usage are then compared with the document side only.
        EXPECT_EQ(ids, c.parts);
        // The messages are cut before the transcript is made, and the order matters: the last turn
        // is the last one still held. With m3 gone, the last prompt is m1, which has no diffs.
        const auto expected = OpenCodeAdapter::transcriptOf(OpenCodeAdapter::heldMessages(messages, c.boundary));
        EXPECT_EQ(read->parts, expected.parts);
        EXPECT_EQ(read->diffs, expected.diffs);
        EXPECT_EQ(read->usage, expected.usage);
    }
    // A revert that names only a message gives a boundary with an empty part id, the form used in
    // the table for cutting at a whole message.
    EXPECT_EQ(OpenCodeAdapter::revertOf(QJsonObject{{u"revert"_s, QJsonObject{{u"messageID"_s, u"m3"_s}}}}),
              (Boundary{u"m3"_s, {}}));
    // A session without a revert entry gives no boundary, not an empty one.
    EXPECT_EQ(OpenCodeAdapter::revertOf(QJsonObject{{u"id"_s, u"s"_s}}), std::nullopt);
}

} // namespace
} // namespace kestrel
