// Goodput of a punched stream beside TCP on real sockets, through the running server: a Mac on the
// public segment of the tests' network namespaces serves a 5 MiB file on disk by `file` requests
// (tests/support/servedfile.h), and the reader sits behind a NAT whose public link delays each
// way by 50 ms, lossless and then with 1 % lost in each direction. Three readers take turns in
// each run: TCP carrying the same bytes as the anchor (timed from its connect, whose round trip
// stands for the request's), Kestrel over TCP through the same server, and this side's own
// punched client through it; a spell of load elsewhere falls on all of them, and every figure is
// the median over the runs of what one run gives, ratios included. Goals: the own client's
// goodput at least TCP's lossless and 85 % of it with 1 % lost, under 5 % of its data packets
// duplicates, and its CPU time per MB at most twice Kestrel
// over TCP's (the same server's work over the other transport). CPU is the process's user and
// system time less the link emulator thread's user time: the kernel delivers each packet the
// emulator writes to a TUN device in the emulator's thread (for TCP the receiver's whole stack,
// its acks and the sends they release; for UDP the receive path up to the socket), so that
// system time stays in both figures, and only the emulation itself is neither's.
//
// Then a narrow path, a home uplink: 20 ms each way behind a 400 KB/s bottleneck with a
// 200-packet drop-tail queue, lossless, a 2 MiB file. The own client's goodput in stream bytes
// against the bottleneck, the packets the Mac sent towards the reader against those the stream
// needed, the longest spell with nothing sent while the file was under way, and a reading whose
// path goes away for 10 s once under way, against 10 s and half as long again as the run's
// reading without it. The phone is read there too, for what it shows.
//
// Then the paths where a stream once died or crawled, each a bottleneck with a drop-tail queue:
// long round trips, queues that hold less than a round trip (a quarter of one, ten packets),
// and one of them with 1 % lost. On each, TCP carrying the same bytes as the anchor and the own
// client reading a file through the server take turns; goals: every reading completes with the
// file's bytes, the own client at least 0.8 of TCP's goodput, and the packets the Mac sent
// towards the reader at most 1.15 times those the stream needed (plus twice the link's loss).
// The bench exits non-zero when a goal is missed. Needs root.
#include "punchpaths.h"
#include "support/servedfile.h"
#include "verdict.h"

#include "kit/net/punchpacket.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTimer>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace kestrel;
using namespace kestrel::bench;
using namespace std::chrono_literals;
using test::ServedFile;

constexpr qint64 fileBytes = 5 * 1024 * 1024;
constexpr qint64 MiB = 1024 * 1024;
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

// The narrow path: a home uplink, and how long its outage lasts.
constexpr qint64 narrowRate = 400'000;
const Path narrow{"narrow: 20 ms each way, 400 KB/s, a 200-packet drop-tail queue",
                  {20ms, 0, 0, 0, 0ms, false, narrowRate, 200}};
constexpr qint64 narrowBytes = 2 * 1024 * 1024;
constexpr auto outage = 10s;
constexpr auto outageAfter = 1500ms; // from the reading's start: the file is under way

struct NarrowFigures {
    std::vector<double> ofBottleneck, sentOfNeeded, longestQuietMs, outageOfAllowed, phoneOfBottleneck;
};

// A reading with what the Mac sent towards the reader meanwhile.
std::pair<Reading, NetLab::Sent> watched(NetLab &lab, const std::function<Reading()> &read)
{
    lab.watchTowardsA();
    const Reading reading = read();
    return {reading, lab.sentTowardsA()};
}

