// Goodput of a punched stream beside TCP over one emulated link in network namespaces: the
// sender on the public segment, the receiver behind a NAT whose public link has 50 ms delay
// each way and 1 % loss in each direction. Both carry the same bytes through the same kind of
// transport (`WireTransport`) on this process's event loop, in the same run. Goals: the punched
// stream's goodput at least 80 % of TCP's, its CPU time per MB at most twice TCP's. CPU is the
// process's user and system time less the link emulator thread's user time. The kernel delivers
// each packet the emulator writes to a TUN device in the emulator's thread: for TCP that is the
// receiver's whole stack, its acks and the sends those acks release at the sender; for UDP the
// receive path up to the socket. That system time is the transports' and stays in both
// figures, with the emulator's own reads and writes in it; only its user time, the emulation
// itself, is neither's. One transfer swings by a tenth and more with the link's draws, so each
// road carries the bytes `runs` times, in turns, and the verdict rests on the medians. Needs
// root (namespaces).
#include "kit/net/punchpacket.h"
#include "kit/net/tcptransport.h"
#include "kit/net/udpsocket.h"
#include "kit/punch/punchtransport.h"
#include "support/netlab.h"
#include "support/punchserverend.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace kestrel;
using namespace kestrel::test;
using namespace std::chrono_literals;
using Node = NetLab::Node;

constexpr qint64 transferBytes = 8 * 1024 * 1024;
constexpr auto transferLimit = 300s;
constexpr int runs = 5;

std::unique_ptr<NetLab> lab;

struct Figures {
    double bytesPerSecond = 0;
    double cpuSecondsPerMB = 0;
};
std::vector<Figures> tcpFigures, punchedFigures;

Figures median(std::vector<Figures> all)
{
    Figures out;
    const auto middle = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::vector<double> rates, cpus;
    for (const Figures &f : all) {
        rates.push_back(f.bytesPerSecond);
        cpus.push_back(f.cpuSecondsPerMB);
    }
    out.bytesPerSecond = middle(rates);
    out.cpuSecondsPerMB = middle(cpus);
    return out;
}

std::chrono::nanoseconds processCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Measures one transfer: `begin` starts the sending, `received` reports the bytes arrived.
// Returns false when the bytes did not all arrive in time.
bool measure(benchmark::State &state, const std::function<void()> &begin, const std::function<qint64()> &received,
             std::vector<Figures> &all)
{
    const auto cpuBefore = processCpu() - lab->emulatorUserCpu();
    const auto linkBefore = lab->emulatorCpu();
    const auto wallBefore = std::chrono::steady_clock::now();
    begin();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (received() >= transferBytes || std::chrono::steady_clock::now() - wallBefore > transferLimit)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const double cpu = std::chrono::duration<double>(processCpu() - lab->emulatorUserCpu() - cpuBefore).count();
    const double link = std::chrono::duration<double>(lab->emulatorCpu() - linkBefore).count();
    if (received() < transferBytes) {
        state.SkipWithError("the transfer did not finish");
        return false;
    }
    state.SetIterationTime(wall);
    const double megabytes = double(transferBytes) / (1024 * 1024);
    Figures &figures = all.emplace_back();
    figures.bytesPerSecond = double(transferBytes) / wall;
    figures.cpuSecondsPerMB = cpu / megabytes;
    state.counters["MB/s"] = figures.bytesPerSecond / (1024 * 1024);
    state.counters["cpu_ms_per_MB"] = figures.cpuSecondsPerMB * 1000;
    // Beside it, all of the emulator thread's time: the stack's deliveries and the emulation.
    state.counters["link_thread_ms_per_MB"] = link / megabytes * 1000;
    return true;
}

QByteArray payload()
{
    QByteArray bytes(transferBytes, Qt::Uninitialized);
    for (qint64 i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 131 + (i >> 11));
    return bytes;
}

