// Goodput of this side's punched sender towards a cumulative-ack reader (a 127-packet reorder
// buffer, acknowledgements that name no packet), beside this side's own reader as the anchor, on
// the same simulated links in the same run: the links lose, delay, narrow and reorder datagrams
// on a clock of their own, so the figures are simulated seconds and the same on every machine.
// Each path carries 2 MB once per seed to each reader; the figures are of the summed times.
//
// The ceiling to read them by: a reader that holds 127 packets past a gap lets no more than 128
// be in flight, and a lost packet holds that window for two round trips (one for its loss to
// show, one for the resend), so with a loss in most windows no sender gets past 64 packets of
// 1100 bytes per round trip to it, whatever the own reader gets. On a path with no narrow link
// the own reader's 1024-packet window runs far past that by construction; the relay path passes
// 1 MB/s, about what the own client got through a real relay with that loss and delay.
//
// Goals: on the relay path the cumulative-ack reader gets at least half the own reader's goodput;
// at 4 % loss and 100 ms each way at least 70 % of the ceiling; reordering by up to 8 ms costs it
// at most a fifth of its goodput on the same path without; under 5 % of the data packets it
// receives are duplicates everywhere.
#include "kit/net/punchpacket.h"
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

enum PathIndex { lossy100, lossy50, narrow25, narrow100, reordering100, relay50, pathCount };
const Path paths[pathCount] = {
    {"100 ms each way, 4 % lost each way", {0.04, 0, 100ms, 0ms, 0, 0}},
    {"50 ms each way, 2 % lost each way", {0.02, 0, 50ms, 0ms, 0, 0}},
    {"25 ms each way, 1 % lost, 2 MB/s", {0.01, 0, 25ms, 0ms, 2'000'000, 200}},
    {"100 ms each way, 4 % lost, 600 KB/s", {0.04, 0, 100ms, 0ms, 600'000, 400}},
    {"100 ms each way, 4 % lost, reordering by up to 8 ms", {0.04, 0, 100ms, 8ms, 0, 0}},
    {"relay: 50 ms each way, 2 % lost, 1 MB/s", {0.02, 0, 50ms, 0ms, 1'000'000, 200}},
};
constexpr unsigned seeds[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

struct Figures {
    double cumulativeSeconds = 0;
    double ownSeconds = 0;
    qint64 dataPackets = 0;
    qint64 duplicates = 0;
    bool complete = true;
};
std::vector<Figures> figures(pathCount);

QByteArray payload()
{
    QByteArray bytes(2 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(33).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

constexpr double megabytes = 2.0 * std::size(seeds);

// 64 packets of payload per round trip, in MB/s.
double ceilingOf(const LinkFaults &faults)
{
    const double roundTrip = 2 * std::chrono::duration<double>(faults.delay).count();
    return 64.0 * kestrel::PunchPacket::maxPayload / roundTrip / (1024 * 1024);
}

void BM_CumulativeAckReader(benchmark::State &state)
{
    const auto index = size_t(state.range(0));
    const Path &path = paths[index];
    const QByteArray bytes = payload();
    state.SetLabel(path.name);
    for (auto _ : state) {
        Figures sum;
        for (const unsigned seed : seeds) {
            const PunchTransfer cumulative = kestrel::test::transferToCumulativeAckReader(path.faults, bytes, seed);
            const PunchTransfer own = kestrel::test::transferToOwnReader(path.faults, bytes, seed);
            sum.complete = sum.complete && cumulative.received == bytes && own.received == bytes;
            sum.cumulativeSeconds += std::chrono::duration<double>(cumulative.took).count();
            sum.ownSeconds += std::chrono::duration<double>(own.took).count();
            sum.dataPackets += cumulative.dataPackets;
            sum.duplicates += cumulative.duplicates;
        }
        if (!sum.complete)
            return state.SkipWithError("a transfer did not deliver every byte");
        state.SetIterationTime(sum.cumulativeSeconds);
        state.counters["cumulative_MB/s"] = megabytes / sum.cumulativeSeconds;
        state.counters["own_MB/s"] = megabytes / sum.ownSeconds;
        state.counters["goodput_ratio"] = sum.ownSeconds / sum.cumulativeSeconds;
        state.counters["duplicates_%"] = 100.0 * double(sum.duplicates) / double(sum.dataPackets);
        figures[index] = sum;
    }
}

BENCHMARK(BM_CumulativeAckReader)
    ->DenseRange(0, pathCount - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void verdict(const char *what, double figure, double goal, bool atLeast)
{
    const bool met = atLeast ? figure >= goal : figure < goal;
    std::printf("%-72s %.2f (goal %s %.2f)%s\n", what, figure, atLeast ? ">=" : "<", goal, met ? "" : "  [goal missed]");
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (size_t i = 0; i < pathCount; ++i) {
        const Figures &f = figures[i];
        if (f.cumulativeSeconds <= 0)
            continue;
        std::printf("%-52s cumulative-ack %.2f MB/s, own %.2f MB/s (%.2f of it), duplicates %.2f %%\n", paths[i].name,
                    megabytes / f.cumulativeSeconds, megabytes / f.ownSeconds, f.ownSeconds / f.cumulativeSeconds,
                    100.0 * double(f.duplicates) / double(f.dataPackets));
    }
    const auto ran = [](PathIndex i) { return figures[i].cumulativeSeconds > 0; };
    if (ran(relay50))
        verdict("relay path: of the own reader's goodput", figures[relay50].ownSeconds / figures[relay50].cumulativeSeconds,
                0.5, true);
    if (ran(lossy100))
        verdict("4 % lost, 100 ms: of the 64-packets-a-round-trip ceiling",
                megabytes / figures[lossy100].cumulativeSeconds / ceilingOf(paths[lossy100].faults), 0.7, true);
    if (ran(lossy50))
        verdict("2 % lost, 50 ms: of the 64-packets-a-round-trip ceiling (no goal)",
                megabytes / figures[lossy50].cumulativeSeconds / ceilingOf(paths[lossy50].faults), 0, true);
    if (ran(lossy100) && ran(reordering100))
        verdict("reordering by up to 8 ms: of the goodput without",
                figures[lossy100].cumulativeSeconds / figures[reordering100].cumulativeSeconds, 0.8, true);
    double worst = 0;
    for (const Figures &f : figures) {
        if (f.dataPackets > 0)
            worst = std::max(worst, 100.0 * double(f.duplicates) / double(f.dataPackets));
    }
    verdict("duplicates on the worst path, %", worst, 5, false);
    return 0;
}