bool runNarrow(NarrowFigures &f)
{
    NetLab lab(narrow.impairment);
    if (lab.error()) {
        std::printf("skipped: %s\n", qPrintable(*lab.error()));
        return false;
    }
    QByteArray content(narrowBytes, Qt::Uninitialized);
    QRandomGenerator(61).fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    ServedFile mac(lab, content);
    if (mac.error()) {
        std::printf("skipped: %s\n", qPrintable(*mac.error()));
        return false;
    }
    for (int run = 0; run < runs; ++run) {
        const auto [own, sent] = watched(lab, [&] { return readFileWithOwnClient(lab, mac, transferLimit); });
        const auto [phone, phoneSent] = watched(lab, [&] { return readFileWithPhone(lab, mac, transferLimit); });
        QTimer::singleShot(outageAfter, [&] { lab.setOutage(true); });
        QTimer::singleShot(outageAfter + outage, [&] { lab.setOutage(false); });
        const Reading cut = readFileWithOwnClient(lab, mac, transferLimit);
        lab.setOutage(false);
        if (!own.complete || !phone.complete || !cut.complete) {
            std::printf("%s, run %d: a transfer did not finish (own %d, phone %d, own with the outage %d)\n",
                        narrow.name, run, own.complete, phone.complete, cut.complete);
            return false;
        }
        const double needed = std::ceil(double(own.streamBytes) / PunchPacket::maxPayload);
        f.ofBottleneck.push_back(own.bytesPerSecond(own.streamBytes) / narrowRate);
        f.phoneOfBottleneck.push_back(phone.bytesPerSecond(phone.streamBytes) / narrowRate);
        f.sentOfNeeded.push_back(double(sent.packets) / needed);
        f.longestQuietMs.push_back(double(sent.longestQuiet.count()));
        const double allowed = std::chrono::duration<double>(outage).count() + 1.5 * own.seconds;
        f.outageOfAllowed.push_back(cut.seconds / allowed);
        std::printf("%s, run %d: own client %.2f s, %.2f of the bottleneck, %llu packets sent for %.0f needed (%.2f), "
                    "longest quiet %lld ms; phone %.2f s, %.2f of the bottleneck, %llu sent; with a %llds outage "
                    "%.2f s (%.2f of 10 s + 1.5 x %.2f s)\n",
                    narrow.name, run, own.seconds, f.ofBottleneck.back(), (unsigned long long)sent.packets, needed,
                    f.sentOfNeeded.back(), (long long)sent.longestQuiet.count(), phone.seconds,
                    f.phoneOfBottleneck.back(), (unsigned long long)phoneSent.packets,
                    (long long)std::chrono::seconds(outage).count(), cut.seconds, f.outageOfAllowed.back(), own.seconds);
        std::fflush(stdout);
    }
    return true;
}

