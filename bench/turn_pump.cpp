// Replays a recorded-shape stream of 50,000 OpenCode events (mostly text deltas over a few
// parts) through the event pump into a live turn whose receiver seals every event as a
// connection does. Reports OpenCode events per second, and the bytes the live turn's buffer
// holds against the bytes of the events it sent.
// Goals: at least 50,000 OpenCode events per second; buffer at most 3 times the sent bytes.
#include "host/turns/eventpump.h"
#include "host/turns/liveturns.h"
#include "kit/pairing/attention.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/wire/securechannel.h"
#include "kit/wire/security.h"

#include "../tests/host/turns/fakeclock.h"
#include "../tests/host/turns/scriptedbackend.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

using namespace kestrel;

constexpr int eventCount = 50'000;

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

// A clock that moves 1 ms at every reading: the throttle reads it once per delta, so about one
// delta in a hundred goes out, as when OpenCode streams a delta every millisecond.
struct SteppingClock final : public TurnClock {
    WallTime now() const override { return m_now += std::chrono::milliseconds(1); }
    QCoro::Task<bool> sleep(std::chrono::milliseconds duration, CancelToken cancel) override
    {
        (void)duration;
        (void)cancel;
        co_return false;
    }
    mutable WallTime m_now{std::chrono::seconds(1'800'000'000)};
};

void PumpIntoSealedTurn(benchmark::State &state)
{
    const auto &events = recording();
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
        for (const auto &e : events)
            queue->push(e);
        queue->finish();
        state.ResumeTiming();

        std::optional<TurnRunner::PumpOutcome> outcome;
        QCoro::waitFor([&]() -> QCoro::Task<> {
            auto pumping = TurnRunner::pump(queue, QStringLiteral("ses_bench"), QStringLiteral("/dir"), backend, {}, true,
                                            emitter, clock, nullptr);
            outcome.emplace(co_await pumping);
        }());
        benchmark::DoNotOptimize(outcome);

        state.PauseTiming();
        queue.reset();
        const auto held = qint64(mallinfo2().uordblks) - qint64(heapBefore);
        bufferRatio = double(held) / double(std::max<qint64>(1, sink.sentBytes));
        state.counters["sent_events"] = double(turns.run(QStringLiteral("bench"))->events().size());
        state.counters["sent_bytes"] = double(sink.sentBytes);
        state.counters["buffer_bytes"] = double(held);
        state.ResumeTiming();
    }
    state.counters["buffer_per_sent_byte"] = bufferRatio;
    state.counters["opencode_events_per_s"] =
        benchmark::Counter(double(events.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PumpIntoSealedTurn)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
