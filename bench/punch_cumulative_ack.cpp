// Goodput of this side's punched sender towards a phone that keeps to the stream's description
// (cumulative acknowledgements that name no packet, a 127-packet reorder buffer), beside this
// side's own client as the anchor, on real sockets through the running server: a Mac on the
// public segment of the tests' network namespaces serves a 2 MiB file on disk by `file`
// requests (tests/support/servedfile.h), and each reader asks for it in turns, `runs` times, on
// each path; every figure is the median over the runs, ratios taken within a run. Goodput is
// counted in stream bytes, what the link carried from the Mac (the file travels as base64).
//
// The figure to read the phone by at 4 % loss: its acknowledgements show only where its first
// gap is, so a sender that repairs one gap a round trip (the resend of the packet they stop at
// is answered a round trip later, and only then does the acknowledgement move up to the next
// gap) gets no more than 1/p packets through a round trip, 25 at 4 %: 25 x 1100 bytes per
// 200 ms, about 134 KB/s. Its 127-packet buffer allows about 128 a round trip.
//
// Goals, on real sockets: this side's own client under 5 % of its data packets sent twice
// needlessly in every run on every path; the phone at least 0.35 of the own client's goodput at
// 2 % and 50 ms, at least the one-gap-a-round-trip figure at 4 % and 100 ms with and without
// 8 ms of jitter that reorders, and under 5 % duplicates everywhere.
//
// After them, the same readers on the tests' simulated links (a clock of their own, the same on
// every machine) for what they show; no goal is judged on those.
#include "kit/net/punchpacket.h"
#include "punchpaths.h"
#include "support/punchtransfer.h"
#include "support/servedfile.h"
#include "verdict.h"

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

// One path of real sockets: both readers take turns on it, `runs` times.
struct RealPath {
    const char *name;
    kestrel::test::LinkImpairment impairment;
};
enum RealIndex { real50, real100, real100Jitter, realCount };
const RealPath realPaths[realCount] = {
    {"2 % lost, 50 ms each way", {50ms, 0.02, 0, 0, 0ms}},
    {"4 % lost, 100 ms each way", {100ms, 0.04, 0, 0, 0ms}},
    {"4 % lost, 100 ms each way, 8 ms jitter that reorders", {100ms, 0.04, 0, 0, 8ms, true}},
};
constexpr int runs = 5;
constexpr qint64 realBytes = 2 * 1024 * 1024;
constexpr auto realLimit = 240s;

struct RealFigures {
    std::vector<kestrel::bench::Reading> own, phone;
    std::vector<double> ratio; // the phone's goodput over the own client's, per run
};

// Packets per round trip that one gap repaired a round trip lets through, in bytes per second.
double oneGapARoundTrip(const kestrel::test::LinkImpairment &impairment)
{
    const double roundTrip = 2 * std::chrono::duration<double>(impairment.delay).count();
    return (1 / impairment.loss) * kestrel::PunchPacket::maxPayload / roundTrip;
}

// In stream bytes a second.
double streamRate(const kestrel::bench::Reading &r) { return r.bytesPerSecond(r.streamBytes); }