void BM_TcpGoodput(benchmark::State &state)
{
    const QByteArray bytes = payload();
    for (auto _ : state) {
        QTcpServer server;
        {
            NetLab::Entered in(*lab, Node::pub);
            if (!server.listen(QHostAddress(QString::fromLatin1(NetLab::publicAddress)), 0))
                return state.SkipWithError("no TCP listener on the public segment");
        }
        int fd = -1;
        {
            NetLab::Entered in(*lab, Node::hostA);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.serverPort());
        inet_pton(AF_INET, NetLab::publicAddress, &to.sin_addr);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
            return state.SkipWithError("could not connect across the link");
        auto *socket = new QTcpSocket;
        socket->setSocketDescriptor(fd);
        TCPTransport receiver(socket);
        qint64 arrived = 0;
        receiver.onBytes = [&](const QByteArray &chunk) { arrived += chunk.size(); };
        receiver.start();
        if (!server.waitForNewConnection(10000))
            return state.SkipWithError("the listener saw no connection");
        TCPTransport sender(server.nextPendingConnection());
        sender.start();
        measure(state, [&] { sender.send(bytes); }, [&] { return arrived; }, tcpFigures);
    }
}

void BM_PunchedGoodput(benchmark::State &state)
{
    const QByteArray bytes = payload();
    const QByteArray key(32, 'k');
    const quint64 session = 0x5eed;
    for (auto _ : state) {
        Result<std::shared_ptr<UDPSocket>> serverSocket = Error{QString()}, clientSocket = Error{QString()};
        {
            NetLab::Entered in(*lab, Node::pub);
            serverSocket = UDPSocket::open(QString::fromLatin1(NetLab::publicAddress), 0);
        }
        {
            NetLab::Entered in(*lab, Node::hostA);
            clientSocket = UDPSocket::open(0);
        }
        if (!serverSocket || !clientSocket)
            return state.SkipWithError("no UDP sockets on the link");
        const PeerEndpoint serverAt{QString::fromLatin1(NetLab::publicAddress), (*serverSocket)->localPort()};

        PunchTransport receiver(PunchTransport::Role::client, session, serverAt, key, *clientSocket, PunchClock::system());
        qint64 arrived = 0;
        receiver.onBytes = [&](const QByteArray &chunk) { arrived += chunk.size(); };
        (*clientSocket)->onDatagram = [&](const QByteArray &datagram, const PeerEndpoint &from) {
            if (auto packet = PunchPacket::decode(datagram, key))
                receiver.receive(*packet, from);
        };
        test::PunchServerEnd sender(*serverSocket, session, key);
        receiver.start();
        {
            QEventLoop loop;
            QTimer poll;
            const auto began = std::chrono::steady_clock::now();
            QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
                if (sender.transport() || std::chrono::steady_clock::now() - began > 10s)
                    loop.quit();
            });
            poll.start(5);
            loop.exec();
        }
        if (!sender.transport())
            return state.SkipWithError("the stream never opened across the link");
        int refused = 0;
        (*serverSocket)->onSendError = [&](int, const QString &) { ++refused; };
        measure(state, [&] { sender.transport()->send(bytes); }, [&] { return arrived; }, punchedFigures);
        state.counters["refused_sends"] = refused;
        state.counters["link_drops_total"] = double(lab->counts().dropped);
        (*serverSocket)->onDatagram = nullptr;
        (*clientSocket)->onDatagram = nullptr;
    }
}

// The two roads take turns, so a spell of load elsewhere on the machine falls on both.
void BM_Goodput(benchmark::State &state)
{
    if (state.range(1) == 0)
        BM_TcpGoodput(state);
    else
        BM_PunchedGoodput(state);
}

BENCHMARK(BM_Goodput)
    ->ArgNames({"run", "punched"})
    ->Apply([](benchmark::internal::Benchmark *b) {
        for (int run = 0; run < runs; ++run) {
            b->Args({run, 0});
            b->Args({run, 1});
        }
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (const auto why = NetLab::unavailable()) {
        std::printf("skipped: %s\n", qPrintable(*why));
        return 0;
    }
    lab = std::make_unique<NetLab>(LinkImpairment{50ms, 0.01, 0, 0});
    if (lab->error()) {
        std::printf("skipped: %s\n", qPrintable(*lab->error()));
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!tcpFigures.empty() && !punchedFigures.empty()) {
        const Figures tcp = median(tcpFigures), punched = median(punchedFigures);
        std::printf("punched/TCP goodput %.0f %% (goal >= 80 %%), CPU per MB %.2f x TCP's (goal <= 2); medians of %zu "
                    "and %zu runs\n",
                    100 * punched.bytesPerSecond / tcp.bytesPerSecond, punched.cpuSecondsPerMB / tcp.cpuSecondsPerMB,
                    tcpFigures.size(), punchedFigures.size());
    }
    lab.reset();
    return 0;
}
