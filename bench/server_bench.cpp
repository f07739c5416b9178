// The remote server under load over loopback TCP: authenticated request cycles (connect,
// challenge, auth, sealed "ready", one "status", "done") with 10 paired peers stored, and the
// heap one idle link costs. The server runs on the main thread, pinned to the first CPU it may
// use; the client and the stand-in for OpenCode run on threads pinned to the others, so the
// CPU time per cycle is the server's own. Goal: at least 1,000 cycles per second of the server's
// CPU (run it under `taskset -c 0,1` or wider; with one CPU everything shares it).
#include "anchors.h"
#include "benchhealth.h"
#include "benchlink.h"
#include "benchserver.h"
#include "kit/core/keychain.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/localkey.h"
#include "kit/wire/messages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <atomic>
#include <semaphore>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;

// Pins the calling thread to one of the CPUs the process may use: the first for the server,
// the others (or the first again, when there is only one) for everything else.
void pinTo(bool server)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    int first = -1;
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (first < 0)
            first = cpu;
        else
            CPU_SET(cpu, &others);
    }
    if (first < 0)
        return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    if (server || CPU_COUNT(&others) == 0)
        CPU_SET(first, &chosen);
    else
        chosen = others;
    pthread_setaffinity_np(pthread_self(), sizeof chosen, &chosen);
}

struct Peer {
    MemoryKeychain keychain;
    DeviceIdentity identity{keychain};
};

// One machine with ten paired peers, serving on a free loopback port.
struct Setup {
    bench::BenchMachine mac;
    QThread healthThread;
    bench::HealthServer *health = nullptr; // lives on healthThread
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<QByteArray> peerKeys;
    std::unique_ptr<RemoteServer> server;

    Setup()
    {
        for (int i = 0; i < 10; ++i) {
            peers.push_back(std::make_unique<Peer>());
            peerKeys.push_back(mac.pair(u"PEER-%1"_s.arg(i), u"Peer %1"_s.arg(i), peers.back()->identity));
        }
        health = new bench::HealthServer; // made here, then handed to its thread
        health->moveToThread(&healthThread);
        healthThread.start();
        QMetaObject::invokeMethod(health, [] { pinTo(false); }, Qt::BlockingQueuedConnection);
        const quint16 opencodePort = health->serverPort();
        auto env = std::make_shared<ServerEnvironment>();
        env->adapter = [opencodePort] { return std::optional(OpenCodeAdapter(opencodePort)); };
        server = bench::startBenchServer(mac, std::move(env));
    }

    ~Setup()
    {
        healthThread.quit();
        healthThread.wait();
        delete health;
    }
    static Setup &get()
    {
        static Setup setup;
        return setup;
    }
};

// Runs cycles on a client thread while the main thread serves; the benchmark's CPU time is the
// main thread's, so it counts the server alone.
void requestCycles(benchmark::State &state, bool loopback)
{
    Setup &setup = Setup::get();
    pinTo(true);
    const quint16 port = setup.server->serverPort();
    // The last stored peer: every candidate key is tried before it matches.
    const QByteArray key = loopback ? localKey() : setup.peerKeys.back();
    const QString name = loopback ? u"Workspace"_s : u"Peer 9"_s;
    qint64 failed = 0;
    QEventLoop loop;
    std::binary_semaphore go(0);
    std::atomic<bool> stop = false;
    std::atomic<bool> done = false;
    std::thread client([&] {
        pinTo(false);
        for (;;) {
            go.acquire();
            if (stop)
                return;
            done = bench::statusCycle(port, key, name).done();
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        }
    });
    for (auto _ : state) {
        go.release();
        loop.exec();
        if (!done)
            ++failed;
    }
    stop = true;
    go.release();
    client.join();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = double(failed);
}

void BM_RequestCycle_PairedPeer(benchmark::State &state) { requestCycles(state, false); }
void BM_RequestCycle_Loopback(benchmark::State &state) { requestCycles(state, true); }