// Runs every real path; false when namespaces cannot be built here.
bool runRealPaths(std::vector<RealFigures> &out)
{
    using namespace kestrel::bench;
    if (const auto why = NetLab::unavailable()) {
        std::printf("real sockets skipped: %s\n", qPrintable(*why));
        return false;
    }
    QByteArray content(realBytes, Qt::Uninitialized);
    QRandomGenerator(60).fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    std::printf("load before: %s\n", loadAverage().constData());
    for (size_t i = 0; i < realCount; ++i) {
        NetLab lab(realPaths[i].impairment);
        if (lab.error()) {
            std::printf("real sockets skipped: %s\n", qPrintable(*lab.error()));
            return false;
        }
        kestrel::test::ServedFile mac(lab, content);
        if (mac.error()) {
            std::printf("real sockets skipped: %s\n", qPrintable(*mac.error()));
            return false;
        }
        RealFigures &figures = out[i];
        for (int run = 0; run < runs; ++run) {
            const Reading own = kestrel::test::readFileWithOwnClient(lab, mac, realLimit);
            const Reading phone = kestrel::test::readFileWithPhone(lab, mac, realLimit);
            if (!own.complete || !phone.complete) {
                std::printf("%s, run %d: a transfer did not finish (own %d, phone %d)\n", realPaths[i].name, run,
                            own.complete, phone.complete);
                return false;
            }
            figures.own.push_back(own);
            figures.phone.push_back(phone);
            figures.ratio.push_back(phone.bytesPerSecond(phone.streamBytes) / own.bytesPerSecond(own.streamBytes));
            std::printf("%s, run %d: own client %.0f KB/s, %.2f %% duplicates; phone %.0f KB/s (%.2f of the own "
                        "client, %.2f of one gap a round trip), %.2f %% duplicates, %lld past its buffer\n",
                        realPaths[i].name, run, streamRate(own) / 1024, 100 * own.duplicateShare(),
                        streamRate(phone) / 1024, figures.ratio.back(),
                        streamRate(phone) / oneGapARoundTrip(realPaths[i].impairment), 100 * phone.duplicateShare(),
                        (long long)phone.beyondBuffer);
            std::fflush(stdout);
        }
    }
    std::printf("load after: %s\n", loadAverage().constData());
    return true;
}

void judgeRealPaths(const std::vector<RealFigures> &figures)
{
    using namespace kestrel::bench;
    const auto rate = [](const Reading &r) { return streamRate(r) / 1024; };
    const auto duplicates = [](const Reading &r) { return 100 * r.duplicateShare(); };
    for (size_t i = 0; i < realCount; ++i) {
        const RealFigures &f = figures[i];
        std::printf("real sockets through the server, %s, medians of %d: own client %.0f KB/s, %.2f %% duplicates; "
                    "phone %.0f KB/s, %.2f of the own client, %.2f %% duplicates; one gap a round trip allows %.0f "
                    "KB/s\n",
                    realPaths[i].name, runs, medianOver(f.own, rate), medianOver(f.own, duplicates),
                    medianOver(f.phone, rate), medianOf(f.ratio), medianOver(f.phone, duplicates),
                    oneGapARoundTrip(realPaths[i].impairment) / 1024);
    }
    for (size_t i = 0; i < realCount; ++i) {
        std::vector<double> each;
        for (const Reading &r : figures[i].own)
            each.push_back(duplicates(r));
        verdictEveryRun(std::string("own client's packets sent twice, ") + realPaths[i].name, each, Bound::below, 5,
                        " %");
    }
    verdict(std::string("phone's goodput of the own client's in stream bytes, ") + realPaths[real50].name,
            medianOf(figures[real50].ratio), Bound::atLeast, 0.35, "", runs);
    for (RealIndex i : {real100, real100Jitter}) {
        const double bound = oneGapARoundTrip(realPaths[i].impairment);
        verdict(std::string("phone's goodput of one gap repaired a round trip in stream bytes, ") + realPaths[i].name,
                medianOver(figures[i].phone, [&](const Reading &r) { return streamRate(r) / bound; }),
                Bound::atLeast, 1, "", runs);
    }
    for (size_t i = 0; i < realCount; ++i) {
        verdict(std::string("phone's packets sent twice, ") + realPaths[i].name,
                medianOver(figures[i].phone, duplicates), Bound::below, 5, " %", runs);
    }
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::vector<RealFigures> real(realCount);
    if (runRealPaths(real))
        judgeRealPaths(real);
    if (qEnvironmentVariableIsSet("KESTREL_BENCH_REAL_ONLY"))
        return 0;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("simulated links (no goal is judged on them):\n");
    for (size_t i = 0; i < pathCount; ++i) {
        const Figures &f = figures[i];
        if (f.cumulativeSeconds <= 0)
            continue;
        std::printf("%-52s cumulative-ack %.2f MB/s, own %.2f MB/s (%.2f of it), duplicates %.2f %%\n", paths[i].name,
                    megabytes / f.cumulativeSeconds, megabytes / f.ownSeconds, f.ownSeconds / f.cumulativeSeconds,
                    100.0 * double(f.duplicates) / double(f.dataPackets));
    }
    return 0;
}
