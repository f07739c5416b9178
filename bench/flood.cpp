// The remote server under hostile crowds, each a process of its own on loopback addresses of its
// own (127.1.x.y) or on the phone's own (127.0.0.1), while a paired phone asks for "status" again
// and again: first one request at a time, then --parallel at once, each on a link of its own.
// Every crowd shape runs twice: with the server's descriptor limit at 1,024, hard and soft alike
// (as `ulimit -n 1024` leaves it), and with the limit the machine gives, raised to the hard one
// as the app does. Printed beside each shape: the phone's requests answered within a second, its
// worst answer, the server's CPU share and most descriptors open.
// Crowd shapes (links that connect again 10 ms after each close unless said otherwise):
//   spread1     600 idle links, one per address
//   spread2     600 idle links, two per address
//   wide200     2,000 idle links over 200 addresses
//   wide400     2,000 idle links over 400 addresses
//   own530      530 silent links from the phone's own address
//   own2000     2,000 idle links from the phone's own address, reconnecting at once
//   stall       40 links from the phone's own address that read the challenge, send half an auth
//               line and wait
//   badtag      64 wrong-tag links from the phone's own address, each opening its successor the
//               moment it is refused
//   many+own    2,000 idle links over 69 addresses and 70 silent from the phone's own
//   mix         a bit of each: 300 one per address, 1,000 over 100 addresses, 200 silent, 40
//               stalled and 32 wrong-tag links from the phone's own
//   slowloris   2,000 links over 10 addresses that send an auth line a byte a second
// Large answers (the server serves a folder holding a 25 MiB media file):
//   unread    --unread phone links ask for the file and never read the answer: the server's
//             peak memory growth, and what it still holds once they closed
//   large     4 phone links read the file again and again while the phone asks for "status"
// The server runs as a child too, so a crash is seen as one.
//   half12k     12,000 half hellos (the challenge read, half an auth line sent), 3 per address,
//               each opened again the moment it is closed; half12k1 the same from one address
//   half16k     16,000 of them from two crowds; half16k1 from one address
//   burst4k     4,000 links every 2 s over 1,000 addresses, a mix of silent links, half hellos,
//               TLS-like blobs and wrong tags, none opened again
//   tls2000     2,000 links over 200 addresses that send 517 bytes of a TLS ClientHello and wait
//   build/bench/bench_flood [--seconds 5] [--parallel 4] [--unread 20] [--limits 1024,0] [--runs 1]
//                           [--only spread1,spread2,...,unread,large] [--server-cpus 0,1]
// With --runs each shape runs that many times, and the verdicts take the median of its runs. The
// server's memory is read before a crowd, at its most and 4 s after it has gone: the largest
// crowd's most, and the farthest any crowd left it from before, have goals.
// With --server-cpus the server is kept on those cores; run the bench itself on the others
// (`taskset -c 2-7 build/bench/bench_flood --server-cpus 0,1`) to give the server two cores of its
// own.
// Traffic stays on loopback; every crowd ends with its shape, at most 2 × --seconds + 4 s after
// it starts.
#include "benchhealth.h"
#include "benchlink.h"
#include "benchserver.h"
#include "verdict.h"
#include "host/link/descriptorroom.h"
#include "kit/core/descriptorlimit.h"
#include "kit/core/keychain.h"
#include "kit/core/procfs.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/wire/messages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

constexpr qsizetype largeFileBytes = qsizetype(25) * 1024 * 1024;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the server, as a child process --------------------------------------------------------

