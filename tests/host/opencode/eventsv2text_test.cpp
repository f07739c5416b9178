// v2 events translated from their text against the same events translated from a parsed
// document: the deltas take a road of their own, and it must give exactly what the document
// road gives, event for event, with the translator's memory carried along the sequence.
#include "host/opencode/v2/opencodeeventsv2.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Lines go to the translators in the order given, because the translators keep memory from one
// line to the next: moving a line can change what later lines give.
struct Sequence {
    const char *name;
    QList<QByteArray> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Sequence. It makes a failing parameter show its name.
void PrintTo(const Sequence &sequence, std::ostream *os) { *os << sequence.name; }

class TranslatedFromText : public testing::TestWithParam<Sequence> {};

TEST_P(TranslatedFromText, GivesWhatTheDocumentGives)
{
    // Two translators, one for each road, so that neither can lean on memory the other built up.
    OpenCodeEventsV2 fromText, fromDocument;
    qsizetype produced = 0;
    for (const QByteArray &line : GetParam().lines) {
        SCOPED_TRACE(line.toStdString());
        QList<QJsonObject> expected;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // A line that doesn't parse, or parses to something other than an object, leaves expected
        // empty and fromDocument untouched. The text road must then give an empty list too and
        // keep its memory as it was, or a later line would differ.
        if (error.error == QJsonParseError::NoError && doc.isObject())
            expected = fromDocument.translate(doc.object());
        EXPECT_EQ(fromText.translateText(line), expected);
        produced += expected.size();
    }
    // The count runs over the whole sequence, since single lines may rightly give nothing.
    EXPECT_GT(produced, 0); // a sequence that gives nothing would agree on nothing
}

// Pastes data in as raw JSON without escaping, so a case can pass any value or broken text:
// deltaWith("[]") gives {"type":"session.text.delta","data":[]}.
QByteArray deltaWith(const char *data)
{
    return QByteArrayLiteral(R"({"type":"session.text.delta","data":)") + data + "}";
}

// Nothing here states the expected events: the document road decides, for duplicate keys and odd
// ordinals as well. The ordinals include 9223372036854775807, the largest signed 64-bit value, and
// the number one above it. In the last sequence good deltas stand before and after the bad lines,
// so a bad line that upset the memory could show up in "after".
const Sequence sequences[] = {
    {"deltas of two kinds and blocks",
     {R"({"type":"session.step.started","data":{"sessionID":"S","assistantMessageID":"M"}})",
      R"({"type":"session.text.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":0,"delta":"a"}})",
      R"({"type":"session.text.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":0,"delta":"b"}})",
      R"({"type":"session.reasoning.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":1,"delta":"r"}})",
      R"({"type":"session.text.delta","data":{"sessionID":"S","assistantMessageID":"M","ordinal":3,"delta":"c"}})",
      R"({"type":"session.text.delta","data":{"sessionID":"T","assistantMessageID":"M","ordinal":3,"delta":"d"}})",
      R"({"type":"session.text.ended","data":{"sessionID":"S","assistantMessageID":"M","ordinal":3,"text":"cd"}})"}},
    {"escapes and surrogates in a delta",
     {deltaWith(R"({"delta":"line\nnext \"q\" \\ \/ \u00e9 \ud83d\ude00"})"),
      deltaWith("{\"delta\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"), deltaWith(R"({"delta":"cut \ud83d"})"),
      deltaWith(R"({"delta":"\ude00 cut"})")}},
    {"missing and odd fields",
     {deltaWith("{}"), deltaWith(R"({"delta":5,"sessionID":[],"assistantMessageID":{},"ordinal":"1"})"),
      deltaWith("[]"), deltaWith("null"), deltaWith(R"("text")"), R"({"type":"session.text.delta"})",
      R"({"data":{"delta":"d"},"type":"session.reasoning.delta"})", deltaWith(R"({"sessionID":null,"delta":null})")}},
    {"ordinals of every shape",
     {deltaWith(R"({"ordinal":2.0,"delta":"a"})"), deltaWith(R"({"ordinal":2.5,"delta":"b"})"),
      deltaWith(R"({"ordinal":-1,"delta":"c"})"), deltaWith(R"({"ordinal":9223372036854775807,"delta":"d"})"),
      deltaWith(R"({"ordinal":9223372036854775808,"delta":"e"})"), deltaWith(R"({"ordinal":1e3,"delta":"f"})"),
      deltaWith(R"({"ordinal":123456789012345678901234567890,"delta":"g"})")}},
    {"duplicate keys",
     {R"({"type":"session.text.delta","data":{"delta":"a"},"data":{"delta":"b","ordinal":1}})",
      R"({"type":"session.text.delta","data":{"delta":"a","delta":"b"}})",
      R"({"type":"session.step.started","type":"session.text.delta","data":{"delta":"c"}})",
      R"({"type":"session.text.delta","type":"session.step.started","data":{"assistantMessageID":"M"}})",
      R"({"type":"session.text.delta","data":{"delta":"a"},"data":5})"}},
    {"other events between deltas",
     {deltaWith(R"({"assistantMessageID":"M","delta":"a"})"),
      R"({"type":"session.tool.called","data":{"assistantMessageID":"M","id":"c1","name":"bash","input":{"command":"ls"}}})",
      deltaWith(R"({"assistantMessageID":"M","delta":"b"})"),
      R"({"type":"session.compaction.delta","data":{"sessionID":"S","text":"x"}})",
      R"({"type":"session.text.deltas","data":{"delta":"not a delta"}})",
      R"({"type":"session.execution.succeeded","data":{"sessionID":"S"}})"}},
    {"text that is not one object",
     {deltaWith(R"({"delta":"before"})"), "", "[]", R"("session.text.delta")",
      deltaWith(R"({"delta":"a"})") + " x", deltaWith(R"({"delta":"a\x"})"), deltaWith(R"({"delta":"a)"),
      "{\"type\":\"session.text.delta\",\"data\":{\"delta\":\"\xFF\"}}", deltaWith(R"({"delta":"tab	here"})"),
      deltaWith(R"({"delta":"after"})") + " \r\n"}},
};

// Makes one test of each Sequence, so every sequence starts with two fresh translators.
INSTANTIATE_TEST_SUITE_P(Sequences, TranslatedFromText, testing::ValuesIn(sequences));

} // namespace
} // namespace kestrel
