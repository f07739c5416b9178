// Goodput of this side's punched sender towards a reader on the same machine that reads at a
// phone's pace, beside TCP to a reader at the same pace, in the same run. The reader is the
// cumulative-ack peer (acknowledgements that name no packet, a 127-packet reorder buffer) on a
// socket with the system's usual 208 KB receive buffer, in a thread of its own that wakes once a
// millisecond and handles at most `perWake` datagrams each time; the TCP reader takes as many
// bytes per wake. A sender that outruns it overflows its socket buffer, and each overflow it
// does not repair at once costs a timeout. Each transport carries 10 MB `runs` times; the
// figures are medians. Goals: the punched stream within 3x of TCP's time, duplicates under 5 %.
#include "anchors.h"
#include "kit/net/punchpacket.h"
#include "kit/net/tcptransport.h"
#include "kit/net/udpsocket.h"
#include "kit/punch/punchtransport.h"
#include "support/cumulativeackpeer.h"
#include "support/manualtimers.h"
#include "support/punchserverend.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace kestrel;
using namespace std::chrono_literals;

constexpr qint64 transferBytes = 10 * 1024 * 1024;
constexpr auto transferLimit = 120s;
// Both readers share this pace: the UDP one takes up to 8 datagrams a wake and the TCP one up to 8
// payloads' worth of bytes. With a sleep of at least 1 ms between wakes, that caps the punched
// reader at 8,000 datagrams a second.
constexpr int perWake = 8;
constexpr auto wakeEvery = 1ms;
constexpr int readerBuffer = 106496; // the system doubles what is asked: 208 KB
constexpr int runs = 3;
// Both ends of the punched stream are built with this same key and session.
const QByteArray key(32, 'k');
constexpr quint64 session = 0x5eed;

// TCP runs fill in only the seconds and leave the counts at zero.
struct Run {
    double seconds = 0;
    qint64 dataPackets = 0;
    qint64 duplicates = 0;
    qint64 overflows = 0;
};
// Only transfers that finished are appended, so the medians in main leave out failed ones.
std::vector<Run> tcpRuns, punchedRuns;

// The floor of one packet makes a run without data packets give 0 instead of dividing by zero; 45
// duplicates among 9,000 packets give 0.5.
double duplicatePercent(const Run &run)
{
    return 100.0 * double(run.duplicates) / double(std::max<qint64>(1, run.dataPackets));
}

QByteArray payload()
{
    QByteArray bytes(transferBytes, Qt::Uninitialized);
    // The first term repeats every 256 bytes; the second adds one every 2048 bytes, so
    // neighbouring 2 KB blocks differ: byte 0 is 0 and byte 2048 is 1.
    for (qint64 i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 131 + (i >> 11));
    return bytes;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
}

// Spins this thread's event loop until done() holds or the limit passes; the seconds it took,
// or nothing past the limit.
std::optional<double> runUntil(const std::function<void()> &begin, const std::function<bool()> &done)
{
    // The clock starts before begin(), so the time spent handing over the bytes counts too.
    const auto began = std::chrono::steady_clock::now();
    begin();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || std::chrono::steady_clock::now() - began > transferLimit)
            loop.quit();
    });
    // The sender works on this thread, so waiting has to keep its event loop turning. Polling each
    // millisecond also limits how finely the end of a transfer is seen.
    poll.start(1);
    loop.exec();
    // Asked again after the loop, so a transfer that completes just as the limit passes still
    // counts.
    if (!done())
        return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Datagrams the socket dropped because its buffer was full.
qint64 socketDrops(int fd)
{
    // The kernel counts drops over the socket's whole life, so one reading before it is closed
    // covers the run. A failed query gives -1, which stays distinct from no drops.
    quint32 info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) != 0)
        return -1;
    return info[SK_MEMINFO_DROPS];
}

void BM_TcpToASlowReader(benchmark::State &state)
{
    const QByteArray bytes = payload();
    for (auto _ : state) {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return state.SkipWithError("no TCP listener");
        // A plain blocking socket can connect from this same thread, because the kernel completes
        // the handshake from the listen backlog before the server accepts.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback(server.serverPort());
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
            return state.SkipWithError("could not connect");
        if (!server.waitForNewConnection(10000))
            return state.SkipWithError("the listener saw no connection");
        // The accepted socket is created as a child of the server, so the sender is declared after
        // the server and destroyed before it.
        TCPTransport sender(server.nextPendingConnection());
        sender.start();
        std::atomic<qint64> arrived = 0;
        std::atomic<bool> stop = false;
        std::thread reader([&] {
            std::vector<char> buffer(perWake * PunchPacket::maxPayload);
            while (!stop && arrived < transferBytes) {
                // Without MSG_DONTWAIT an idle connection would hold the thread in recv, where it
                // could not see `stop`, and the join below would hang.
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0)
                    arrived += got;
                std::this_thread::sleep_for(wakeEvery);
            }
        });
        const auto took = runUntil([&] { sender.send(bytes); }, [&] { return arrived >= transferBytes; });
        // The thread must be stopped and joined before the descriptor closes and before any
        // return: destroying a joinable std::thread ends the process.
        stop = true;
        reader.join();
        ::close(fd);
        if (!took)
            return state.SkipWithError("the transfer did not finish");
        state.SetIterationTime(*took);
        tcpRuns.push_back({*took});
    }
}

