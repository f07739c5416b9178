// Replays a recorded-shape stream of 50,000 OpenCode events (mostly text deltas over a few
// parts) from the raw bytes OpenCode sends (`data: {...}` server-sent events, cut into socket-sized
// chunks) through the event stream's framing, the parse of each event and the event pump into a
// live turn whose receiver seals every event as a connection does. Beside it, the anchor: the same
// chunks framed and parsed and nothing more. Reports OpenCode events per second, the ratio of
// medians to the anchor, and the bytes the live turn's buffer holds against the bytes it sent.
// Goals: at least 100,000 OpenCode events per second from raw bytes; buffer at most 3 times the
// sent bytes. Beside it, the buffer of a finished turn whose long answer streamed slowly, against
// the answer's size: at most 4 times.
#include "anchors.h"
#include "host/opencode/eventstreamhub.h"
#include "host/turns/eventpump.h"
#include "host/turns/liveturns.h"
#include "kit/pairing/attention.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/wire/lineframer.h"
#include "kit/wire/securechannel.h"
#include "kit/wire/security.h"

#include "../tests/host/turns/scriptedbackend.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

using namespace kestrel;

constexpr int eventCount = 50'000;
constexpr int goalEventsPerSecond = 100'000;
// A finished turn's buffer against its answer's text: the text once (two bytes a character)
// and a small record per event, never a copy per event.
constexpr double goalBufferPerTextByte = 4;

QJsonObject event(const QString &type, const QJsonObject &props)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("properties"), props}};
}

// The shape of a long answer: an assistant message, then parts that stream in small deltas,
// with usage updates and heartbeats between them, and the idle at the end.
const QList<QJsonObject> &recording()
{
    static const QList<QJsonObject> events = [] {
        QList<QJsonObject> out;
        const QString session = QStringLiteral("ses_bench");
        out.append(event(QStringLiteral("message.updated"),
                         QJsonObject{{QStringLiteral("info"), QJsonObject{{QStringLiteral("id"), QStringLiteral("msg_1")},
                                                                          {QStringLiteral("role"), QStringLiteral("assistant")},
                                                                          {QStringLiteral("sessionID"), session}}}}));
        int part = 0;
        while (out.size() < eventCount - 1) {
            const QString partID = QStringLiteral("prt_%1").arg(++part);
            out.append(event(QStringLiteral("message.part.updated"),
                             QJsonObject{{QStringLiteral("part"), QJsonObject{{QStringLiteral("id"), partID},
                                                                              {QStringLiteral("type"), part % 4 ? QStringLiteral("text") : QStringLiteral("reasoning")},
                                                                              {QStringLiteral("sessionID"), session},
                                                                              {QStringLiteral("messageID"), QStringLiteral("msg_1")},
                                                                              {QStringLiteral("text"), QString()}}}}));
            for (int d = 0; d < 2000 && out.size() < eventCount - 1; ++d) {
                if (d % 500 == 499)
                    out.append(event(QStringLiteral("server.heartbeat"), {}));
                else
                    out.append(event(QStringLiteral("message.part.delta"),
                                     QJsonObject{{QStringLiteral("sessionID"), session},
                                                 {QStringLiteral("messageID"), QStringLiteral("msg_1")},
                                                 {QStringLiteral("partID"), partID},
                                                 {QStringLiteral("field"), QStringLiteral("text")},
                                                 {QStringLiteral("delta"), QStringLiteral("word%1 ").arg(d)}}));
            }
        }
        out.append(event(QStringLiteral("session.idle"), QJsonObject{{QStringLiteral("sessionID"), session}}));
        return out;
    }();
    return events;
}

// The recording as OpenCode writes it on the wire.
const QByteArray &rawStream()
{
    static const QByteArray bytes = [] {
        QByteArray out;
        for (const QJsonObject &e : recording())
            out += "data: " + QJsonDocument(e).toJson(QJsonDocument::Compact) + "\n\n";
        return out;
    }();
    return bytes;
}

constexpr qsizetype chunkSize = 16 * 1024;

// What the event stream does with the bytes as they arrive: frames them into lines and parses each
// event; `take` gets every parsed event.
template <class Take>
void frameAndParse(const QByteArray &bytes, Take &&take)
{
    LineFramer framer(64 * 1024 * 1024);
    for (qsizetype at = 0; at < bytes.size(); at += chunkSize) {
        for (const QByteArray &payload :
             EventStreamHub::payloads(framer, QByteArrayView(bytes).sliced(at, std::min(chunkSize, bytes.size() - at)))) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
            if (error.error == QJsonParseError::NoError && doc.isObject())
                take(doc.object());
        }
    }
}

