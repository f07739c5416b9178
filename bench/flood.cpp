// The remote server under hostile crowds, each a process of its own on loopback addresses of its
// own (127.0.0.2 and up), while a paired phone asks for "status" again and again: the phone's
// answer times (--parallel requests at once, each its own link) beside its times with no crowd
// (the anchor, in the same run), and the server process's CPU share and open descriptors.
// Crowd scenarios:
//   idle      links that say nothing and connect again the moment they are closed
//   slowloris links that send one byte of an auth line a second and never finish it
//   badtag    links that send a wrong tag at once and connect again when refused
//   own       --own idle links from the phone's own address (127.0.0.1)
// Large answers (the server serves a folder holding a 25 MiB media file):
//   unread    --unread phone links ask for the file and never read the answer: the server's
//             peak memory growth, and what it still holds once they closed
//   large     4 phone links read the file again and again while the phone asks for "status"
// The server runs as a child too, so a crash is seen as one; `--soft-limit 1024` starts it at
// the common descriptor limit (else it raises its limit as the app does).
//   build/bench/bench_flood [--links 2000] [--addresses 10] [--seconds 10] [--soft-limit N]
//                           [--parallel 4] [--own 70] [--unread 20]
//                           [--only idle,slowloris,badtag,own,unread,large]
// Traffic stays on loopback; every crowd ends with its scenario, at most --seconds after the
// phone starts.
#include "benchhealth.h"
#include "benchlink.h"
#include "benchserver.h"
#include "host/server/descriptorroom.h"
#include "kit/core/keychain.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/wire/messages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
int serve(qint64 softLimit)
{
    if (softLimit > 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(softLimit);
        setrlimit(RLIMIT_NOFILE, &limit);
    } else {
        raiseDescriptorLimit();
    }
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
            std::printf("MARK %lld %lld %d\n", qlonglong(open), qlonglong(std::max(mostOpen, open)),
                        server->waitingCount());
            std::fflush(stdout);
            mostOpen = 0;
        }
    });
    QCoreApplication::exec();
    healthThread.quit();
    healthThread.wait();
    delete health;
    return 0;
}

// ---- the crowds ---------------------------------------------------------------------------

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

enum class Crowd { idle, slowloris, badtag };