// Serves on a free loopback port with one paired phone; prints "PORT <port> KEY <hex>" and then,
// for every "MARK" line on its input, "MARK <open descriptors> <most open since the last
// mark> <waiting links>". Ends when its input ends.
int serve(qint64 hardLimit, const char *cpus)
{
    if (cpus && *cpus) {
        // The server's own cores, as on a machine where it has them to itself.
        cpu_set_t set;
        CPU_ZERO(&set);
        for (const char *at = cpus; *at;) {
            CPU_SET(std::atoi(at), &set);
            const char *comma = std::strchr(at, ',');
            at = comma ? comma + 1 : at + std::strlen(at);
        }
        sched_setaffinity(0, sizeof set, &set);
    }
    if (hardLimit > 0) {
        // As `ulimit -n` leaves a shell: soft and hard alike.
        rlimit limit{rlim_t(hardLimit), rlim_t(hardLimit)};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // As the app does at its start.
    raiseDescriptorLimit();
    bench::BenchMachine mac;
    MemoryKeychain phoneKeychain;
    DeviceIdentity phone{phoneKeychain};
    const QByteArray phoneKey = mac.pair(u"PHONE"_s, u"Phone"_s, phone);

    QThread healthThread;
    auto *health = new bench::HealthServer;
    health->moveToThread(&healthThread);
    healthThread.start();
    const quint16 opencodePort = health->serverPort();
    auto env = std::make_shared<ServerEnvironment>();
    env->adapter = [opencodePort] { return std::optional(OpenCodeAdapter(opencodePort)); };
    // A served folder with one media file of the largest size the file request answers whole,
    // of bytes that do not compress.
    const QString project = mac.dir.filePath(u"project"_s);
    QDir().mkpath(project);
    {
        QFile big(project + u"/big.mp4"_s);
        if (!big.open(QIODevice::WriteOnly))
            return 1;
        QByteArray bytes(largeFileBytes, Qt::Uninitialized);
        quint64 state = 0x9e3779b97f4a7c15ull;
        for (qsizetype i = 0; i + 8 <= bytes.size(); i += 8) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            std::memcpy(bytes.data() + i, &state, 8);
        }
        big.write(bytes);
    }
    if (!mac.folders.add(project))
        return 1;
    const auto server = bench::startBenchServer(mac, env);
    std::printf("PORT %u KEY %s PROJECT %s\n", server->serverPort(), phoneKey.toHex().constData(),
                qUtf8Printable(project));
    std::fflush(stdout);

    qint64 mostOpen = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { mostOpen = std::max(mostOpen, DescriptorRoom::measure().open); });
    sampler.start(50);
    // The longest the main thread ran at one go: its own CPU time between two turns of a timer
    // due every millisecond. Time spent waiting for a core is not in it, so it tells what holds
    // the main thread apart from how loaded the machine is.
    const auto threadCpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
    };
    double lastTick = threadCpu(), longestBusy = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double now = threadCpu();
        longestBusy = std::max(longestBusy, now - lastTick);
        lastTick = now;
    });
    ticker.start(1);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        while (pending.contains('\n')) {
            pending.remove(0, pending.indexOf('\n') + 1);
            const qint64 open = DescriptorRoom::measure().open;
            std::printf("MARK %lld %lld %d %d %.1f\n", qlonglong(open), qlonglong(std::max(mostOpen, open)),
                        server->waitingCount(), server->roomSize(), longestBusy);
            std::fflush(stdout);
            mostOpen = 0;
            longestBusy = 0;
        }
    });
    QCoreApplication::exec();
    healthThread.quit();
    healthThread.wait();
    delete health;
    return 0;
}

// ---- the crowds ---------------------------------------------------------------------------

// The loopback address of a crowd's address number `index`: 127.0.0.1 (the phone's own) for -1.
std::string crowdAddress(int index)
{
    if (index < 0)
        return "127.0.0.1";
    return "127.1." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
}

// A link from `source` whose connect is under way.
int connectFrom(const char *source, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Crowd { idle, slowloris, badtag, stall, half, tls, burst };

// A TLS ClientHello's first bytes, as a scanner or a browser pointed at the port sends them: a
// record of 512 bytes after its 5-byte header, no newline anywhere.
QByteArray tlsHello()
{
    QByteArray hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    quint32 state = 0x2545f491u;
    while (hello.size() < 517) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        const char c = char(state & 0xff);
        hello.append(c == '\n' ? '\0' : c);
    }
    return hello;
}