// CPU time of the serving thread: items per second is cycles per second of the server's core.
BENCHMARK(BM_RequestCycle_PairedPeer)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_RequestCycle_Loopback)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// Opens `count` links from a child process (so only the server's side counts) and holds them
// open; authenticated ones (with the keys in turn, as a peer's links are bounded) stop after
// "ready", others after the challenge.
pid_t openIdleLinks(quint16 port, int count, const std::vector<QByteArray> *keys, int readyFd, int holdFd)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    std::vector<std::unique_ptr<bench::BenchLink>> links;
    for (int i = 0; i < count; ++i) {
        auto link = std::make_unique<bench::BenchLink>(port);
        if (!link->connected())
            ::_exit(1);
        if (keys) {
            link->authenticate((*keys)[size_t(i) % keys->size()], u"Idle %1"_s.arg(i));
            link->readLine(); // ready
        } else {
            link->readLine(); // the challenge
        }
        links.push_back(std::move(link));
    }
    char byte = 1;
    [[maybe_unused]] auto told = ::write(readyFd, &byte, 1);
    [[maybe_unused]] auto held = ::read(holdFd, &byte, 1);
    ::_exit(0);
}

void idleMemory(benchmark::State &state, bool authenticated)
{
    Setup &setup = Setup::get();
    const int count = int(state.range(0));
    for (auto _ : state) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            state.SkipWithError("pipe");
        const pid_t child = openIdleLinks(setup.server->serverPort(), count, authenticated ? &setup.peerKeys : nullptr,
                                          ready[1], hold[0]);
        // Serve until the child says every link is open, then a little longer for the last lines.
        {
            QSocketNotifier notifier(ready[0], QSocketNotifier::Read);
            QEventLoop loop;
            QObject::connect(&notifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            loop.exec();
        }
        QEventLoop settle;
        QTimer::singleShot(200, &settle, &QEventLoop::quit);
        settle.exec();
        const size_t after = mallinfo2().uordblks;
        state.counters["bytes_per_link"] = double(after - before) / count;
        state.counters["links"] = authenticated ? double(setup.mac.clients.clients().size()) : double(setup.server->waitingCount());
        char byte = 1;
        [[maybe_unused]] auto released = ::write(hold[1], &byte, 1);
        ::waitpid(child, nullptr, 0);
        for (int fd : {ready[0], ready[1], hold[0], hold[1]})
            ::close(fd);
        QEventLoop drain;
        QTimer::singleShot(300, &drain, &QEventLoop::quit);
        drain.exec();
    }
}

void BM_IdleLinkMemory_Authenticated(benchmark::State &state) { idleMemory(state, true); }
void BM_IdleLinkMemory_Unauthenticated(benchmark::State &state) { idleMemory(state, false); }

BENCHMARK(BM_IdleLinkMemory_Authenticated)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleLinkMemory_Unauthenticated)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(variable, home.path().toLocal8Bit());
    qputenv("QT_LOGGING_RULES", "kestrel.*.info=false;kestrel.*.debug=false");
    QCoreApplication app(argc, argv);
    // Three seconds a repetition; the idle links' heap is a figure without a goal.
    kestrel::bench::MedianReporter reporter({}, kestrel::bench::MedianReporter::Clock::cpu);
    const int status = kestrel::bench::runWithAnchors(argc, argv, reporter, 5);
    for (const char *peer : {"PairedPeer", "Loopback"}) {
        const std::string name = std::string("BM_RequestCycle_") + peer + "/min_time:3.000";
        if (const double perCycle = reporter.median(name); perCycle > 0)
            kestrel::bench::verdict(std::string("request cycles per second of the server's CPU time, ") + peer,
                                    1 / perCycle, kestrel::bench::Bound::atLeast, 1000, {}, reporter.repetitions(name));
    }
    return status;
}
