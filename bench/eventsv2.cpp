// The v2 road of one turn's events beside the v1 road, on the same text: 100,000 event lines
// are read as OpenCode sends them, rewritten by the v2 translator on the v2 road, and pumped
// into encoded wire events. Reports events per second of each road and the v2 cost per event
// against the v1 cost.
// Goal: the v2 road costs at most 1.5 times the v1 pump per event (ratio of medians, printed at
// the end; both roads carry the same number of events).
#include "anchors.h"
#include "host/opencode/v2/opencodeeventsv2.h"
#include "host/turns/eventpump.h"

#include "../tests/support/manualtimers.h"
#include "../tests/host/turns/scriptedbackend.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <benchmark/benchmark.h>

namespace {

using namespace kestrel;

constexpr int eventCount = 100'000;
const QString session = QStringLiteral("ses_bench");

QByteArray line(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

QJsonObject v1(const QString &type, const QJsonObject &properties)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("properties"), properties}};
}

QJsonObject v2(const QString &type, QJsonObject data)
{
    data.insert(QStringLiteral("sessionID"), session);
    data.insert(QStringLiteral("assistantMessageID"), QStringLiteral("msg_1"));
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("data"), data}};
}

// One long answer in both generations: blocks of 2,000 small deltas, and the end.
struct Recording {
    QList<QByteArray> v1;
    QList<QByteArray> v2;
};

const Recording &recording()
{
    static const Recording r = [] {
        Recording out;
        out.v1.append(line(v1(QStringLiteral("message.updated"),
                              QJsonObject{{QStringLiteral("info"), QJsonObject{{QStringLiteral("id"), QStringLiteral("msg_1")},
                                                                               {QStringLiteral("role"), QStringLiteral("assistant")},
                                                                               {QStringLiteral("sessionID"), session}}}})));
        out.v2.append(line(v2(QStringLiteral("session.step.started"), {})));
        int block = 0;
        while (out.v1.size() < eventCount - 1) {
            const QString partID = QStringLiteral("msg_1:text:%1").arg(block);
            out.v1.append(line(v1(QStringLiteral("message.part.updated"),
                                  QJsonObject{{QStringLiteral("part"), QJsonObject{{QStringLiteral("id"), partID},
                                                                                   {QStringLiteral("type"), QStringLiteral("text")},
                                                                                   {QStringLiteral("sessionID"), session},
                                                                                   {QStringLiteral("messageID"), QStringLiteral("msg_1")},
                                                                                   {QStringLiteral("text"), QString()}}}})));
            out.v2.append(line(v2(QStringLiteral("session.text.started"), {{QStringLiteral("ordinal"), block}})));
            for (int d = 0; d < 2000 && out.v1.size() < eventCount - 1; ++d) {
                const QString text = QStringLiteral("word%1 ").arg(d);
                out.v1.append(line(v1(QStringLiteral("message.part.delta"),
                                      QJsonObject{{QStringLiteral("sessionID"), session},
                                                  {QStringLiteral("messageID"), QStringLiteral("msg_1")},
                                                  {QStringLiteral("partID"), partID},
                                                  {QStringLiteral("field"), QStringLiteral("text")},
                                                  {QStringLiteral("delta"), text}})));
                out.v2.append(line(v2(QStringLiteral("session.text.delta"),
                                      {{QStringLiteral("ordinal"), block}, {QStringLiteral("delta"), text}})));
            }
            ++block;
        }
        out.v1.append(line(v1(QStringLiteral("session.idle"), QJsonObject{{QStringLiteral("sessionID"), session}})));
        out.v2.append(line(v2(QStringLiteral("session.execution.succeeded"), {})));
        return out;
    }();
    return r;
}

void pumpLines(benchmark::State &state, bool v2Road)
{
    const QList<QByteArray> &lines = v2Road ? recording().v2 : recording().v1;
    for (auto _ : state) {
        test::ManualTimers clock;
        test::ScriptedBackend backend;
        qint64 bytes = 0;
        const TurnEmit emit = [&bytes](const Wire::Event &event) {
            if (const auto json = event.encode())
                bytes += json->size();
        };
        auto queue = std::make_shared<EventQueue>();
        OpenCodeEventsV2 translator;
        // As the event stream reads them: a v1 line parsed, a v2 one rewritten from its text.
        for (const QByteArray &text : lines) {
            if (v2Road) {
                for (QJsonObject &event : translator.translateText(text))
                    queue->push(std::move(event));
            } else {
                queue->push(QJsonDocument::fromJson(text).object());
            }
        }
        queue->finish();
        std::optional<TurnRunner::PumpOutcome> outcome;
        QCoro::waitFor([&]() -> QCoro::Task<> {
            auto pumping = TurnRunner::pump(queue, session, QStringLiteral("/dir"), backend, {}, true, emit, clock, nullptr);
            outcome.emplace(co_await pumping);
        }());
        benchmark::DoNotOptimize(outcome);
        state.counters["wire_bytes"] = double(bytes);
    }
    state.counters["events_per_s"] =
        benchmark::Counter(double(lines.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void V1Pump(benchmark::State &state) { pumpLines(state, false); }
void V2TranslateAndPump(benchmark::State &state) { pumpLines(state, true); }

// The translator alone, from the text, for the part of the v2 cost that is its own.
void V2TranslateOnly(benchmark::State &state)
{
    const QList<QByteArray> &lines = recording().v2;
    for (auto _ : state) {
        OpenCodeEventsV2 translator;
        qsizetype produced = 0;
        for (const QByteArray &text : lines)
            produced += translator.translateText(text).size();
        benchmark::DoNotOptimize(produced);
    }
    state.counters["events_per_s"] =
        benchmark::Counter(double(lines.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The road before: each v2 line parsed into a document, then translated from it.
void V2ParseAndTranslate(benchmark::State &state)
{
    const QList<QByteArray> &lines = recording().v2;
    for (auto _ : state) {
        OpenCodeEventsV2 translator;
        qsizetype produced = 0;
        for (const QByteArray &text : lines)
            produced += translator.translate(QJsonDocument::fromJson(text).object()).size();
        benchmark::DoNotOptimize(produced);
    }
    state.counters["events_per_s"] =
        benchmark::Counter(double(lines.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(V1Pump)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(V2TranslateAndPump)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(V2TranslateOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(V2ParseAndTranslate)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::string v1 = "V1Pump/iterations:5", v2 = "V2TranslateAndPump/iterations:5";
    kestrel::bench::MedianReporter reporter({{"v2 road beside the v1 pump, per event", v1, v2, 1.5},
                                             {"  the translator alone, from the text", v1, "V2TranslateOnly/iterations:5"},
                                             {"  a document per line, then the translator (before)", v1,
                                              "V2ParseAndTranslate/iterations:5"}},
                                            kestrel::bench::MedianReporter::Clock::cpu);
    return kestrel::bench::runWithAnchors(argc, argv, reporter);
}