// One crowd: `perAddress` links from each of `addresses` addresses from number `first` on (the
// phone's own when `first` is -1), each opened again `reopen` after it is closed, until `seconds`
// pass. A burst instead opens them all every 2 s, a mix of silent links, half hellos, TLS-like
// blobs and wrong tags, and opens none again. Prints how many links it opened in all.
int crowd(Crowd kind, int first, int addresses, int perAddress, quint16 port, int seconds,
          std::chrono::milliseconds reopen)
{
    const int poller = epoll_create1(0);
    struct Link {
        std::string source;
        Crowd kind = Crowd::idle;
        size_t sent = 0; // bytes of the slow auth line sent so far
        bool answered = false; // a stalled link has sent its half line; a bad tag was refused
    };
    static const QByteArray hello = tlsHello();
    std::map<int, Link> links;
    static const QByteArray slowLine = R"({"kind":"auth","name":"slow","nonce":"00","tag":"00","compress":true})";
    static const QByteArray halfLine = R"({"kind":"auth","name":"stall)";
    static const QByteArray badLine =
        R"({"kind":"auth","name":"Eve","nonce":"00000000000000000000000000000000","tag":")" + QByteArray(64, 'a')
        + R"(","compress":true})" "\n";
    qint64 opened = 0;
    std::multimap<Clock::time_point, std::string> due; // links to open again, and when
    const auto open = [&](const std::string &source, Crowd as) {
        const int fd = connectFrom(source.c_str(), port);
        if (fd < 0) {
            // No port free at the moment: again a little later.
            if (kind != Crowd::burst)
                due.emplace(Clock::now() + std::chrono::milliseconds(10), source);
            return;
        }
        ++opened;
        // Closed with a reset, so the crowd leaves no TIME_WAIT behind: a crowd that reconnects
        // thousands of times a second would otherwise run out of ports and quietly shrink.
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
        links[fd] = Link{source, as};
        if (as == Crowd::badtag)
            [[maybe_unused]] auto n = ::send(fd, badLine.constData(), size_t(badLine.size()), MSG_NOSIGNAL);
        if (as == Crowd::tls)
            [[maybe_unused]] auto n = ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
    };
    const auto openAll = [&] {
        int index = 0;
        for (int i = 0; i < perAddress; ++i) {
            for (int a = 0; a < addresses; ++a, ++index) {
                static constexpr Crowd mixed[] = {Crowd::idle, Crowd::half, Crowd::tls, Crowd::badtag};
                open(crowdAddress(first < 0 ? -1 : first + a), kind == Crowd::burst ? mixed[index % 4] : kind);
            }
        }
    };
    openAll();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto nextDrip = Clock::now() + std::chrono::seconds(1);
    auto nextBurst = Clock::now() + std::chrono::seconds(2);
    std::vector<epoll_event> events(256);
    while (Clock::now() < end) {
        const int n = epoll_wait(poller, events.data(), int(events.size()), due.empty() ? 100 : 1);
        for (int i = 0; i < n; ++i) {
            const int fd = events[size_t(i)].data.fd;
            Link &link = links[fd];
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0 && !(events[size_t(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                if ((link.kind == Crowd::stall || link.kind == Crowd::half) && !std::exchange(link.answered, true))
                    [[maybe_unused]] auto sent = ::send(fd, halfLine.constData(), size_t(halfLine.size()), MSG_NOSIGNAL);
                // Refused: its successor comes at once, while it waits for its close.
                if (kind == Crowd::badtag && !std::exchange(link.answered, true))
                    open(link.source, kind);
                continue;
            }
            epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
            const Link gone = std::move(link);
            links.erase(fd);
            // Half hellos and blobs come again whatever they sent; a burst's links never do.
            const bool again = gone.kind == Crowd::half || gone.kind == Crowd::tls || !gone.answered;
            if (kind != Crowd::burst && again)
                due.emplace(Clock::now() + reopen, gone.source);
        }
        const auto now = Clock::now();
        while (!due.empty() && due.begin()->first <= now) {
            const std::string source = due.begin()->second;
            due.erase(due.begin());
            open(source, kind);
        }
        if (kind == Crowd::burst && now >= nextBurst) {
            nextBurst += std::chrono::seconds(2);
            openAll();
        }
        if (kind == Crowd::slowloris && now >= nextDrip) {
            nextDrip += std::chrono::seconds(1);
            for (auto &[fd, link] : links) {
                if (link.sent < size_t(slowLine.size()) && ::send(fd, slowLine.constData() + link.sent, 1, MSG_NOSIGNAL) == 1)
                    ++link.sent;
            }
        }
    }
    std::printf("%lld\n", qlonglong(opened));
    return 0;
}

// One part of a crowd shape.
struct CrowdPart {
    Crowd kind;
    int first;     // the first address number; -1 for the phone's own
    int addresses;
    int perAddress;
    int reopenMs;
};

struct Shape {
    std::string name;
    std::string text;
    std::vector<CrowdPart> parts;
};

std::vector<Shape> shapes()
{
    constexpr int own = -1;
    return {
        {"spread1", "600 idle, one per address", {{Crowd::idle, 0, 600, 1, 10}}},
        {"spread2", "600 idle, two per address", {{Crowd::idle, 0, 300, 2, 10}}},
        {"wide200", "2000 idle over 200 addresses", {{Crowd::idle, 0, 200, 10, 10}}},
        {"wide400", "2000 idle over 400 addresses", {{Crowd::idle, 0, 400, 5, 10}}},
        {"own530", "530 silent from the phone's own", {{Crowd::idle, own, 1, 530, 10}}},
        {"own2000", "2000 idle from the phone's own, at once", {{Crowd::idle, own, 1, 2000, 0}}},
        {"stall", "40 half auth lines from the phone's own", {{Crowd::stall, own, 1, 40, 10}}},
        {"badtag", "64 wrong tags from the phone's own", {{Crowd::badtag, own, 1, 64, 0}}},
        {"many+own", "2000 idle over 69 + 70 silent own", {{Crowd::idle, 0, 69, 29, 10}, {Crowd::idle, own, 1, 70, 10}}},
        {"mix", "all of them, smaller",
         {{Crowd::idle, 0, 300, 1, 10},
          {Crowd::idle, 300, 100, 10, 10},
          {Crowd::idle, own, 1, 200, 10},
          {Crowd::stall, own, 1, 40, 10},
          {Crowd::badtag, own, 1, 32, 0}}},
        {"slowloris", "2000 a byte a second over 10", {{Crowd::slowloris, 0, 10, 200, 10}}},
        {"half12k", "12000 half hellos, 3 per address", {{Crowd::half, 0, 4000, 3, 10}}},
        {"half12k1", "12000 half hellos from one address", {{Crowd::half, 0, 1, 12000, 10}}},
        {"half16k", "16000 half hellos, 3 per address, 2 crowds",
         {{Crowd::half, 0, 2667, 3, 10}, {Crowd::half, 3000, 2667, 3, 10}}},
        {"half16k1", "16000 half hellos from one address, 2 crowds",
         {{Crowd::half, 0, 1, 8000, 10}, {Crowd::half, 0, 1, 8000, 10}}},
        {"burst4k", "4000 mixed links every 2 s over 1000 addresses", {{Crowd::burst, 0, 1000, 4, 0}}},
        {"tls2000", "2000 TLS-like blobs of 517 bytes over 200", {{Crowd::tls, 0, 200, 10, 10}}},
    };
}

// The links a shape's crowd holds at once.
long long crowdSize(const std::string &name)
{
    long long size = 0;
    for (const Shape &shape : shapes()) {
        for (const CrowdPart &part : shape.parts)
            size += shape.name == name ? qint64(part.addresses) * part.perAddress : 0;
    }
    return size;
}

const char *kindName(Crowd kind)
{
    switch (kind) {
    case Crowd::idle: return "idle";
    case Crowd::slowloris: return "slowloris";
    case Crowd::badtag: return "badtag";
    case Crowd::stall: return "stall";
    case Crowd::half: return "half";
    case Crowd::tls: return "tls";
    case Crowd::burst: return "burst";
    }
    return "idle";
}

// ---- the run ------------------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input
    FILE *out = nullptr; // its standard output
};