// `count` links from `source`, each opened again as soon as it is closed, until `seconds` pass.
int crowd(Crowd kind, const char *source, quint16 port, int count, int seconds)
{
    const int poller = epoll_create1(0);
    std::map<int, size_t> sent; // bytes of the slow auth line sent so far, per link
    static const QByteArray slowLine = R"({"kind":"auth","name":"slow","nonce":"00","tag":"00","compress":true})";
    static const QByteArray badLine =
        R"({"kind":"auth","name":"Eve","nonce":"00000000000000000000000000000000","tag":")" + QByteArray(64, 'a')
        + R"(","compress":true})" "\n";
    qint64 opened = 0;
    int owed = 0; // links that could not be opened again yet (no port free at the moment)
    const auto open = [&] {
        const int fd = connectFrom(source, port);
        if (fd < 0) {
            ++owed;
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
        sent[fd] = 0;
        if (kind == Crowd::badtag)
            [[maybe_unused]] auto n = ::send(fd, badLine.constData(), size_t(badLine.size()), MSG_NOSIGNAL);
    };
    for (int i = 0; i < count; ++i)
        open();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto nextDrip = Clock::now() + std::chrono::seconds(1);
    std::vector<epoll_event> events(256);
    while (Clock::now() < end) {
        const int n = epoll_wait(poller, events.data(), int(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            const int fd = events[size_t(i)].data.fd;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0 && !(events[size_t(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                continue;
            epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
            sent.erase(fd);
            open();
        }
        for (int retry = std::exchange(owed, 0); retry > 0; --retry)
            open();
        if (kind == Crowd::slowloris && Clock::now() >= nextDrip) {
            nextDrip += std::chrono::seconds(1);
            for (auto &[fd, at] : sent) {
                if (at < size_t(slowLine.size()) && ::send(fd, slowLine.constData() + at, 1, MSG_NOSIGNAL) == 1)
                    ++at;
            }
        }
    }
    std::printf("%lld\n", qlonglong(opened));
    return 0;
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
    int waiting = 0;
};

// Read from outside the server, so that the figures do not depend on its event loop being free
// to take them: its open descriptors and its CPU time in milliseconds.
long long openDescriptors(pid_t pid)
{
    long long n = 0;
    if (DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent *entry = ::readdir(dir))
            n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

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
    if (std::fscanf(server.out, " MARK %lld %lld %d", &m.open, &m.mostOpen, &m.waiting) != 3)
        return std::nullopt;
    return m;
}

struct Figures {
    std::string scenario;
    int asked = 0, failed = 0;
    int late = 0; // answered, but after more than a second
    double median = 0, worst = 0;
    double cpuShare = 0;
    long long mostOpen = 0;
    int waiting = 0;
    long long crowdOpened = 0; // links the crowd opened in all, reconnections included
    bool crashed = false;
    std::map<std::string, int> failures; // by where the cycle failed
    double worstConnect = 0, worstChallenge = 0; // of every cycle, failed ones included
    // Large answers: the server's peak memory over its start, what it held once the links had
    // closed, and answers read whole.
    double peakGrowthMB = -1, heldAfterMB = -1;
    int largeAnswers = 0;
};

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
void phoneCycles(Figures &figures, quint16 port, const QByteArray &key, int parallel, int seconds,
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
        figures.asked = int(open.size());
    }
    ::usleep(3'000'000);
    if (peakKept)
        peak = std::max(peak, memoryOf(server.pid, "VmHWM"));
    figures.peakGrowthMB = double(peak - before) / 1e6;
    figures.heldAfterMB = double(memoryOf(server.pid, "VmRSS") - before) / 1e6;
}

Figures runScenario(const std::string &scenario, int links, int addresses, int seconds, qint64 softLimit, int parallel,
                    int own, int unread)
{
    Figures figures;
    figures.scenario = scenario;
    const std::string self = "bench_flood";
    Child server = spawn({self, "--serve", std::to_string(softLimit)});
    unsigned port = 0;
    char keyHex[129] = {};
    char projectPath[4096] = {};
    if (std::fscanf(server.out, " PORT %u KEY %128s PROJECT %4095s", &port, keyHex, projectPath) != 3) {
        figures.crashed = true;
        return figures;
    }
    const QByteArray key = QByteArray::fromHex(keyHex);
    const QString project = QString::fromUtf8(projectPath);
    std::vector<Child> crowds;
    if (scenario == "own") {
        crowds.push_back(spawn({self, "--crowd", "idle", "127.0.0.1", std::to_string(port), std::to_string(own),
                                std::to_string(seconds + 3)}));
        ::usleep(3'000'000);
    } else if (scenario == "idle" || scenario == "slowloris" || scenario == "badtag") {
        for (int a = 0; a < addresses; ++a) {
            const std::string source = "127.0.0." + std::to_string(2 + a);
            crowds.push_back(spawn({self, "--crowd", scenario, source, std::to_string(port),
                                    std::to_string(links / addresses), std::to_string(seconds + 3)}));
        }
        // The crowd in full swing: every link has come once and the deadlines have begun to work.
        ::usleep(3'000'000);
    }
    const auto start = mark(server);
    const double cpuAtStart = cpuMilliseconds(server.pid);
    long long mostOpen = openDescriptors(server.pid);
    const auto began = Clock::now();
    if (scenario == "unread") {
        unreadAnswers(figures, server, quint16(port), key, project, unread, seconds);
    } else {
        // Large answers read whole, again and again, by links of their own.
        std::atomic<bool> stop = false;
        std::atomic<int> answers = 0;
        std::vector<std::thread> readers;
        for (int i = 0; scenario == "large" && i < 4; ++i) {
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
        phoneCycles(figures, quint16(port), key, scenario == "large" ? 1 : parallel, seconds,
                    [&] { mostOpen = std::max(mostOpen, openDescriptors(server.pid)); });
        stop = true;
        for (std::thread &t : readers)
            t.join();
        figures.largeAnswers = answers;
    }
    const double wall = msSince(began);
    const double cpuAtEnd = cpuMilliseconds(server.pid);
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
    ::close(server.in);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    std::fclose(server.out);
    figures.crashed = !start || !end || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (start && end) {
        figures.cpuShare = (cpuAtEnd - cpuAtStart) / wall;
        figures.mostOpen = std::max(mostOpen, end->mostOpen);
        figures.waiting = end->waiting;
    }
    return figures;
}

int orchestrate(int argc, char **argv)
{
    int links = 2000, addresses = 10, seconds = 10;
    int parallel = 4, own = 70, unread = 20;
    qint64 softLimit = 0;
    std::string only = "idle,slowloris,badtag,own,unread,large";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--links")
            links = std::atoi(argv[i + 1]);
        else if (option == "--addresses")
            addresses = std::clamp(std::atoi(argv[i + 1]), 1, 200);
        else if (option == "--seconds")
            seconds = std::clamp(std::atoi(argv[i + 1]), 1, 120);
        else if (option == "--soft-limit")
            softLimit = std::atoll(argv[i + 1]);
        else if (option == "--parallel")
            parallel = std::clamp(std::atoi(argv[i + 1]), 1, 16);
        else if (option == "--own")
            own = std::clamp(std::atoi(argv[i + 1]), 1, 1000);
        else if (option == "--unread")
            unread = std::clamp(std::atoi(argv[i + 1]), 1, 100);
        else if (option == "--only")
            only = argv[i + 1];
    }
    links = std::clamp(links, addresses, 20000);
    std::vector<std::string> scenarios{"baseline"};
    for (const char *s : {"idle", "slowloris", "badtag", "own", "unread", "large"}) {
        if (only.find(s) != std::string::npos)
            scenarios.emplace_back(s);
    }
    std::printf("%d links from %d addresses, %d from the phone's own, %d s each, %d requests at once, "
                "soft limit %s\n",
                links, addresses, own, seconds, parallel,
                softLimit > 0 ? std::to_string(softLimit).c_str() : "raised to the hard one");
    std::printf("%-10s %6s %6s %6s %10s %10s %8s %9s %8s %8s %s\n", "scenario", "asked", "failed", "late",
                "median ms", "worst ms", "ratio", "server %", "most fd", "waiting", "crowd links");
    double anchor = 0;
    for (const std::string &scenario : scenarios) {
        const Figures f = runScenario(scenario, links, addresses, seconds, softLimit, parallel, own, unread);
        if (scenario == "baseline")
            anchor = f.median;
        if (scenario == "unread") {
            std::printf("%-10s %6d links; peak growth %.0f MB, held after they closed %.0f MB%s\n", f.scenario.c_str(),
                        f.asked, f.peakGrowthMB, f.heldAfterMB, f.crashed ? "  SERVER CRASHED" : "");
            continue;
        }
        std::printf("%-10s %6d %6d %6d %10.1f %10.1f %8.1f %9.0f %8lld %8d %lld%s\n", f.scenario.c_str(), f.asked,
                    f.failed, f.late, f.median, f.worst, anchor > 0 ? f.worst / anchor : 0.0, f.cpuShare * 100,
                    f.mostOpen, f.waiting, f.crowdOpened, f.crashed ? "  SERVER CRASHED" : "");
        if (scenario == "large")
            std::printf("%10s %d answers of 25 MiB read whole meanwhile\n", "", f.largeAnswers);
        std::printf("%10s worst connect %.1f ms, worst challenge %.1f ms", "", f.worstConnect, f.worstChallenge);
        for (const auto &[where, count] : f.failures)
            std::printf("; %d %s", count, where.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("ratio: the worst answer under the crowd over the median with none; late: answered after more than "
                "1 s\ngoals: every request answered within 1000 ms under the crowds; status within 50 ms during "
                "large answers; peak growth for unread answers at most twice the outgoing budget (256 MiB unless "
                "set)\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "--crowd") == 0 && argc == 7) {
        const std::string kind = argv[2];
        const Crowd crowdKind = kind == "slowloris" ? Crowd::slowloris : kind == "badtag" ? Crowd::badtag : Crowd::idle;
        return crowd(crowdKind, argv[3], quint16(std::atoi(argv[4])), std::atoi(argv[5]), std::atoi(argv[6]));
    }
    QTemporaryDir home;
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(variable, home.path().toLocal8Bit());
    qputenv("QT_LOGGING_RULES", "kestrel.*=false");
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) {
        QCoreApplication app(argc, argv);
        return serve(argc >= 3 ? std::atoll(argv[2]) : 0);
    }
    return orchestrate(argc, argv);
}
