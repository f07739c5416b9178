// Goodput of this side's punched sender towards a reader built from the stream's description
// (its 127-packet reorder buffer, acknowledgements that name no packet), beside this side's own
// reader as the anchor, on the same simulated links in the same run: the links lose, delay,
// narrow and reorder datagrams on a clock of their own, so the figures are simulated seconds and
// the same on every machine. Each path carries 2 MB once per seed to each reader; the ratio is
// of the summed times. Goals: the description's reader gets at least half the own reader's
// goodput, and under 5 % of the data packets it receives are duplicates.
//
// A bound to read the figures by: a reader that holds 127 packets past a gap lets no more than
// 128 be in flight, and a lost packet holds that window for about two round trips (one to learn
// of the loss from answers to later packets, one for the resend), so with a loss in most windows
// no sender gets much past 64 packets per round trip to it, whatever the own reader gets.
#include "support/punchtransfer.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kestrel::test::LinkFaults;
using kestrel::test::PunchTransfer;

struct Path {
    const char *name;
    LinkFaults faults;
};

const Path paths[] = {
    {"100 ms each way, 4 % lost each way", {0.04, 0, 100ms, 0ms, 0, 0}},
    {"50 ms each way, 2 % lost each way", {0.02, 0, 50ms, 0ms, 0, 0}},
    {"25 ms each way, 1 % lost, 2 MB/s", {0.01, 0, 25ms, 0ms, 2'000'000, 200}},
    {"100 ms each way, 4 % lost, 600 KB/s", {0.04, 0, 100ms, 0ms, 600'000, 400}},
    {"100 ms each way, 4 % lost, reordering by up to 8 ms", {0.04, 0, 100ms, 8ms, 0, 0}},
};
constexpr unsigned seeds[] = {11, 12, 13, 14};

struct Figures {
    double specSeconds = 0;
    double ownSeconds = 0;
    qint64 dataPackets = 0;
    qint64 duplicates = 0;
    bool complete = true;
};
std::vector<Figures> figures(std::size(paths));

QByteArray payload()
{
    QByteArray bytes(2 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(33).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

void BM_SpecReader(benchmark::State &state)
{
    const auto index = size_t(state.range(0));
    const Path &path = paths[index];
    const QByteArray bytes = payload();
    state.SetLabel(path.name);
    for (auto _ : state) {
        Figures sum;
        for (const unsigned seed : seeds) {
            const PunchTransfer spec = kestrel::test::transferToSpecReader(path.faults, bytes, seed);
            const PunchTransfer own = kestrel::test::transferToOwnReader(path.faults, bytes, seed);
            sum.complete = sum.complete && spec.received == bytes && own.received == bytes;
            sum.specSeconds += std::chrono::duration<double>(spec.took).count();
            sum.ownSeconds += std::chrono::duration<double>(own.took).count();
            sum.dataPackets += spec.dataPackets;
            sum.duplicates += spec.duplicates;
        }
        if (!sum.complete)
            return state.SkipWithError("a transfer did not deliver every byte");
        state.SetIterationTime(sum.specSeconds);
        const double megabytes = double(bytes.size()) * std::size(seeds) / (1024 * 1024);
        state.counters["spec_MB/s"] = megabytes / sum.specSeconds;
        state.counters["own_MB/s"] = megabytes / sum.ownSeconds;
        state.counters["goodput_ratio"] = sum.ownSeconds / sum.specSeconds;
        state.counters["duplicates_%"] = 100.0 * double(sum.duplicates) / double(sum.dataPackets);
        figures[index] = sum;
    }
}

BENCHMARK(BM_SpecReader)->DenseRange(0, int(std::size(paths)) - 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (size_t i = 0; i < std::size(paths); ++i) {
        const Figures &f = figures[i];
        if (f.specSeconds <= 0)
            continue;
        const double ratio = f.ownSeconds / f.specSeconds;
        const double duplicates = 100.0 * double(f.duplicates) / double(f.dataPackets);
        std::printf("%-52s goodput %.2f of the own reader's (goal >= 0.50), duplicates %.1f %% (goal < 5 %%)%s\n",
                    paths[i].name, ratio, duplicates, ratio >= 0.5 && duplicates < 5 ? "" : "  [goal missed]");
    }
    return 0;
}