Child spawn(const std::vector<std::string> &arguments)
{
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            ::close(fd);
        std::vector<char *> argv;
        for (const std::string &a : arguments)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    return Child{pid, toChild[1], ::fdopen(fromChild[0], "r")};
}

struct Mark {
    long long open = 0, mostOpen = 0;
    int waiting = 0, room = 0;
    double longestBusy = 0; // ms
};

// Read from outside the server, so that the figures do not depend on its event loop being free
// to take them: its open descriptors and its CPU time in milliseconds.
long long openDescriptors(pid_t pid) { return ProcFs().descriptorCount(pid).value_or(0); }

double cpuMilliseconds(pid_t pid)
{
    FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file)
        return 0;
    char text[1024] = {};
    const size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = 0;
    // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
    const char *rest = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    if (!rest
        || std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return 0;
    return double(user + system) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

std::optional<Mark> mark(const Child &server)
{
    if (::write(server.in, "MARK\n", 5) != 5)
        return std::nullopt;
    Mark m;
    if (std::fscanf(server.out, " MARK %lld %lld %d %d %lf", &m.open, &m.mostOpen, &m.waiting, &m.room,
                    &m.longestBusy)
        != 5)
        return std::nullopt;
    return m;
}

// The phone's requests in one way of asking: one at a time, or several at once.
struct Asking {
    int asked = 0, failed = 0;
    int late = 0; // answered, but after more than a second
    double median = 0, worst = 0;
    std::map<std::string, int> failures; // by where the cycle failed
    double worstConnect = 0, worstChallenge = 0; // of every cycle, failed ones included
    int inTime() const { return asked - failed - late; }
    double share() const { return asked > 0 ? 100.0 * inTime() / asked : 0; }
};

struct Figures {
    std::string scenario;
    Asking inRow, atOnce;
    double cpuShare = 0;
    long long mostOpen = 0;
    int waiting = 0, room = 0;
    double longestBusy = 0; // the longest the server's main thread ran at one go, in ms
    long long crowdOpened = 0; // links the crowd opened in all, reconnections included
    bool crashed = false;
    // Large answers: the server's peak memory over its start, what it held once the links had
    // closed, and answers read whole.
    double peakGrowthMB = -1, heldAfterMB = -1;
    int largeAnswers = 0;
    // The server's memory in MB before the crowd came (after one request of the phone), its
    // most while the crowd was there, and once the crowd had gone a few seconds.
    double rssBefore = 0, rssPeak = 0, rssAfter = 0;
    long long listenDrops = 0; // while the phone asked
};

// Connections the kernel dropped because a listen queue was full, on the whole machine: a client
// whose first packet meets a full queue tries again only a second later.
long long listenOverflows()
{
    FILE *file = std::fopen("/proc/net/netstat", "r");
    if (!file)
        return -1;
    char names[8192], values[8192];
    long long found = -1;
    while (std::fgets(names, sizeof names, file) && std::fgets(values, sizeof values, file)) {
        if (std::strncmp(names, "TcpExt:", 7) != 0)
            continue;
        char *nameSave = nullptr, *valueSave = nullptr;
        for (char *name = strtok_r(names, " \n", &nameSave), *value = strtok_r(values, " \n", &valueSave);
             name && value; name = strtok_r(nullptr, " \n", &nameSave), value = strtok_r(nullptr, " \n", &valueSave)) {
            if (std::strcmp(name, "ListenOverflows") == 0)
                found = std::atoll(value);
        }
    }
    std::fclose(file);
    return found;
}

// One memory figure of a process ("VmRSS", "VmHWM"), in bytes.
long long memoryOf(pid_t pid, const char *name)
{
    FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!file)
        return -1;
    char line[256];
    long long kb = -1;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':')
            kb = std::atoll(line + length + 1);
    }
    std::fclose(file);
    return kb < 0 ? -1 : kb * 1024;
}

