// The byte-level reader and writer under the strict layer: JSON syntax, escapes,
// UTF-8, numbers and base64, checked through `json::decode` and `json::encode`.
#include "kit/core/json.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <limits>

namespace kestrel {
namespace {

using namespace Qt::StringLiterals;

// One optional member for each kind of value, so a text names only what it tests. Keys that are
// not listed, such as "x", are still checked for syntax and then dropped, which lets a case hold a
// broken value without any member for it.
struct Probe {
    std::optional<QString> s;
    std::optional<double> d;
    std::optional<qint64> i;
    std::optional<QByteArray> b;
    std::optional<QJsonValue> any;
    static constexpr auto fields()
    {
        return std::tuple{json::field("s", &Probe::s), json::field("d", &Probe::d), json::field("i", &Probe::i),
                          json::field("b", &Probe::b), json::field("any", &Probe::any)};
    }
    bool operator==(const Probe &) const = default;
};

// Its member is not optional, so a text that leaves it without a value is an error.
struct Required {
    QString id;
    static constexpr auto fields() { return std::tuple{json::field("id", &Required::id)}; }
};

// Balanced brackets, so depth is the only thing that can be wrong. The object around them adds a
// level: depth arrays nest depth + 1 deep. The tests refuse maxDepth + 1 arrays and accept
// maxDepth - 1, leaving the count between them open.
QByteArray nested(int depth)
{
    return R"({"x":)" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

TEST(JsonReader, RefusesBrokenJson)
{
    const QByteArray cases[] = {
        "", " ", "{", "}", R"({"s":"a")", R"({"s":"a)", R"({"s" "a"})", R"({"s":"a",})", R"({,})", R"({"s":})",
        R"({"x":[1,]})", R"({"x":[1 2]})", R"({"x":tru})", R"({"x":nul})", R"({"x":True})", R"({'s':"a"})",
        R"({"s":"a"} x)", R"({"s":"a"}{})", R"({s:"a"})",
        // numbers
        R"({"x":01})", R"({"x":1.})", R"({"x":.5})", R"({"x":-})", R"({"x":+1})", R"({"x":1e})", R"({"x":1e+})",
        R"({"x":0x10})", R"({"x":NaN})", R"({"x":Infinity})", R"({"x":1e400})", R"({"x":-1e999})",
        // strings
        R"({"s":"\x"})", R"({"s":"\u12"})", R"({"s":"\u12G4"})", R"({"s":"\ud800"})", R"({"s":"\udc00"})",
        R"({"s":"\ud800\u0041"})", "{\"s\":\"a\tb\"}", "{\"s\":\"a\nb\"}", "{\"s\":\"\x01\"}",
        // UTF-8: stray continuation, overlong, encoded surrogate, beyond U+10FFFF, truncated
        "{\"s\":\"\x80\"}", "{\"s\":\"\xc0\xaf\"}", "{\"s\":\"\xed\xa0\x80\"}", "{\"s\":\"\xf4\x90\x80\x80\"}",
        "{\"s\":\"\xe2\x82\"}", "{\"\xff\":1}",
        // base64 cut short, or whose closing quote is escaped
        R"({"b":"AAAA)", R"({"b":"AAAA\"})", R"({"b":"AAAA"x})",
        nested(json::Reader::maxDepth + 1),
    };
    for (const QByteArray &text : cases) {
        // Cut to 80 bytes, as the nested case would otherwise fill the output with brackets.
        SCOPED_TRACE(text.left(80).toStdString());
        const auto probe = json::decode<Probe>(text);
        // ASSERT and not EXPECT, since the next check reads the error and there is none after a
        // success.
        ASSERT_FALSE(probe.ok());
        // Either message marks a fault in the text itself. Faults in the type of a value must not
        // begin with "not JSON", which RefusesValuesOfTheWrongShape checks from the other side.
        EXPECT_TRUE(probe.error().message.startsWith(u"not JSON"_s) || probe.error().message == u"not a JSON object"_s)
            << probe.error().message.toStdString();
    }
}

TEST(JsonReader, ReadsWhatStandardJsonAllows)
{
    struct Case {
        QByteArray text;
        // Members that are not named stay absent, and the comparison covers them too. An empty
        // Probe means that nothing was kept, as when a second "s" is null and clears the first.
        Probe expected;
    } cases[] = {
        {" \t\r\n{ \"s\" : \"a\" , \"unknown\" : [ { \"deep\" : [ null , true , false , -1.5e-3 ] } ] } \n",
         {.s = u"a"_s}},
        {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"})", {.s = u"\"\\/\b\f\n\r\t\u00e9\u20ac\U0001F600"_s}},
        {"{\"s\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}", {.s = u"caf\u00e9 \u20ac \U0001F600 \x7f"_s}},
        {R"({"\u0073":"escaped key"})", {.s = u"escaped key"_s}},
        {R"({"s":"first","s":"last"})", {.s = u"last"_s}},
        {R"({"s":"first","s":null})", {}},
        {R"({"d":-0,"i":-0})", {.d = 0.0, .i = 0}},
        {R"({"d":1E5,"i":1E5})", {.d = 100000.0, .i = 100000}},
        {R"({"d":1e-400})", {.d = 0.0}}, // too small rounds to zero
        {R"({"d":0.1,"i":9223372036854775807})", {.d = 0.1, .i = std::numeric_limits<qint64>::max()}},
        {R"({"i":-9223372036854775808})", {.i = std::numeric_limits<qint64>::min()}},
        {R"({"b":""})", {.b = QByteArray()}},
        {R"({"b":"AA=="})", {.b = QByteArray(1, '\0')}},
        {R"({"b":"\/w=="})", {.b = QByteArray(1, '\xff')}}, // a writer may escape "/"
        {R"({"b":"AA\u003d="})", {.b = QByteArray(1, '\0')}},
        {R"({"b":"AAAA","s":"after"})", {.s = u"after"_s, .b = QByteArray(3, '\0')}},
        {R"({"any":{"k":[1,"two",null]}})", {.any = QJsonObject{{u"k"_s, QJsonArray{1, u"two"_s, QJsonValue()}}}}},
        {R"({"any":"text"})", {.any = QJsonValue(u"text"_s)}},
        {nested(json::Reader::maxDepth - 1), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.left(80).toStdString());
        const auto probe = json::decode<Probe>(c.text);
        ASSERT_TRUE(probe.ok()) << probe.error().message.toStdString();
        // Doubles are compared with ==, for which -0 and 0 are equal, so the "-0" case holds
        // whichever zero was read.
        EXPECT_EQ(*probe, c.expected);
    }
}

TEST(JsonReader, RefusesValuesOfTheWrongShape)
{
    // All of these are well-formed JSON whose value does not fit the member. 9223372036854775808
    // is one past the largest qint64, and "AAE" has three characters where base64 comes in groups
    // of four.
    for (const char *text : {
             R"({"i":9223372036854775808})", R"({"i":-9223372036854775809})", R"({"i":0.5})", R"({"i":true})",
             R"({"d":"1"})", R"({"s":["a"]})", R"({"b":"AAE"})", R"({"b":"A==="})", R"({"b":"===="})",
             R"({"b":"AB=C"})", R"({"b":"AA-_"})", R"({"b":"AA\"=="})", R"({"b":"AAA\u0000"})",
         }) {
        SCOPED_TRACE(text);
        const auto probe = json::decode<Probe>(text);
        ASSERT_FALSE(probe.ok());
        EXPECT_FALSE(probe.error().message.startsWith(u"not JSON"_s)) << probe.error().message.toStdString();
    }
}

TEST(JsonReader, NullOnARequiredFieldIsMissingEvenAfterAValue)
{
    // The last of two equal keys decides for a required member as well: null and then "a" reads as
    // "a", while the other order ends without a value.
    EXPECT_TRUE(json::decode<Required>(R"({"id":null,"id":"a"})").ok());
    const auto erased = json::decode<Required>(R"({"id":"a","id":null})");
    ASSERT_FALSE(erased.ok());
    EXPECT_EQ(erased.error().message, u"id: required field is missing"_s);
}

TEST(JsonWriter, EscapesWhatJsonRequiresAndRoundTrips)
{
    QString every;
    // All of ASCII, with the null character, the other controls, the quote and the backslash. The
    // characters added after the loop take two, three and four bytes in UTF-8.
    for (char16_t c = 0; c < 0x80; ++c)
        every.append(QChar(c));
    every += u"\u00e9\u20ac\U0001F600\u2028"_s;
    const Probe probe{.s = every, .d = 0.1, .i = std::numeric_limits<qint64>::min()};
    const QByteArray text = *json::encode(probe);
    // The string holds a newline, so one in the text would be a control character written without
    // its escape.
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_TRUE(text.contains(R"(\u0001)")) << text.toStdString();
    EXPECT_EQ(*json::decode<Probe>(text), probe);

    // Qt's own reader agrees with what we write.
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    // A second reader is needed because a mistake shared by our writer and our reader would still
    // pass the round trip above.
    EXPECT_EQ(object.value(u"s").toString(), every);
    EXPECT_EQ(object.value(u"d").toDouble(), 0.1);
}

TEST(JsonWriter, NumbersAndBytesRoundTripExactly)
{
    // 5e-324 is the smallest double above zero. 9007199254740993.0 is rounded to 9007199254740992
    // as a literal already, so the round trip starts from that value.
    for (double d : {0.0, 0.1, 1.0 / 3.0, 1e21, 5e-324, -2.5, 9007199254740993.0, 1e300}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(json::decode<Probe>(*json::encode(Probe{.d = d}))->d, d);
    }
    // Lengths 0 to 6 meet each remainder by three: 1 and 4 end in "==", 2 and 5 in "=", the others
    // have no padding.
    for (int n = 0; n < 7; ++n) {
        QByteArray bytes;
        // 0xfb and 0xfc begin with the six-bit values 62 and 63, so '+' and '/' both occur in the
        // text. At k = 5 the sum is 0x100, which becomes a zero byte.
        for (int k = 0; k < n; ++k)
            bytes.append(char(0xfb + k));
        SCOPED_TRACE(n);
        const QByteArray text = *json::encode(Probe{.b = bytes});
        EXPECT_EQ(text, R"({"b":")" + bytes.toBase64() + R"("})");
        EXPECT_EQ(json::decode<Probe>(text)->b, bytes);
    }
}

// Whatever our reader accepts, Qt's reader must accept too: mutations of a valid message
// never slip through as readable garbage, and never crash the reader.
TEST(JsonReader, MutatedTextIsNeverReadAsSomethingQtRefuses)
{
    // Holds an escape, a fraction with an exponent, base64, nested values and the unknown key "z",
    // so that an edit can hit any of these paths in the reader.
    const QByteArray seed =
        R"({"s":"a\"b\u00e9","d":-12.5E-1,"i":42,"b":"AAEC","any":{"k":[1,true,null,"x"]},"z":[{},[]]})";
    const QByteArray alphabet = R"({}[]",:\ 0123456789.-+trufalsn")";
    // A fixed seed gives the same 4000 texts on every run, so a failure can be repeated.
    QRandomGenerator generator(2024);
    int accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        QByteArray text = seed;
        // One to three edits keep the text close to valid JSON; with many more, hardly any would
        // still be accepted and the check below would have little to test.
        const int edits = 1 + int(generator.bounded(3));
        for (int k = 0; k < edits; ++k) {
            // bounded leaves out its upper end, so this is a valid index; three removals at most
            // cannot empty the seed.
            const qsizetype at = generator.bounded(int(text.size()));
            const char c = alphabet[generator.bounded(int(alphabet.size()))];
            switch (generator.bounded(3)) {
            case 0: text[at] = c; break;
            case 1: text.insert(at, c); break;
            default: text.remove(at, 1); break;
            }
        }
        const bool ours = json::decode<Probe>(text).ok();
        QJsonParseError error{};
        QJsonDocument::fromJson(text, &error);
        // Only this direction is checked. The other need not hold: {"i":0.5} is sound JSON to Qt,
        // but decode refuses it for the type of the member.
        if (ours) {
            ++accepted;
            EXPECT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
        }
    }
    EXPECT_GT(accepted, 100); // the property was exercised, not vacuous
}