// The paths of the goals table: a bottleneck before the delay, its queue in packets.
struct QueuedPath {
    const char *name;
    test::LinkImpairment impairment;
    qint64 fileBytes; // a few seconds at the bottleneck
};
test::LinkImpairment queued(std::chrono::milliseconds delay, qint64 rate, int queue, double loss = 0)
{
    return {delay, loss, 0, 0, 0ms, false, rate, queue};
}
const QueuedPath queuedPaths[] = {
    {"150 KB/s, 200 ms each way, a 200-packet queue", queued(200ms, 150'000, 200), MiB / 2},
    {"1 MB/s, 200 ms each way, a 200-packet queue", queued(200ms, 1'000'000, 200), 2 * MiB},
    {"400 KB/s, 20 ms each way, a 10-packet queue", queued(20ms, 400'000, 10), MiB},
    {"1 MB/s, 60 ms each way, a 200-packet queue", queued(60ms, 1'000'000, 200), 2 * MiB},
    {"400 KB/s, 200 ms each way, a 200-packet queue", queued(200ms, 400'000, 200), MiB},
    // 1 MB/s over 120 ms is 104 packets of 1149 bytes: a quarter of a round trip is 26.
    {"1 MB/s, 60 ms each way, a 26-packet queue (a quarter of the round trip)", queued(60ms, 1'000'000, 26), 2 * MiB},
    {"400 KB/s, 20 ms each way, a 10-packet queue, 1 % lost", queued(20ms, 400'000, 10, 0.01), MiB},
};

struct QueuedFigures {
    std::vector<double> ofTcp, sentOfNeeded, ownOfBottleneck, tcpOfBottleneck;
    int complete = 0;
};

// Every run on one path; false when the lab could not be built. A reading that did not finish
// is counted, and the runs go on.
bool runQueued(const QueuedPath &path, QueuedFigures &f)
{
    NetLab lab(path.impairment);
    if (lab.error()) {
        std::printf("skipped: %s\n", qPrintable(*lab.error()));
        return false;
    }
    QByteArray content(path.fileBytes, Qt::Uninitialized);
    QRandomGenerator(62).fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    ServedFile mac(lab, content);
    if (mac.error()) {
        std::printf("skipped: %s\n", qPrintable(*mac.error()));
        return false;
    }
    // What the stream carries for the file: TCP carries as much.
    const qint64 streamBytes = (path.fileBytes + 2) / 3 * 4;
    QByteArray same;
    for (int run = 0; run < runs; ++run) {
        const auto [own, sent] = watched(lab, [&] { return readFileWithOwnClient(lab, mac, transferLimit); });
        if (same.isEmpty())
            same = benchPayload(own.complete ? own.streamBytes : streamBytes);
        const Reading tcp = readWithTcp(lab, same, transferLimit);
        const double bottleneck = double(path.impairment.rate);
        if (!own.complete || !tcp.complete) {
            std::printf("%s, run %d: a transfer did not finish (own %d, TCP %d)\n", path.name, run, own.complete,
                        tcp.complete);
            std::fflush(stdout);
            continue;
        }
        ++f.complete;
        const double needed = std::ceil(double(own.streamBytes) / PunchPacket::maxPayload);
        f.ofTcp.push_back(tcp.seconds / own.seconds);
        f.sentOfNeeded.push_back(double(sent.packets) / needed);
        f.ownOfBottleneck.push_back(own.bytesPerSecond(own.streamBytes) / bottleneck);
        f.tcpOfBottleneck.push_back(tcp.bytesPerSecond(same.size()) / bottleneck);
        std::printf("%s, run %d: own client %.2f s, %.2f of the bottleneck, %llu packets sent for %.0f needed (%.2f); "
                    "TCP %.2f s, %.2f of the bottleneck; own %.2f of TCP\n",
                    path.name, run, own.seconds, f.ownOfBottleneck.back(), (unsigned long long)sent.packets, needed,
                    f.sentOfNeeded.back(), tcp.seconds, f.tcpOfBottleneck.back(), f.ofTcp.back());
        std::fflush(stdout);
    }
    return true;
}

bool judgeQueued(const QueuedPath &path, const QueuedFigures &f)
{
    std::printf("%s, medians of %d: own client %.2f of the bottleneck, TCP %.2f\n", path.name, int(f.ofTcp.size()),
                medianOf(f.ownOfBottleneck), medianOf(f.tcpOfBottleneck));
    bool met = verdict(std::string("own client's readings that completed, ") + path.name, f.complete, Bound::atLeast,
                       runs, std::string(" of ") + std::to_string(runs));
    met = verdict(std::string("own client's goodput of TCP's, ") + path.name, medianOf(f.ofTcp), Bound::atLeast, 0.8,
                  "", runs) &&
        met;
    met = verdict(std::string("own client's packets sent of those needed, ") + path.name, medianOf(f.sentOfNeeded),
                  Bound::atMost, 1.15 + 2 * path.impairment.loss, "", runs) &&
        met;
    return met;
}

bool judgeNarrow(const NarrowFigures &f)
{
    std::printf("%s, a 2 MiB file through the server, medians of %d: own client %.2f of the bottleneck, %.2f x the "
                "packets needed, longest quiet %.0f ms; phone %.2f of the bottleneck; with the outage %.2f of what "
                "is allowed\n",
                narrow.name, runs, medianOf(f.ofBottleneck), medianOf(f.sentOfNeeded), medianOf(f.longestQuietMs),
                medianOf(f.phoneOfBottleneck), medianOf(f.outageOfAllowed));
    bool met = verdict("own client's goodput of the bottleneck in stream bytes, narrow path",
                       medianOf(f.ofBottleneck), Bound::atLeast, 0.85, "", runs);
    met = verdict("own client's packets sent of those needed, narrow path", medianOf(f.sentOfNeeded), Bound::atMost,
                  1.10, "", runs) &&
        met;
    met = verdictEveryRun("longest spell with nothing sent while the file was under way, narrow path",
                          f.longestQuietMs, Bound::below, 1000, " ms") &&
        met;
    met = verdict("own client's time with a 10 s outage of 10 s + 1.5 x its time without, narrow path",
                  medianOf(f.outageOfAllowed), Bound::atMost, 1, "", runs) &&
        met;
    return met;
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
    // Each part alone, when one is being looked at: "narrow" (the narrow path), "queued" (the
    // goals table's paths), or both; all of them when unset.
    const QByteArray only = qgetenv("KESTREL_BENCH_ONLY");
    const bool narrowOnly = qEnvironmentVariableIsSet("KESTREL_BENCH_NARROW_ONLY") || only == "narrow";
    const auto part = [&](const char *name) { return only.isEmpty() || only.split(',').contains(name); };
    const bool wide = part("wide") && !narrowOnly;
    for (size_t i = 0; i < std::size(paths) && wide; ++i) {
        if (!runPath(paths[i], content, figures[i]))
            return 1;
    }
    NarrowFigures narrowFigures;
    if ((part("narrow") || narrowOnly) && !runNarrow(narrowFigures))
        return 1;
    // Of the goals table, only the paths whose names hold this, when set.
    const QString pathsWith = qEnvironmentVariable("KESTREL_BENCH_PATHS");
    const auto queuedPart = [&](size_t i) {
        return part("queued") && !narrowOnly && QString::fromUtf8(queuedPaths[i].name).contains(pathsWith);
    };
    std::vector<QueuedFigures> queuedFigures(std::size(queuedPaths));
    for (size_t i = 0; i < std::size(queuedPaths); ++i) {
        if (queuedPart(i) && !runQueued(queuedPaths[i], queuedFigures[i]))
            return 1;
    }
    std::printf("load after: %s\n", loadAverage().constData());
    bool met = true;
    if (part("narrow") || narrowOnly)
        met = judgeNarrow(narrowFigures) && met;
    for (size_t i = 0; i < std::size(queuedPaths); ++i) {
        if (queuedPart(i))
            met = judgeQueued(queuedPaths[i], queuedFigures[i]) && met;
    }
    if (!wide)
        return met ? 0 : 1;
    for (size_t i = 0; i < std::size(paths); ++i) {
        const Figures &f = figures[i];
        std::printf("%s, a 5 MiB file through the server, medians of %d: TCP %.0f KB/s, Kestrel over TCP %.0f KB/s, "
                    "own client %.0f KB/s (%.2f of Kestrel over TCP), %.2f %% duplicates, CPU %.2f x Kestrel over "
                    "TCP's\n",
                    paths[i].name, runs, medianOf(f.tcpRate), medianOf(f.kestrelTcpRate), medianOf(f.ownRate),
                    medianOf(f.ownOfKestrelTcp), medianOf(f.duplicates), medianOf(f.cpuRatio));
    }
    // Lossless the stream keeps ahead of TCP; 1 % lost, near it.
    const double ofTcp[] = {1.0, 0.85};
    for (size_t i = 0; i < std::size(paths); ++i) {
        met = verdict(std::string("own client's goodput of TCP's, ") + paths[i].name, medianOf(figures[i].ownRatio),
                      Bound::atLeast, ofTcp[i], "", runs) &&
            met;
        met = verdict(std::string("own client's duplicates, ") + paths[i].name, medianOf(figures[i].duplicates),
                      Bound::below, 5, " %", runs) &&
            met;
    }
    met = verdict("own client's CPU per MB of Kestrel over TCP's, 1 % lost, 50 ms", medianOf(figures[1].cpuRatio),
                  Bound::atMost, 2, "", runs) &&
        met;
    return met ? 0 : 1;
}