// Starts the peak figure (VmHWM) afresh; false where the kernel does not allow it.
bool resetPeak(pid_t pid)
{
    FILE *file = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (!file)
        return false;
    const bool written = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && written;
}

// Authenticates and asks for the large file; false when the link got no further.
bool askForFile(bench::BenchLink &link, const QByteArray &key, const QString &project)
{
    if (!link.authenticate(key))
        return false;
    const auto ready = link.nextEvent();
    if (!ready || !ready->is(Wire::EventKind::ready))
        return false;
    Wire::Request request(Wire::RequestKind::file);
    request.project = project;
    request.path = u"big.mp4"_s;
    return link.send(request);
}

// The phone's cycles until `seconds` pass: `parallel` at once, each on a link of its own.
void phoneCycles(Asking &figures, quint16 port, const QByteArray &key, int parallel, int seconds,
                 const std::function<void()> &between)
{
    std::vector<double> took;
    const auto began = Clock::now();
    while (msSince(began) < seconds * 1000.0) {
        std::vector<bench::StatusCycle> round(size_t(std::max(1, parallel)));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < round.size(); ++i) {
            threads.emplace_back([&, i] {
                round[i] = bench::statusCycle(port, key, u"Phone"_s, "127.0.0.1", std::chrono::seconds(5));
            });
        }
        for (std::thread &t : threads)
            t.join();
        for (const bench::StatusCycle &cycle : round) {
            ++figures.asked;
            figures.worstConnect = std::max(figures.worstConnect, cycle.connectMs);
            figures.worstChallenge = std::max(figures.worstChallenge, cycle.challengeMs);
            if (cycle.done()) {
                took.push_back(cycle.totalMs);
                figures.late += cycle.totalMs > 1000;
            } else {
                ++figures.failed;
                ++figures.failures[cycle.failureText()];
            }
        }
        between();
        ::usleep(100'000);
    }
    std::sort(took.begin(), took.end());
    if (!took.empty()) {
        figures.median = took[took.size() / 2];
        figures.worst = took.back();
    }
}