TEST(JsonDocumentFacade, ReadsAndWritesDocumentValuesByTheSameRules)
{
    json::WriteContext write;
    const QList<Probe> probes{{.s = u"a"_s}, {.i = 3, .b = QByteArray("xyz")}};
    const QJsonValue value = json::writeValue(probes, write);
    ASSERT_FALSE(write.failed());
    // Bytes become base64 text in a document value too: "xyz" is 78 79 7a in hex, which splits
    // into 30, 7, 37 and 58, or "eHl6".
    EXPECT_EQ(value.toArray().at(1).toObject().value(u"b").toString(), u"eHl6"_s);

    QList<Probe> back;
    json::ReadContext read;
    ASSERT_TRUE(json::readValue(value, back, read)) << read.message().toStdString();
    EXPECT_EQ(back, probes);

    // A context of its own, so the message can come from this read alone.
    json::ReadContext refused;
    EXPECT_FALSE(json::readValue(QJsonValue(QJsonArray{QJsonObject{{u"i"_s, 1.5}}}), back, refused));
    // The outermost value is a list, so the path starts with an index; the wording matches that of
    // errors from text.
    EXPECT_EQ(refused.message(), u"[0].i: expected an integer, found a number"_s);

    EXPECT_EQ(*json::fromObject<Probe>(QJsonObject{{u"s"_s, u"x"_s}}), Probe{.s = u"x"_s});
    EXPECT_EQ(*json::toObject(Probe{.i = 7}), (QJsonObject{{u"i"_s, 7}}));
}

} // namespace
} // namespace kestrel