// The receiving end of a connection: encodes and seals each event, as the link does.
class SealingSink : public QObject, public TurnSink {
public:
    SealingSink()
        : m_channel(*Wire::SecureChannel::derive(QByteArray(32, 'k'), Wire::Security::makeNonce(),
                                                 Wire::Security::makeNonce()))
    {
    }
    void send(const Wire::Event &event) override
    {
        const auto json = event.encode();
        if (!json)
            return;
        sentBytes += json->size() + 1;
        const auto line = m_channel.seal(*json);
        benchmark::DoNotOptimize(line);
    }
    qint64 sentBytes = 0;

private:
    Wire::SecureChannel m_channel;
};

// A clock that moves `step` at every reading: the throttle reads it once per delta, so with 1 ms
// about one delta in a hundred goes out, as when OpenCode streams a delta every millisecond.
struct SteppingClock final : public Timers {
    explicit SteppingClock(std::chrono::milliseconds step = std::chrono::milliseconds(1)) : m_step(step) {}
    WallTime wallNow() const override { return m_now += m_step; }
    std::chrono::milliseconds now() const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_now.time_since_epoch());
    }
    void after(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn) override
    {
        (void)delay;
        (void)context;
        (void)fn;
    }
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken cancel) override
    {
        (void)duration;
        (void)cancel;
        co_return false;
    }
    std::chrono::milliseconds m_step;
    mutable WallTime m_now{std::chrono::seconds(1'800'000'000)};
};

void PumpIntoSealedTurn(benchmark::State &state)
{
    const QByteArray &bytes = rawStream();
    const qsizetype eventTotal = recording().size();
    QTemporaryDir dir;
    FolderCloudDatabase cloud(dir.path());
    Attention attention(cloud);
    double bufferRatio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SteppingClock clock;
        test::ScriptedBackend backend;
        LiveTurns turns(attention, clock);
        SealingSink sink;
        TurnEmit emitter;
        const auto heapBefore = mallinfo2().uordblks;
        turns.start(QStringLiteral("bench"), QStringLiteral("/dir"), &sink, [&emitter](TurnEmit emit) -> QCoro::Task<> {
            emitter = std::move(emit);
            co_return;
        });
        auto queue = std::make_shared<EventQueue>();
        state.ResumeTiming();

        qsizetype parsed = 0;
        frameAndParse(bytes, [&](QJsonObject e) {
            ++parsed;
            queue->push(std::move(e));
        });
        queue->finish();
        std::optional<TurnRunner::PumpOutcome> outcome;
        QCoro::waitFor([&]() -> QCoro::Task<> {
            auto pumping = TurnRunner::pump(queue, QStringLiteral("ses_bench"), QStringLiteral("/dir"), backend, {}, true,
                                            emitter, clock, nullptr);
            outcome.emplace(co_await pumping);
        }());
        benchmark::DoNotOptimize(outcome);

        state.PauseTiming();
        if (parsed != eventTotal)
            state.SkipWithError("lost an event");
        queue.reset();
        const auto held = qint64(mallinfo2().uordblks) - qint64(heapBefore);
        bufferRatio = double(held) / double(std::max<qint64>(1, sink.sentBytes));
        state.counters["sent_events"] = double(turns.run(QStringLiteral("bench"))->size());
        state.counters["sent_bytes"] = double(sink.sentBytes);
        state.counters["buffer_bytes"] = double(held);
        state.ResumeTiming();
    }
    state.counters["buffer_per_sent_byte"] = bufferRatio;
    state.counters["opencode_events_per_s"] =
        benchmark::Counter(double(eventTotal) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PumpIntoSealedTurn)->Unit(benchmark::kMillisecond)->Iterations(5);

// A long answer streamed slowly: one text part whose deltas of about 12 bytes come every 10 ms
// (about 1.2 KB/s), so the throttle lets one growing copy out every 100 ms and the finished turn
// has buffered hundreds of "part" events. Reports the heap the turn's buffer holds once the turn
// has ended, against the UTF-8 size of the answer's final text. Arguments: the answer's size.
void LongAnswerBuffer(benchmark::State &state)
{
    const qsizetype answerBytes = state.range(0);
    const QString session = QStringLiteral("ses_long");
    QList<QJsonObject> stream;
    stream.append(event(QStringLiteral("message.updated"),
                        QJsonObject{{QStringLiteral("info"), QJsonObject{{QStringLiteral("id"), QStringLiteral("msg_1")},
                                                                         {QStringLiteral("role"), QStringLiteral("assistant")},
                                                                         {QStringLiteral("sessionID"), session}}}}));
    stream.append(event(QStringLiteral("message.part.updated"),
                        QJsonObject{{QStringLiteral("part"), QJsonObject{{QStringLiteral("id"), QStringLiteral("prt_1")},
                                                                         {QStringLiteral("type"), QStringLiteral("text")},
                                                                         {QStringLiteral("sessionID"), session},
                                                                         {QStringLiteral("messageID"), QStringLiteral("msg_1")},
                                                                         {QStringLiteral("text"), QString()}}}}));
    qsizetype streamed = 0;
    for (int d = 0; streamed < answerBytes; ++d) {
        const QString delta = QStringLiteral("word%1 ").arg(d, 7, 10, QLatin1Char('0'));
        streamed += delta.size();
        stream.append(event(QStringLiteral("message.part.delta"),
                            QJsonObject{{QStringLiteral("sessionID"), session},
                                        {QStringLiteral("messageID"), QStringLiteral("msg_1")},
                                        {QStringLiteral("partID"), QStringLiteral("prt_1")},
                                        {QStringLiteral("field"), QStringLiteral("text")},
                                        {QStringLiteral("delta"), delta}}));
    }
    stream.append(event(QStringLiteral("session.idle"), QJsonObject{{QStringLiteral("sessionID"), session}}));

    QTemporaryDir dir;
    FolderCloudDatabase cloud(dir.path());
    Attention attention(cloud);
    double ratio = 0;
    for (auto _ : state) {
        SteppingClock clock(std::chrono::milliseconds(10));
        test::ScriptedBackend backend;
        LiveTurns turns(attention, clock);
        SealingSink sink;
        TurnEmit emitter;
        auto queue = std::make_shared<EventQueue>();
        for (const QJsonObject &e : stream)
            queue->push(e);
        queue->finish();
        const auto heapBefore = mallinfo2().uordblks;
        turns.start(QStringLiteral("long"), QStringLiteral("/dir"), &sink, [&emitter](TurnEmit emit) -> QCoro::Task<> {
            emitter = std::move(emit);
            co_return;
        });
        QCoro::waitFor([&]() -> QCoro::Task<> {
            auto pumping = TurnRunner::pump(queue, session, QStringLiteral("/dir"), backend, {}, true, emitter, clock, nullptr);
            co_await pumping;
        }());
        queue.reset();
        const LiveTurns::Run *run = turns.run(QStringLiteral("long"));
        if (!run || !run->done())
            state.SkipWithError("the turn did not end");
        const auto held = qint64(mallinfo2().uordblks) - qint64(heapBefore);
        ratio = double(held) / double(streamed);
        state.counters["events"] = double(run ? run->size() : 0);
        state.counters["text_bytes"] = double(streamed);
        state.counters["buffer_bytes"] = double(held);
        state.counters["sent_bytes"] = double(sink.sentBytes);
    }
    state.counters["buffer_per_text_byte"] = ratio;
}
BENCHMARK(LongAnswerBuffer)->Arg(100 * 1000)->Arg(1000 * 1000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The anchor: the same chunks framed and every event parsed, nothing more.
void FrameAndParse(benchmark::State &state)
{
    const QByteArray &bytes = rawStream();
    for (auto _ : state) {
        qsizetype parsed = 0;
        frameAndParse(bytes, [&](QJsonObject e) {
            ++parsed;
            benchmark::DoNotOptimize(e);
        });
        if (parsed != recording().size())
            state.SkipWithError("lost an event");
    }
    state.counters["opencode_events_per_s"] =
        benchmark::Counter(double(recording().size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FrameAndParse)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("%lld OpenCode events, %lld bytes of event stream\n", qint64(recording().size()), qint64(rawStream().size()));
    const std::string pump = "PumpIntoSealedTurn/iterations:5", parse = "FrameAndParse/iterations:5";
    kestrel::bench::MedianReporter reporter({{"raw bytes to sealed lines", parse, pump}},
                                            kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter);
    if (const double median = reporter.median(pump); median > 0) {
        kestrel::bench::verdict(std::string("pump from raw bytes, OpenCode events per second of ") + reporter.clockName(),
                                double(recording().size()) / median, kestrel::bench::Bound::atLeast, goalEventsPerSecond,
                                {}, reporter.repetitions(pump));
        kestrel::bench::verdict("the live turn's buffer per byte it sent", reporter.counter(pump, "buffer_per_sent_byte"),
                                kestrel::bench::Bound::atMost, 3, "x", reporter.repetitions(pump));
    }
    for (const char *size : {"100000", "1000000"}) {
        const std::string name = std::string("LongAnswerBuffer/") + size + "/iterations:1";
        kestrel::bench::verdict(std::string("a finished turn's buffer per byte of its ") + size + "-byte slowly streamed answer",
                                reporter.counter(name, "buffer_per_text_byte"), kestrel::bench::Bound::atMost,
                                goalBufferPerTextByte, "x", reporter.repetitions(name));
    }
    return status;
}
