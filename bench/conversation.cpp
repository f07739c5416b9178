// The conversation view with a long session: a 20,000-part transcript loaded into an empty pane
// until its first screen is drawn (goal: under 500 ms; `first_screen_cpu_ms` is this thread's
// own work of it), then a part streaming at 200 updates a
// second, each update's event-loop turn (delivery, fold, redraw) timed (goal: every turn under
// 16 ms; `worst_update_cpu_ms` counts only this thread's own work, which a loaded machine does
// not inflate), and the process's resident memory with that window (goal: at most 300 MB). Runs on the
// offscreen platform unless QT_QPA_PLATFORM names another. `less_motion:1` is the same with the
// view jumping to its end instead of gliding there, the anchor of the glide's cost. Beside it,
// the first row appended after a load of 20,000, into the room a load keeps against lists that
// must grow.
#include "anchors.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/state/turncontroller.h"
#include "desktop/style/motion.h"
#include "kit/rules/transcriptload.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

using namespace kestrel;
using bench::threadCpuMs;

namespace {

constexpr int transcriptParts = 20000;

double residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

TurnPart part(int i)
{
    TurnPart p;
    p.id = QStringLiteral("part-%1").arg(i);
    switch (i % 4) {
    case 0:
        p.type = QStringLiteral("user");
        p.text = QStringLiteral("Please look at step %1 of the migration and tell me what breaks.").arg(i);
        break;
    case 1:
        p.type = QStringLiteral("reasoning");
        p.text = QStringLiteral("Reading the schema first; the foreign keys of step %1 look suspicious.").arg(i);
        break;
    case 2:
        p.type = QStringLiteral("tool");
        p.tool = QStringLiteral("read");
        p.file = QStringLiteral("db/migrations/%1_step.sql").arg(i);
        p.status = QStringLiteral("completed");
        break;
    default:
        p.type = QStringLiteral("text");
        p.text = QStringLiteral("Step %1 drops a column that a view still reads. Keep the column until the view "
                                "is rewritten, then drop both in one migration so nothing reads a missing column.")
                     .arg(i);
    }
    return p;
}

// The transcript's events as the link hands them over, newest first as the Mac sends them; made
// before the clock starts, since making them is the bench's work, not the pane's.
QList<Wire::Event> transcriptEvents()
{
    QList<Wire::Event> events;
    Wire::Event header(Wire::EventKind::transcript);
    header.newestFirst = true;
    events.append(header);
    for (int i = transcriptParts - 1; i >= 0; --i) {
        Wire::Event e(Wire::EventKind::part);
        e.part = part(i);
        events.append(std::move(e));
    }
    return events;
}

// Answers the transcript at once from the events made beforehand; a watch stays open for the
// test to stream into.
class FeedLinks final : public Link {
public:
    FeedLinks(QList<EventStream *> &watches, QList<Wire::Event> &transcript) : m_watches(watches), m_transcript(transcript) {}
    std::unique_ptr<EventStream> stream(const Wire::Request &request) override
    {
        auto stream = std::make_unique<EventStream>();
        if (request.is(Wire::RequestKind::transcript)) {
            for (Wire::Event &e : m_transcript)
                stream->push(std::move(e));
            m_transcript.clear();
            stream->finish();
        } else if (request.is(Wire::RequestKind::watch)) {
            m_watches.append(stream.get());
        } else {
            stream->finish();
        }
        return stream;
    }

private:
    QList<EventStream *> &m_watches;
    QList<Wire::Event> &m_transcript;
};

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Each iteration's figures, by `less_motion`, for the verdicts on their medians.
struct ConversationRuns {
    std::vector<double> firstScreenMs, worstUpdateCpuMs, worstUpdateMs, residentMb;
};
std::map<bool, ConversationRuns> &conversationRuns()
{
    static std::map<bool, ConversationRuns> runs;
    return runs;
}

void BM_LongConversation(benchmark::State &state)
{
    // The anchor (argument 1) streams with less motion: the view jumps to the end instead of
    // gliding, as it did before the glide.
    const bool reduced = state.range(0) == 1;
    Motion::setReduced(reduced);
    double firstScreen = 0, firstScreenCpu = 0, worstTurn = 0, worstCpu = 0, sumTurns = 0, memory = 0;
    int turns = 0;
    for (auto _ : state) {
        QList<EventStream *> watches;
        QList<Wire::Event> transcript = transcriptEvents();
        TurnController turn({QStringLiteral("p"), QStringLiteral("s"),
                             [&watches, &transcript] { return std::make_unique<FeedLinks>(watches, transcript); }, nullptr,
                             {}, nullptr});
        TranscriptView view(turn, {});
        view.resize(900, 1000);
        view.show();
        settle();

        QElapsedTimer clock;
        clock.start();
        const double loadCpu = threadCpuMs();
        turn.load();
        settle();
        view.repaint();
        firstScreen = double(clock.nsecsElapsed()) / 1e6;
        firstScreenCpu = threadCpuMs() - loadCpu;

        // A text part streaming in: the same id, a little longer every 5 ms.
        turn.watch();
        settle();
        EventStream *watch = watches.isEmpty() ? nullptr : watches.constLast();
        if (!watch) {
            state.SkipWithError("no watch");
            return;
        }
        QString streamed;
        double iterationWorst = 0, iterationWorstCpu = 0;
        for (int i = 0; i < 400; ++i) {
            streamed += QStringLiteral("word%1 ").arg(i);
            TurnPart live;
            live.type = QStringLiteral("text");
            live.id = QStringLiteral("live");
            live.text = streamed;
            Wire::Event e(Wire::EventKind::part);
            e.part = std::move(live);
            clock.restart();
            const double cpuStart = threadCpuMs();
            watch->push(e);
            settle();
            const double ms = double(clock.nsecsElapsed()) / 1e6;
            const double cpu = threadCpuMs() - cpuStart;
            if (qEnvironmentVariableIsSet("BENCH_TRACE") && cpu > 8)
                fprintf(stderr, "update %d took %.1f ms, %.1f ms of it working\n", i, ms, cpu);
            iterationWorst = std::max(iterationWorst, ms);
            iterationWorstCpu = std::max(iterationWorstCpu, cpu);
            sumTurns += ms;
            ++turns;
        }
        worstTurn = std::max(worstTurn, iterationWorst);
        worstCpu = std::max(worstCpu, iterationWorstCpu);
        memory = residentMegabytes();
        ConversationRuns &runs = conversationRuns()[reduced];
        runs.firstScreenMs.push_back(firstScreen);
        runs.worstUpdateCpuMs.push_back(iterationWorstCpu);
        runs.worstUpdateMs.push_back(iterationWorst);
        runs.residentMb.push_back(memory);
        watch->finish();
        turn.close();
    }
    state.counters["first_screen_ms"] = firstScreen;
    state.counters["first_screen_cpu_ms"] = firstScreenCpu;
    state.counters["worst_update_ms"] = worstTurn;
    state.counters["worst_update_cpu_ms"] = worstCpu;
    state.counters["mean_update_ms"] = turns ? sumTurns / turns : 0;
    state.counters["rss_mb"] = memory;
    Motion::setReduced(false);
}
BENCHMARK(BM_LongConversation)->ArgName("less_motion")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same rows in a type Qt does not know to be relocatable: growing a list of them constructs
// every row anew on fresh memory, as the row list did before.
struct ConstructedRow {
    TurnPart part;
};

// The first row appended after a load of 20,000, in one process: `append_ms` into the room a
// load keeps (TranscriptLoad::roomFor), `anchor_full_ms` into a full list of the same rows that
// must grow, `anchor_constructed_ms` into a full list of rows that must be constructed anew.
void BM_FirstAppendAfterLoad(benchmark::State &state)
{
    QList<TurnPart> source;
    for (int i = 0; i < transcriptParts; ++i)
        source.append(part(i));
    double roomy = 0, full = 0, constructed = 0;
    int rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<TurnPart> rows;
        rows.reserve(TranscriptLoad::roomFor(source.size()));
        rows.append(source);
        QList<TurnPart> exact;
        exact.reserve(source.size());
        exact.append(source);
        QList<ConstructedRow> anchor;
        anchor.reserve(source.size());
        for (const TurnPart &p : source)
            anchor.append(ConstructedRow{p});
        state.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        rows.append(part(transcriptParts));
        roomy += double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        exact.append(part(transcriptParts));
        full += double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        anchor.append(ConstructedRow{part(transcriptParts)});
        constructed += double(clock.nsecsElapsed()) / 1e6;
        ++rounds;
        benchmark::DoNotOptimize(rows.constData());
        benchmark::DoNotOptimize(exact.constData());
        benchmark::DoNotOptimize(anchor.constData());
    }
    state.counters["append_ms"] = rounds ? roomy / rounds : 0;
    state.counters["anchor_full_ms"] = rounds ? full / rounds : 0;
    state.counters["anchor_constructed_ms"] = rounds ? constructed / rounds : 0;
}
BENCHMARK(BM_FirstAppendAfterLoad)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int status = kestrel::bench::runPlain(argc, argv);
    using kestrel::bench::Bound;
    using kestrel::bench::medianOf;
    using kestrel::bench::verdict;
    for (const auto &[reduced, runs] : conversationRuns()) {
        const std::string motion = reduced ? " (less motion)" : "";
        const int n = int(runs.firstScreenMs.size());
        verdict("first screen of 20,000 parts" + motion + ", real time", medianOf(runs.firstScreenMs), Bound::below, 500,
                " ms", n);
        std::printf("worst update of a streaming part%s, real time: median %.2f ms\n", motion.c_str(),
                    medianOf(runs.worstUpdateMs));
        verdict("worst update of a streaming part" + motion + ", CPU time", medianOf(runs.worstUpdateCpuMs), Bound::below,
                16, " ms", n);
        verdict("resident memory with that window" + motion, medianOf(runs.residentMb), Bound::atMost, 300, " MB", n);
    }
    return status;
}
