// Goodput of a punched stream beside TCP on real sockets, through the running server: a Mac on the
// public segment of the tests' network namespaces serves a 5 MiB file on disk by `file` requests
// (tests/support/servedfile.h), and the reader sits behind a NAT whose public link delays each
// way by 50 ms, lossless and then with 1 % lost in each direction. Three readers take turns in
// each run: TCP carrying the same bytes as the anchor (timed from its connect, whose round trip
// stands for the request's), Kestrel over TCP through the same server, and this side's own
// punched client through it; a spell of load elsewhere falls on all of them, and every figure is
// the median over the runs of what one run gives, ratios included. Goals: the own client's
// goodput at least 80 % of TCP's on both paths, and its CPU time per MB at most twice Kestrel
// over TCP's (the same server's work over the other transport). CPU is the process's user and
// system time less the link emulator thread's user time: the kernel delivers each packet the
// emulator writes to a TUN device in the emulator's thread (for TCP the receiver's whole stack,
// its acks and the sends they release; for UDP the receive path up to the socket), so that
// system time stays in both figures, and only the emulation itself is neither's. Needs root.
#include "punchpaths.h"
#include "support/servedfile.h"
#include "verdict.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <sys/resource.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace kestrel;
using namespace kestrel::bench;
using namespace std::chrono_literals;
using test::ServedFile;

constexpr qint64 fileBytes = 5 * 1024 * 1024;
constexpr auto transferLimit = 300s;
constexpr int runs = 5;

struct Path {
    const char *name;
    test::LinkImpairment impairment;
};
const Path paths[] = {
    {"lossless, 50 ms each way", {50ms, 0, 0, 0}},
    {"1 % lost, 50 ms each way", {50ms, 0.01, 0, 0}},
};

std::chrono::nanoseconds processCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A reading with the CPU seconds per MB of the file it took.
struct Measured {
    Reading reading;
    double cpuSecondsPerMB = 0;
};

Measured measured(NetLab &lab, const std::function<Reading()> &read)
{
    const auto before = processCpu() - lab.emulatorUserCpu();
    Measured out{read()};
    const double cpu = std::chrono::duration<double>(processCpu() - lab.emulatorUserCpu() - before).count();
    out.cpuSecondsPerMB = cpu / (double(fileBytes) / (1024 * 1024));
    return out;
}

struct Figures {
    std::vector<double> tcpRate, kestrelTcpRate, ownRate, ownRatio, ownOfKestrelTcp, cpuRatio, duplicates;
};

// Every run on one path; false when a transfer did not finish or the lab could not be built.
bool runPath(const Path &path, const QByteArray &content, Figures &f)
{
    NetLab lab(path.impairment);
    if (lab.error()) {
        std::printf("skipped: %s\n", qPrintable(*lab.error()));
        return false;
    }
    ServedFile mac(lab, content);
    if (mac.error()) {
        std::printf("skipped: %s\n", qPrintable(*mac.error()));
        return false;
    }
    // A first reading tells what the stream carries for the file: TCP carries as much.
    const Reading first = readFileWithOwnClient(lab, mac, transferLimit);
    if (!first.complete) {
        std::printf("%s: the first reading did not finish\n", path.name);
        return false;
    }
    const QByteArray same = benchPayload(first.streamBytes);
    for (int run = 0; run < runs; ++run) {
        const Measured t = measured(lab, [&] { return readWithTcp(lab, same, transferLimit); });
        const Measured k = measured(lab, [&] { return readFileOverTcp(lab, mac, transferLimit); });
        const Measured o = measured(lab, [&] { return readFileWithOwnClient(lab, mac, transferLimit); });
        if (!t.reading.complete || !k.reading.complete || !o.reading.complete) {
            std::printf("%s, run %d: a transfer did not finish (TCP %d, Kestrel over TCP %d, own %d)\n", path.name, run,
                        t.reading.complete, k.reading.complete, o.reading.complete);
            return false;
        }
        const auto rate = [](const Reading &r) { return r.bytesPerSecond(fileBytes) / 1024; };
        f.tcpRate.push_back(rate(t.reading));
        f.kestrelTcpRate.push_back(rate(k.reading));
        f.ownRate.push_back(rate(o.reading));
        f.ownRatio.push_back(t.reading.seconds / o.reading.seconds);
        f.ownOfKestrelTcp.push_back(k.reading.seconds / o.reading.seconds);
        f.cpuRatio.push_back(o.cpuSecondsPerMB / k.cpuSecondsPerMB);
        f.duplicates.push_back(100 * o.reading.duplicateShare());
        std::printf("%s, run %d: TCP %.0f KB/s; Kestrel over TCP %.0f KB/s; own client %.0f KB/s (%.2f of TCP, %.2f of "
                    "Kestrel over TCP), %.2f %% duplicates, CPU %.2f x Kestrel over TCP's\n",
                    path.name, run, f.tcpRate.back(), f.kestrelTcpRate.back(), f.ownRate.back(), f.ownRatio.back(),
                    f.ownOfKestrelTcp.back(), f.duplicates.back(), f.cpuRatio.back());
        std::fflush(stdout);
    }
    return true;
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
    QByteArray content(fileBytes, Qt::Uninitialized);
    QRandomGenerator(60).fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    std::printf("load before: %s\n", loadAverage().constData());
    std::vector<Figures> figures(std::size(paths));
    for (size_t i = 0; i < std::size(paths); ++i) {
        if (!runPath(paths[i], content, figures[i]))
            return 1;
    }
    std::printf("load after: %s\n", loadAverage().constData());
    for (size_t i = 0; i < std::size(paths); ++i) {
        const Figures &f = figures[i];
        std::printf("%s, a 5 MiB file through the server, medians of %d: TCP %.0f KB/s, Kestrel over TCP %.0f KB/s, "
                    "own client %.0f KB/s (%.2f of Kestrel over TCP), %.2f %% duplicates, CPU %.2f x Kestrel over "
                    "TCP's\n",
                    paths[i].name, runs, medianOf(f.tcpRate), medianOf(f.kestrelTcpRate), medianOf(f.ownRate),
                    medianOf(f.ownOfKestrelTcp), medianOf(f.duplicates), medianOf(f.cpuRatio));
    }
    for (size_t i = 0; i < std::size(paths); ++i)
        verdict(std::string("own client's goodput of TCP's, ") + paths[i].name, medianOf(figures[i].ownRatio),
                Bound::atLeast, 0.8, "", runs);
    verdict("own client's CPU per MB of Kestrel over TCP's, 1 % lost, 50 ms", medianOf(figures[1].cpuRatio),
            Bound::atMost, 2, "", runs);
    return 0;
}
