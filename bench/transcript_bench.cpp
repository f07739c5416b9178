// Decoding a long stored transcript: 2,000 messages with 20,000 parts, from the answer's
// bytes to transcript rows, diffs and usage, beside a bare QJsonDocument parse of the same
// body and the decoding through such a document. Goal: under 100 ms (the median is printed at
// the end).
#include "anchors.h"
#include "host/opencode/lenientjson.h"
#include "host/opencode/opencodeadapter.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <benchmark/benchmark.h>

namespace {

using namespace Qt::StringLiterals;

// Together these give 2,000 × 10 = 20,000 parts. The labels in main spell that total out as text,
// so a change here must be carried there by hand.
constexpr int messageCount = 2000;
constexpr int partsPerMessage = 10;

// Builds a completed tool call. The part id joins message and part number, so it is unique in the
// body, while the call id uses the part number alone and recurs in each message.
QJsonObject toolPart(int m, int p)
{
    // The kind follows from p: part 3 becomes an edit and part 7 a bash call.
    const QString tool = p % 3 == 0 ? u"edit"_s : (p % 3 == 1 ? u"bash"_s : u"task"_s);
    QJsonObject input{{u"filePath"_s, u"/project/src/file%1.cpp"_s.arg(p)},
                      {u"description"_s, u"Step %1 of message %2"_s.arg(p).arg(m)}};
    // Only edits carry new text: for part 3, a 15-character line repeated 40 times, so 600
    // characters to unescape and copy.
    if (tool == u"edit")
        input.insert(u"newString"_s, QString(u"int value = %1;\n"_s.arg(p)).repeated(40));
    return QJsonObject{
        {u"id"_s, u"prt_%1_%2"_s.arg(m).arg(p)},
        {u"type"_s, u"tool"_s},
        {u"tool"_s, tool},
        {u"callID"_s, u"call_%1"_s.arg(p)},
        {u"state"_s, QJsonObject{{u"status"_s, u"completed"_s},
                                 {u"input"_s, input},
                                 {u"output"_s, QString(u"output line\n"_s).repeated(20)},
                                 {u"title"_s, u"Title %1"_s.arg(p)},
                                 {u"metadata"_s, QJsonObject{{u"sessionId"_s, u"ses_child"_s}}}}},
    };
}

// The part mix depends on the index alone, so user and assistant messages carry the same one; only
// their info differs.
QJsonObject message(int m)
{
    const bool user = m % 2 == 0;
    QJsonArray parts;
    // With ten parts, p % 4 gives three texts (0, 4, 8), three reasonings (1, 5, 9), two
    // step-starts (2, 6) and two tools (3, 7).
    for (int p = 0; p < partsPerMessage; ++p) {
        if (p % 4 == 0)
            parts.append(QJsonObject{{u"id"_s, u"prt_%1_%2"_s.arg(m).arg(p)},
                                     {u"type"_s, u"text"_s},
                                     {u"text"_s, QString(u"Some answer text with words. "_s).repeated(12)}});
        else if (p % 4 == 1)
            parts.append(QJsonObject{{u"id"_s, u"prt_%1_%2"_s.arg(m).arg(p)},
                                     {u"type"_s, u"reasoning"_s},
                                     {u"text"_s, u"Thinking about step %1."_s.arg(p)}});
        else if (p % 4 == 2)
            parts.append(QJsonObject{{u"id"_s, u"prt_%1_%2"_s.arg(m).arg(p)}, {u"type"_s, u"step-start"_s}});
        else
            parts.append(toolPart(m, p));
    }
    // Even messages are the user's and bring one diff each; odd ones are the assistant's and bring
    // token usage. That makes 1,000 of either kind.
    QJsonObject info{{u"id"_s, u"msg_%1"_s.arg(m)}, {u"role"_s, user ? u"user"_s : u"assistant"_s}};
    if (user)
        info.insert(u"summary"_s,
                    QJsonObject{{u"diffs"_s, QJsonArray{QJsonObject{{u"file"_s, u"src/a%1.cpp"_s.arg(m)},
                                                                    {u"patch"_s, u"@@ -1 +1 @@\n-a\n+b\n"_s},
                                                                    {u"additions"_s, 1},
                                                                    {u"deletions"_s, 1},
                                                                    {u"status"_s, u"modified"_s}}}}});
    else
        info.insert(u"tokens"_s, QJsonObject{{u"input"_s, 1200},
                                             {u"output"_s, 300},
                                             {u"reasoning"_s, 40},
                                             {u"cache"_s, QJsonObject{{u"read"_s, 900}, {u"write"_s, 10}}}});
    return QJsonObject{{u"info"_s, info}, {u"parts"_s, parts}};
}

// The content depends only on the constants above, so each benchmark that calls this works on
// identical bytes and their times can be compared.
QByteArray transcriptBody()
{
    QJsonArray messages;
    for (int m = 0; m < messageCount; ++m)
        messages.append(message(m));
    // QJsonObject keeps its keys sorted, so a tool part is written with "state" ahead of "tool"
    // and "type", whatever order the initializers use.
    return QJsonDocument(messages).toJson(QJsonDocument::Compact);
}

// The product's road: the answer's bytes read straight into records.
void DecodeTranscript(benchmark::State &state)
{
    // Built before the loop, so generating the JSON is not timed.
    const QByteArray body = transcriptBody();
    qsizetype rows = 0;
    for (auto _ : state) {
        const auto transcript = kestrel::OpenCodeAdapter::decodeTranscript(body);
        // Taken from the decoded result and overwritten on each pass; "rows" reports the last one,
        // beside the "parts" that went in.
        rows = transcript->parts.size();
        benchmark::DoNotOptimize(transcript);
    }
    state.counters["parts"] = double(messageCount * partsPerMessage);
    state.counters["rows"] = double(rows);
    state.counters["body_MiB"] = double(body.size()) / (1024.0 * 1024.0);
}

// The road before it, which live events and v2 answers still take: a parsed document, its
// messages, then the records.
void DecodeThroughDocument(benchmark::State &state)
{
    const QByteArray body = transcriptBody();
    for (auto _ : state) {
        // The parse stays inside the loop, so this time covers both the document and the records
        // made from it.
        const std::optional<QJsonValue> answer = kestrel::OpenCodeAdapter::parseAnswer(body);
        const auto transcript = kestrel::OpenCodeAdapter::transcriptOf(kestrel::lenient::objectsOrEmpty(*answer));
        benchmark::DoNotOptimize(transcript);
    }
}

// The decoders alone, on messages already parsed: what the document road adds to the parser.
void DecodeParsedMessages(benchmark::State &state)
{
    // Parsed once, outside the timing; each pass decodes the same list of objects.
    const QList<QJsonObject> messages = kestrel::lenient::objectsOrEmpty(QJsonDocument::fromJson(transcriptBody()).array());
    for (auto _ : state) {
        const auto transcript = kestrel::OpenCodeAdapter::transcriptOf(messages);
        benchmark::DoNotOptimize(transcript);
    }
}

// The anchor: the same bytes parsed into a QJsonDocument and nothing more.
void BareParse(benchmark::State &state)
{
    const QByteArray body = transcriptBody();
    for (auto _ : state) {
        // The document is destroyed at the end of each pass, so freeing it counts too, as it does
        // for the transcripts above.
        QJsonDocument doc = QJsonDocument::fromJson(body);
        benchmark::DoNotOptimize(doc);
    }
}

// Without a fixed iteration count or minimum time, the reported name is the bare function name,
// which is what main looks up. Adding either appends a suffix such as "/iterations:5", and the
// strings in main must then match it.
BENCHMARK(DecodeTranscript)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeThroughDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeParsedMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Each entry holds a label, the anchor's name and the name measured against it. Both roads
    // share BareParse, so their ratios can be set side by side.
    kestrel::bench::MedianReporter reporter({{"transcript of 20,000 parts", "BareParse", "DecodeTranscript"},
                                             {"the same through a document", "BareParse", "DecodeThroughDocument"}},
                                            kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    // Must follow the run, which supplies the times to judge. Only the direct road has a goal.
    reporter.judgeTime("decoding a transcript of 20,000 parts", "DecodeTranscript", kestrel::bench::Bound::below, 100);
    // Set before the judging, so a missed goal does not alter this value.
    return status;
}