void BM_PunchedToASlowReader(benchmark::State &state)
{
    const QByteArray bytes = payload();
    for (auto _ : state) {
        auto senderSocket = UDPSocket::open(QStringLiteral("127.0.0.1"), 0);
        if (!senderSocket)
            return state.SkipWithError("no UDP socket");
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &readerBuffer, sizeof readerBuffer);
        // Port 0 lets the kernel choose. The sender is not given the chosen port here, so it can
        // learn the reader's address only from the datagrams the peer sends.
        const sockaddr_in here = loopback(0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&here), sizeof here) != 0)
            return state.SkipWithError("no reader socket");
        const sockaddr_in senderAt = loopback((*senderSocket)->localPort());

        // The bytes are sent from this callback, not by runUntil, which is why its begin step is
        // empty below. The callback holds `bytes` by reference.
        auto sender = std::make_unique<test::PunchServerEnd>(*senderSocket, session, key,
                                                             [&](PunchTransport &end) { end.send(bytes); });

        std::atomic<qint64> arrived = 0;
        std::atomic<bool> stop = false;
        // Not atomic: the reader thread writes it before it ends, and this thread touches it only
        // after the join.
        Run run;
        std::thread reader([&] {
            test::ManualTimers timers;
            test::CumulativeAckPeer peer(
                session, key,
                [&](const QByteArray &datagram) {
                    (void)::sendto(fd, datagram.constData(), size_t(datagram.size()), 0,
                                   reinterpret_cast<const sockaddr *>(&senderAt), sizeof senderAt);
                },
                timers);
            peer.start();
            const auto began = std::chrono::steady_clock::now();
            char buffer[2048];
            while (!stop && arrived < transferBytes) {
                // An empty socket ends the wake early, and the unused share is not carried over to
                // the next one.
                for (int i = 0; i < perWake; ++i) {
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got <= 0)
                        break;
                    peer.receive(QByteArray(buffer, got));
                }
                // Progress is the stream the peer holds, not the datagram bytes read, and it is
                // published once per wake.
                arrived = peer.received().size();
                // The peer's timers move only here, by the gap between real time elapsed and their
                // own clock. Measuring from the start keeps fractions from being lost: at 1.9 ms
                // they stand at 1, and at 3.1 ms they advance by 2.
                timers.advance(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - began) -
                               timers.now());
                std::this_thread::sleep_for(wakeEvery);
            }
            // Copied out here because the peer lives only as long as this thread's function.
            run.dataPackets = peer.dataPackets();
            run.duplicates = peer.duplicates();
        });
        const auto took = runUntil([] {}, [&] { return arrived >= transferBytes; });
        stop = true;
        reader.join();
        run.overflows = socketDrops(fd);
        sender.reset();
        ::close(fd);
        if (!took)
            return state.SkipWithError("the transfer did not finish");
        run.seconds = *took;
        state.SetIterationTime(*took);
        state.counters["duplicates_%"] = duplicatePercent(run);
        state.counters["buffer_overflows"] = double(run.overflows);
        punchedRuns.push_back(run);
    }
}

// One fixed iteration means no calibration passes, so each repetition adds at most one entry to
// the run lists.
BENCHMARK(BM_TcpToASlowReader)->Iterations(1)->Repetitions(runs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PunchedToASlowReader)->Iterations(1)->Repetitions(runs)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false");
    QCoreApplication app(argc, argv);
    if (const int status = kestrel::bench::runPlain(argc, argv))
        return status;
    // With one side absent, because it was filtered out or no run finished, there is no ratio to
    // judge.
    if (tcpRuns.empty() || punchedRuns.empty())
        return 0;
    using kestrel::bench::medianOf;
    // The figure is a plain function pointer, so duplicatePercent and lambdas that capture nothing
    // both fit.
    const auto each = [](const std::vector<Run> &runs, double (*figure)(const Run &)) {
        std::vector<double> out;
        for (const Run &run : runs)
            out.push_back(figure(run));
        return out;
    };
    const auto seconds = [](const Run &run) { return run.seconds; };
    const auto overflows = [](const Run &run) { return double(run.overflows); };
    // The goal compares the two medians, not a median of per-run ratios: 2 s for TCP and 5 s
    // punched give 2.5x, within the bound of 3.
    const double tcp = medianOf(each(tcpRuns, seconds)), punched = medianOf(each(punchedRuns, seconds));
    const int n = int(punchedRuns.size());
    std::printf("10 MB to a reader at a phone's pace (medians of %d): TCP %.2f s, punched %.2f s, %.0f datagrams lost to "
                "its full buffer\n",
                n, tcp, punched, medianOf(each(punchedRuns, overflows)));
    // The results of both verdicts are left unused, so a missed goal does not change the exit
    // status.
    kestrel::bench::verdict("the punched stream's time to a slow reader beside TCP's", punched / tcp,
                            kestrel::bench::Bound::atMost, 3, "x", n);
    kestrel::bench::verdict("duplicates the punched stream sent", medianOf(each(punchedRuns, duplicatePercent)),
                            kestrel::bench::Bound::below, 5, " %", n);
    return 0;
}
