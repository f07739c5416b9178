// Goodput of a punched stream beside TCP on real sockets across one emulated link of network
// namespaces: the sender on the public segment, the reader behind a NAT whose public link has
// 50 ms delay each way and 1 % loss in each direction. Three readers take turns in each run (TCP,
// this side's own client, and a phone that keeps to the stream's description), so a spell of
// load elsewhere falls on all of them; every figure is the median over the runs of what one run
// gives, ratios included. Goals: the own client's goodput at least 80 % of TCP's, its CPU time per
// MB at most twice TCP's, and under 5 % of the data packets either punched reader gets sent
// twice needlessly (they had arrived). CPU is the process's user and system time less the link
// emulator thread's user time: the kernel delivers each packet the emulator writes to a TUN
// device in the emulator's thread (for TCP the receiver's whole stack, its acks and the sends
// they release; for UDP the receive path up to the socket), so that system time stays in both
// figures, and only the emulation itself is neither's. Needs root (namespaces).
#include "punchpaths.h"
#include "verdict.h"

#include <QCoreApplication>

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace kestrel;
using namespace kestrel::bench;
using namespace std::chrono_literals;

constexpr qint64 transferBytes = 8 * 1024 * 1024;
constexpr auto transferLimit = 300s;
constexpr int runs = 5;

std::chrono::nanoseconds processCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A reading with the CPU seconds per MB it took.
struct Measured {
    Reading reading;
    double cpuSecondsPerMB = 0;
};

Measured measured(NetLab &lab, const std::function<Reading()> &read)
{
    const auto before = processCpu() - lab.emulatorUserCpu();
    Measured out{read()};
    const double cpu = std::chrono::duration<double>(processCpu() - lab.emulatorUserCpu() - before).count();
    out.cpuSecondsPerMB = cpu / (double(transferBytes) / (1024 * 1024));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false");
    QCoreApplication app(argc, argv);
    if (const auto why = NetLab::unavailable()) {
        std::printf("skipped: %s\n", qPrintable(*why));
        return 0;
    }
    NetLab lab(test::LinkImpairment{50ms, 0.01, 0, 0});
    if (lab.error()) {
        std::printf("skipped: %s\n", qPrintable(*lab.error()));
        return 0;
    }
    std::printf("load before: %s\n", loadAverage().constData());
    const QByteArray bytes = benchPayload(transferBytes);
    std::vector<Reading> tcp, own, phone;
    std::vector<double> ownRatio, phoneRatio, cpuRatio;
    for (int run = 0; run < runs; ++run) {
        const Measured t = measured(lab, [&] { return readWithTcp(lab, bytes, transferLimit); });
        const Measured o = measured(lab, [&] { return readWithOwnClient(lab, bytes, transferLimit); });
        const Reading p = readWithCumulativeAckPhone(lab, bytes, transferLimit);
        if (!t.reading.complete || !o.reading.complete || !p.complete) {
            std::printf("run %d: a transfer did not finish (TCP %d, own %d, phone %d)\n", run, t.reading.complete,
                        o.reading.complete, p.complete);
            return 1;
        }
        tcp.push_back(t.reading);
        own.push_back(o.reading);
        phone.push_back(p);
        ownRatio.push_back(t.reading.seconds / o.reading.seconds);
        phoneRatio.push_back(t.reading.seconds / p.seconds);
        cpuRatio.push_back(o.cpuSecondsPerMB / t.cpuSecondsPerMB);
        std::printf("run %d: TCP %.0f KB/s; own client %.0f KB/s (%.2f of TCP), %.2f %% duplicates, CPU %.2f x TCP's; "
                    "phone %.0f KB/s (%.2f of TCP), %.2f %% duplicates\n",
                    run, t.reading.bytesPerSecond(transferBytes) / 1024, o.reading.bytesPerSecond(transferBytes) / 1024,
                    ownRatio.back(), 100 * o.reading.duplicateShare(), cpuRatio.back(),
                    p.bytesPerSecond(transferBytes) / 1024, phoneRatio.back(), 100 * p.duplicateShare());
        std::fflush(stdout);
    }
    std::printf("load after: %s\n", loadAverage().constData());
    const auto rate = [](const Reading &r) { return r.bytesPerSecond(transferBytes) / 1024; };
    const auto duplicates = [](const Reading &r) { return 100 * r.duplicateShare(); };
    std::printf("1 %% lost, 50 ms each way, real sockets, medians of %d: TCP %.0f KB/s, own client %.0f KB/s, phone "
                "%.0f KB/s\n",
                runs, medianOver(tcp, rate), medianOver(own, rate), medianOver(phone, rate));
    verdict("own client's goodput of TCP's, 1 % lost, 50 ms", medianOf(ownRatio), Bound::atLeast, 0.8, "", runs);
    verdict("own client's CPU per MB of TCP's", medianOf(cpuRatio), Bound::atMost, 2, "", runs);
    verdict("own client's packets sent twice, 1 % lost, 50 ms", medianOver(own, duplicates), Bound::below, 5, " %", runs);
    std::printf("phone's goodput of TCP's (no goal): %.2f\n", medianOf(phoneRatio));
    verdict("phone's packets sent twice, 1 % lost, 50 ms", medianOver(phone, duplicates), Bound::below, 5, " %", runs);
    return 0;
}