// Links that ask for the large file and never read a byte of the answer, held for `seconds`
// and then closed; the server's memory is sampled from outside meanwhile.
void unreadAnswers(Figures &figures, const Child &server, quint16 port, const QByteArray &key,
                   const QString &project, int links, int seconds)
{
    ::usleep(500'000);
    const long long before = memoryOf(server.pid, "VmRSS");
    const bool peakKept = resetPeak(server.pid);
    long long peak = before;
    {
        std::vector<std::unique_ptr<bench::BenchLink>> open;
        for (int i = 0; i < links; ++i) {
            auto link = std::make_unique<bench::BenchLink>(port, "127.0.0.1", std::chrono::seconds(10));
            // A reader that never reads: a small receive buffer, so the answer stays on the server.
            const int small = 64 * 1024;
            ::setsockopt(link->descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            if (askForFile(*link, key, project))
                open.push_back(std::move(link));
        }
        const auto began = Clock::now();
        while (msSince(began) < seconds * 1000.0) {
            peak = std::max(peak, memoryOf(server.pid, "VmRSS"));
            ::usleep(20'000);
        }
        figures.inRow.asked = int(open.size());
    }
    ::usleep(3'000'000);
    if (peakKept)
        peak = std::max(peak, memoryOf(server.pid, "VmHWM"));
    figures.peakGrowthMB = double(peak - before) / 1e6;
    figures.heldAfterMB = double(memoryOf(server.pid, "VmRSS") - before) / 1e6;
}

Figures runScenario(const std::string &scenario, int seconds, qint64 hardLimit, int parallel, int unread,
                    const std::string &serverCpus)
{
    Figures figures;
    figures.scenario = scenario;
    const std::string self = "bench_flood";
    Child server = spawn({self, "--serve", std::to_string(hardLimit), serverCpus});
    unsigned port = 0;
    char keyHex[129] = {};
    char projectPath[4096] = {};
    if (std::fscanf(server.out, " PORT %u KEY %128s PROJECT %4095s", &port, keyHex, projectPath) != 3) {
        figures.crashed = true;
        return figures;
    }
    const QByteArray key = QByteArray::fromHex(keyHex);
    const QString project = QString::fromUtf8(projectPath);
    // What a served phone costs is in the baseline, what the crowd leaves behind is not.
    bench::statusCycle(quint16(port), key, u"Phone"_s, "127.0.0.1", std::chrono::seconds(5));
    ::usleep(300'000);
    const long long rssBefore = memoryOf(server.pid, "VmRSS");
    const bool peakKept = resetPeak(server.pid);
    long long rssPeak = rssBefore;
    std::vector<Child> crowds;
    const int phases = scenario == "large" || scenario == "unread" ? 1 : 2;
    for (const Shape &shape : shapes()) {
        if (shape.name != scenario)
            continue;
        for (const CrowdPart &part : shape.parts) {
            crowds.push_back(spawn({self, "--crowd", kindName(part.kind), std::to_string(part.first),
                                    std::to_string(part.addresses), std::to_string(part.perAddress),
                                    std::to_string(port), std::to_string(phases * seconds + 4),
                                    std::to_string(part.reopenMs)}));
        }
    }
    // The crowd in full swing: every link has come once and the deadlines have begun to work.
    if (!crowds.empty())
        ::usleep(3'000'000);
    const auto start = mark(server);
    const double cpuAtStart = cpuMilliseconds(server.pid);
    const long long overflowsAtStart = listenOverflows();
    long long mostOpen = openDescriptors(server.pid);
    const auto began = Clock::now();
    const auto sample = [&] {
        mostOpen = std::max(mostOpen, openDescriptors(server.pid));
        rssPeak = std::max(rssPeak, memoryOf(server.pid, "VmRSS"));
    };
    if (scenario == "unread") {
        unreadAnswers(figures, server, quint16(port), key, project, unread, seconds);
    } else if (scenario == "large") {
        // Large answers read whole, again and again, by links of their own.
        std::atomic<bool> stop = false;
        std::atomic<int> answers = 0;
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&] {
                while (!stop) {
                    bench::BenchLink link(quint16(port), "127.0.0.1", std::chrono::seconds(60));
                    if (!askForFile(link, key, project))
                        continue;
                    while (const auto event = link.nextEvent()) {
                        if (event->is(Wire::EventKind::file) && event->file && event->file->data
                            && event->file->data->size() == largeFileBytes)
                            ++answers;
                        if (event->is(Wire::EventKind::done))
                            break;
                    }
                }
            });
        }
        // Reading a large answer takes the phone a while: its status then goes one at a time.
        phoneCycles(figures.inRow, quint16(port), key, 1, seconds, sample);
        stop = true;
        for (std::thread &t : readers)
            t.join();
        figures.largeAnswers = answers;
    } else {
        phoneCycles(figures.inRow, quint16(port), key, 1, seconds, sample);
        phoneCycles(figures.atOnce, quint16(port), key, parallel, seconds, sample);
    }
    const double wall = msSince(began);
    const double cpuAtEnd = cpuMilliseconds(server.pid);
    figures.listenDrops = listenOverflows() - overflowsAtStart;
    const auto end = mark(server);
    // Each crowd ends on its own about now and tells how many links it opened.
    for (const Child &c : crowds) {
        long long opened = 0;
        if (std::fscanf(c.out, " %lld", &opened) == 1)
            figures.crowdOpened += opened;
        ::kill(c.pid, SIGTERM);
        ::waitpid(c.pid, nullptr, 0);
        std::fclose(c.out);
        ::close(c.in);
    }
    if (peakKept)
        rssPeak = std::max(rssPeak, memoryOf(server.pid, "VmHWM"));
    if (!crowds.empty())
        ::usleep(4'000'000); // the crowd's links are gone, and their memory given back
    figures.rssBefore = double(rssBefore) / 1e6;
    figures.rssPeak = double(rssPeak) / 1e6;
    figures.rssAfter = double(memoryOf(server.pid, "VmRSS")) / 1e6;
    ::close(server.in);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    std::fclose(server.out);
    figures.crashed = !start || !end || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (start && end) {
        figures.cpuShare = (cpuAtEnd - cpuAtStart) / wall;
        figures.mostOpen = std::max(mostOpen, end->mostOpen);
        figures.waiting = end->waiting;
        figures.room = end->room;
        figures.longestBusy = end->longestBusy;
    }
    return figures;
}

void printAsking(const char *how, const Asking &a)
{
    std::printf("  %-9s answered in time %3d/%-3d (%5.1f %%)  median %7.1f ms  worst %7.1f ms  worst connect %.1f ms, "
                "challenge %.1f ms",
                how, a.inTime(), a.asked, a.share(), a.median, a.worst, a.worstConnect, a.worstChallenge);
    for (const auto &[where, count] : a.failures)
        std::printf("; %d %s", count, where.c_str());
    std::printf("\n");
}

int orchestrate(int argc, char **argv)
{
    int seconds = 5, parallel = 4, unread = 20, runs = 1;
    std::string only;
    std::string limitsText = "1024,0";
    std::string serverCpus; // the cores the server is kept on; any when empty
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds")
            seconds = std::clamp(std::atoi(argv[i + 1]), 1, 120);
        else if (option == "--parallel")
            parallel = std::clamp(std::atoi(argv[i + 1]), 1, 16);
        else if (option == "--unread")
            unread = std::clamp(std::atoi(argv[i + 1]), 1, 100);
        else if (option == "--only")
            only = argv[i + 1];
        else if (option == "--limits")
            limitsText = argv[i + 1];
        else if (option == "--server-cpus")
            serverCpus = argv[i + 1];
        else if (option == "--runs")
            runs = std::clamp(std::atoi(argv[i + 1]), 1, 9);
    }
    const auto wanted = [&](const std::string &name) {
        if (only.empty())
            return name != "unread" && name != "large" && name != "slowloris";
        return ("," + only + ",").find("," + name + ",") != std::string::npos;
    };
    std::vector<std::string> scenarios{"baseline"};
    for (const Shape &shape : shapes()) {
        if (wanted(shape.name))
            scenarios.push_back(shape.name);
    }
    for (const char *s : {"unread", "large"}) {
        if (wanted(s))
            scenarios.emplace_back(s);
    }
    std::vector<qint64> limits;
    for (size_t at = 0; at <= limitsText.size();) {
        const size_t comma = std::min(limitsText.find(',', at), limitsText.size());
        limits.push_back(std::atoll(limitsText.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    std::printf("the phone: %d s one request at a time, then %d s %d at once; each its own link from 127.0.0.1\n",
                seconds, seconds, parallel);
    std::map<std::string, std::string> texts;
    for (const Shape &shape : shapes())
        texts[shape.name] = shape.text;
    texts["baseline"] = "no crowd";
    texts["large"] = "4 links reading 25 MiB answers";
    bool allMet = true;
    for (const qint64 limit : limits) {
        const std::string limitText = limit > 0 ? "hard limit " + std::to_string(limit) : "the machine's limit";
        std::printf("\n== %s ==\n", limitText.c_str());
        double worstShareRow = 100, worstShareOnce = 100, worstRow = 0, worstOnce = 0, largeWorst = -1, largeBusy = -1;
        int crashes = 0; // a crashed run's figures are no figures: it fails whatever they read
        std::string worstRowShape = "-", worstOnceShape = "-";
        double largestCrowdPeak = 0, worstLeftOver = 0;
        long long largestCrowd = -1;
        std::string largestCrowdShape = "-", leftOverShape = "-";
        for (const std::string &scenario : scenarios) {
            std::vector<double> rowShares, onceShares, rowWorsts, onceWorsts, largeWorsts, busies, peaks, leftOvers;
            for (int run = 0; run < runs; ++run) {
                const Figures f = runScenario(scenario, seconds, limit, parallel, unread, serverCpus);
                crashes += f.crashed ? 1 : 0;
                if (scenario == "unread") {
                    std::printf("%-9s %d links; peak growth %.0f MB, held after they closed %.0f MB%s\n",
                                f.scenario.c_str(), f.inRow.asked, f.peakGrowthMB, f.heldAfterMB,
                                f.crashed ? "  SERVER CRASHED" : "");
                    continue;
                }
                std::printf("%-9s %-48s server %3.0f %% CPU, main thread busy at most %.1f ms at once, most fd %lld, "
                            "waiting %d of %d, crowd opened %lld, RSS %.0f MB before, %.0f most, %.0f after, "
                            "full listen queue dropped %lld%s\n",
                            f.scenario.c_str(), texts[scenario].c_str(), f.cpuShare * 100, f.longestBusy, f.mostOpen,
                            f.waiting, f.room, f.crowdOpened, f.rssBefore, f.rssPeak, f.rssAfter,
                            f.listenDrops, f.crashed ? "  SERVER CRASHED" : "");
                printAsking("in a row", f.inRow);
                rowShares.push_back(f.crashed ? 0 : f.inRow.share());
                rowWorsts.push_back(f.inRow.worst);
                busies.push_back(f.longestBusy);
                peaks.push_back(f.rssPeak);
                leftOvers.push_back(std::abs(f.rssAfter - f.rssBefore));
                if (scenario == "large") {
                    std::printf("  %d answers of 25 MiB read whole meanwhile\n", f.largeAnswers);
                    continue;
                }
                printAsking("at once", f.atOnce);
                onceShares.push_back(f.crashed ? 0 : f.atOnce.share());
                onceWorsts.push_back(f.atOnce.worst);
                if (f.crowdOpened > 0 && peaks.size() == 1 && (largestCrowd < 0 || crowdSize(scenario) > largestCrowd)) {
                    largestCrowd = crowdSize(scenario);
                    largestCrowdShape = scenario;
                }
                std::fflush(stdout);
            }
            if (scenario == "unread")
                continue;
            if (runs > 1)
                std::printf("  median of %d runs: in a row %.1f %% (worst %.1f ms), at once %.1f %% (worst %.1f ms)\n",
                            runs, bench::medianOf(rowShares), bench::medianOf(rowWorsts), bench::medianOf(onceShares),
                            bench::medianOf(onceWorsts));
            if (scenario == largestCrowdShape)
                largestCrowdPeak = bench::medianOf(peaks);
            if (scenario != "baseline" && bench::medianOf(leftOvers) >= worstLeftOver) {
                worstLeftOver = bench::medianOf(leftOvers);
                leftOverShape = scenario;
            }
            if (scenario == "large") {
                largeWorst = bench::medianOf(rowWorsts);
                largeBusy = bench::medianOf(busies);
                continue;
            }
            const double row = bench::medianOf(rowShares), once = bench::medianOf(onceShares);
            const double rowWorst = bench::medianOf(rowWorsts), onceWorst = bench::medianOf(onceWorsts);
            if (row < worstShareRow || (row == worstShareRow && rowWorst > worstRow)) {
                worstShareRow = row;
                worstRowShape = scenario;
            }
            if (once < worstShareOnce || (once == worstShareOnce && onceWorst > worstOnce)) {
                worstShareOnce = once;
                worstOnceShape = scenario;
            }
            worstRow = std::max(worstRow, rowWorst);
            worstOnce = std::max(worstOnce, onceWorst);
        }
        const int samples = runs;
        allMet &= bench::verdict("phone requests in a row answered within 1 s, least of every shape (" + worstRowShape
                                     + "), " + limitText,
                                 worstShareRow, bench::Bound::atLeast, 100, " %", samples);
        allMet &= bench::verdict("phone requests 4 at once answered within 1 s, least of every shape ("
                                     + worstOnceShape + "), " + limitText,
                                 worstShareOnce, bench::Bound::atLeast, 100, " %", samples);
        if (largestCrowd > 0) {
            allMet &= bench::verdict("server RSS under the largest crowd (" + largestCrowdShape + "), " + limitText,
                                     largestCrowdPeak, bench::Bound::atMost, 300, " MB", samples);
            allMet &= bench::verdict("server RSS a few seconds after a crowd left, farthest from before it ("
                                         + leftOverShape + "), " + limitText,
                                     worstLeftOver, bench::Bound::atMost, 5, " MB", samples);
        }
        allMet &= bench::verdict("server runs that crashed, of every shape, " + limitText, crashes,
                                 bench::Bound::atMost, 0);
        if (largeWorst >= 0) {
            allMet &= bench::verdict("worst status while 4 links read 25 MiB answers, " + limitText, largeWorst,
                                     bench::Bound::atMost, 50, " ms", samples);
            // What of it the server's main thread holds, whatever the machine's load.
            allMet &= bench::verdict("longest the main thread is busy at once while 4 links read 25 MiB answers, "
                                         + limitText,
                                     largeBusy, bench::Bound::atMost, 10, " ms", samples);
        }
    }
    return allMet ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "--crowd") == 0 && argc == 9) {
        // Room for thousands of links in one process.
        raiseDescriptorLimit();
        const std::string kind = argv[2];
        const Crowd crowdKind = kind == "slowloris" ? Crowd::slowloris
                                : kind == "badtag"  ? Crowd::badtag
                                : kind == "stall"   ? Crowd::stall
                                : kind == "half"    ? Crowd::half
                                : kind == "tls"     ? Crowd::tls
                                : kind == "burst"   ? Crowd::burst
                                                    : Crowd::idle;
        return crowd(crowdKind, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                     quint16(std::atoi(argv[6])), std::atoi(argv[7]), std::chrono::milliseconds(std::atoi(argv[8])));
    }
    QTemporaryDir home;
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(variable, home.path().toLocal8Bit());
    qputenv("QT_LOGGING_RULES", "kestrel.*=false");
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) {
        QCoreApplication app(argc, argv);
        return serve(argc >= 3 ? std::atoll(argv[2]) : 0, argc >= 4 ? argv[3] : nullptr);
    }
    return orchestrate(argc, argv);
}
