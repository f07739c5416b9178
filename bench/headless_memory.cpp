// A headless Kestrel as a whole process, the real OpenCode connected (KESTREL_TEST_OPENCODE, or
// `opencode` on the PATH): its resident memory once idle, which heavy libraries it maps, and how
// its anonymous memory moves while a paired phone sends requests.
//   BM_HeadlessIdle     resident, anonymous and file-backed memory after 5 s idle; `heavy_libs`
//                       counts the browser, PDF, media, Quick, Qml and print-support libraries
//                       in /proc/PID/maps (their names go to stderr). Goal: rss_MB <= 40, none.
//   BM_RequestGrowth/*  500 requests to warm up, then 3,000 more; `anon_MB` before the 3,000
//                       and `growth_MB` over them (the steps per 500 go to stderr). Goal: growth
//                       at most 1 MB. A link carries one request, so each comes on a fresh
//                       one: "status" only "status", "mix" several kinds in turn.
// Everything stays on loopback, each launch in a home of its own.
#include "anchors.h"
#include "benchlink.h"
#include "host/link/remoteserver.h"
#include "host/mcp/mcpregistry.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kestrel;
using namespace Qt::StringLiterals;

// These requests run before the first reading, so what Kestrel allocates once and then keeps
// counts towards anon_MB and not towards growth_MB.
constexpr int warmUpRequests = 500;
constexpr int measuredRequests = 3000;
// Must divide measuredRequests evenly. The growth figure is the last reading taken at a step, and
// 3000 / 500 = 6 puts that reading right after the final request; with a remainder the tail would
// go unmeasured.
constexpr int step = 500;

// The environment variable wins over the PATH and is not checked for existence here. An empty
// result means neither source gave one, and both benchmarks test for that before launching
// anything.
QString opencodeExecutable()
{
    const QString pinned = qEnvironmentVariable("KESTREL_TEST_OPENCODE");
    return pinned.isEmpty() ? QStandardPaths::findExecutable(u"opencode"_s) : pinned;
}

quint16 freePort()
{
    // Port 0 lets the system pick an unused port. The probe stops listening when it goes out of
    // scope on return, which leaves the number for Kestrel to bind.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One field of /proc/PID/status in bytes ("VmRSS", "RssAnon", "RssFile").
double statusBytes(qint64 pid, const QByteArray &field)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    // A process that has gone reads as 0 bytes, the same as a field that is not listed.
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The colon is part of the match, so a field whose name merely begins the same way is not
        // taken.
        if (line.startsWith(QByteArray(field + ':')))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toDouble() * 1024.0;
    }
    return 0;
}

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

// The heavy libraries a headless process has no use for, as mapped by `pid`.
QStringList heavyLibraries(qint64 pid)
{
    // These are prefixes of file names, so one entry covers a whole family: "libQt6Quick" also
    // matches libQt6QuickWidgets.
    static const QByteArrayList names{"libQt6WebEngine", "libQt6Pdf", "libQt6Multimedia", "libQt6Quick",
                                      "libQt6Qml", "libQt6PrintSupport"};
    QFile maps(u"/proc/%1/maps"_s.arg(pid));
    QStringList found;
    // An unreadable map yields one entry instead of an empty list, so it counts as 1 against a
    // goal of 0 and cannot pass for a process that maps none.
    if (!maps.open(QIODevice::ReadOnly))
        return {u"(maps unreadable)"_s};
    for (const QByteArray &line : maps.readAll().split('\n')) {
        // The path is the last column of a maps line and starts at its first slash. Anonymous
        // memory and entries such as [heap] have no slash and are passed over.
        const qsizetype slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const QString path = QString::fromLocal8Bit(line.mid(slash));
        const QString file = path.section(u'/', -1);
        for (const QByteArray &name : names) {
            // A library is mapped in several segments, each on a line of its own, so a name
            // already found is not added again.
            if (file.startsWith(QLatin1StringView(name)) && !found.contains(file))
                found.append(file);
        }
    }
    return found;
}

// A home with one paired phone, and Kestrel started headless in it.
class HeadlessKestrel {
public:
    HeadlessKestrel()
    {
        const QString config = m_home.path() + u"/config"_s;
        const QString data = m_home.path() + u"/data"_s;
        QDir().mkpath(config + u"/kestrel"_s);
        QDir().mkpath(data + u"/kestrel"_s);
        {
            // The files the program reads its identity, its pairings and its settings from.
            Settings settings(config + u"/kestrel/settings.ini"_s);
            // These objects live in an inner block and are gone before the process starts, so
            // Kestrel does not share its files with a second owner in this process.
            settings.setString(u"OpenCodeBinary"_s, opencodeExecutable());
            // No fixed port is set for the phone's server; waitUntilConnected() reads the one in
            // use from the log.
            settings.setInteger(QString(RemoteServer::portKey), 0);
            settings.setInteger(QString(McpRegistry::toolServerPortKey), freePort());
            // The Mac's identity is kept in the launch's data folder, where Kestrel finds it
            // again, while the phone's exists only in memory because this process plays the phone.
            FileKeychain keychain(data + u"/kestrel/keychain"_s);
            DeviceIdentity mac(keychain);
            PairingStore pairing(settings, mac);
            MemoryKeychain phoneKeychain;
            DeviceIdentity phone(phoneKeychain);
            const auto macKey = mac.agreementKey();
            const auto phoneKey = phone.agreementKey();
            // Returning here leaves the process unstarted and the key empty, so
            // waitUntilConnected() gives false.
            if (!macKey || !phoneKey)
                return;
            pairing.add(PairedPeer{u"PHONE"_s, u"Phone"_s, DeviceRole::phone, phoneKey->publicKey(), Date::now(), false});
            // Derived from the phone's side with the Mac's public key, this is what each link
            // authenticates with. A failed derivation leaves it empty, which waitUntilConnected()
            // also reports as false.
            m_key = phone.channelKey(macKey->publicKey()).valueOr(QByteArray());
        }

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The home and the XDG folders must agree with the paths written above, or Kestrel would
        // start without this pairing and these settings. The rest of the environment is inherited.
        env.insert(u"HOME"_s, m_home.path());
        env.insert(u"XDG_CONFIG_HOME"_s, config);
        env.insert(u"XDG_DATA_HOME"_s, data);
        env.insert(u"XDG_CACHE_HOME"_s, m_home.path() + u"/cache"_s);
        env.remove(u"DISPLAY"_s);
        env.remove(u"WAYLAND_DISPLAY"_s);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Output goes straight to a file, so nobody has to drain a pipe while the benchmark sleeps
        // or waits on a link, and log() can reread it from the start.
        m_process.setStandardOutputFile(m_home.filePath(u"log"_s));
        m_process.start(QStringLiteral(KESTREL_BINARY), {u"--headless"_s});
    }
    ~HeadlessKestrel()
    {
        // Asks for an orderly exit first and kills only after 10 s. The last wait collects a
        // killed process before the members go.
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Until the server serves and OpenCode answers; false when either never came.
    bool waitUntilConnected()
    {
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            const QByteArray log = this->log();
            const qsizetype serving = log.indexOf("serving on ");
            // Both messages are needed, in whichever order they appear: the server's own and the
            // one that tells OpenCode's API answered.
            if (serving >= 0 && log.contains("API) on port")) {
                // "serving on " is 11 characters long, and a port has at most five digits, so six
                // characters reach past it: "40123," is cut at the comma to 40123. Text that is no
                // number becomes 0 and is refused below.
                m_port = quint16(log.mid(serving + 11, 6).split(',').first().trimmed().toUInt());
                return m_port != 0 && !m_key.isEmpty();
            }
            QThread::msleep(50);
        }
        return false;
    }

    QByteArray log() const
    {
        QFile file(m_home.filePath(u"log"_s));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    qint64 pid() const { return m_process.processId(); }
    quint16 port() const { return m_port; }
    const QByteArray &key() const { return m_key; }

private:
    // Declared before the process, so it is destroyed after it and the folder outlives the program
    // using it.
    QTemporaryDir m_home;
    QProcess m_process;
    QByteArray m_key;
    quint16 m_port = 0;
};

// Each launch's figures, for the verdicts on their medians.
struct Figures {
    // Both lists gain one entry per finished launch, so main() can use the length of the first as
    // the count for both.
    std::vector<double> idleRssMb, heavyLibraries;
    std::map<std::string, std::vector<double>> growthMb; // by traffic
};
Figures &figures()
{
    static Figures all;
    return all;
}

void BM_HeadlessIdle(benchmark::State &state)
{
    if (opencodeExecutable().isEmpty()) {
        state.SkipWithError("no OpenCode: set KESTREL_TEST_OPENCODE");
        return;
    }
    // The memory counters keep the highest reading of the launches and heavy_libs the last
    // launch's list, whereas the verdicts in main() use the median over launches.
    double rss = 0, anon = 0, file = 0;
    QStringList heavy;
    for (auto _ : state) {
        HeadlessKestrel kestrel;
        if (!kestrel.waitUntilConnected()) {
            state.SkipWithError("Kestrel did not get OpenCode connected");
            // The log has to be printed now, as it is deleted with the temporary home when kestrel
            // goes out of scope.
            std::fputs(kestrel.log().constData(), stderr);
            return;
        }
        QThread::sleep(5);
        const double resident = statusBytes(kestrel.pid(), "VmRSS");
        rss = std::max(rss, resident);
        anon = std::max(anon, statusBytes(kestrel.pid(), "RssAnon"));
        file = std::max(file, statusBytes(kestrel.pid(), "RssFile"));
        heavy = heavyLibraries(kestrel.pid());
        figures().idleRssMb.push_back(mb(resident));
        figures().heavyLibraries.push_back(double(heavy.size()));
    }
    state.counters["rss_MB"] = mb(rss);
    state.counters["anon_MB"] = mb(anon);
    state.counters["file_MB"] = mb(file);
    state.counters["heavy_libs"] = double(heavy.size());
    if (!heavy.isEmpty())
        std::fprintf(stderr, "mapped: %s\n", qPrintable(heavy.join(u", "_s)));
}

// A fresh link: challenge, auth, "ready", the request, its events until "done".
bool answeredOnFreshLink(quint16 port, const QByteArray &key, const Wire::Request &request)
{
    bench::BenchLink link(port);
    if (!link.connected() || !link.authenticate(key))
        return false;
    // Events other than these two are read and dropped, so a request counts as answered once
    // "done" arrives, whatever came before it. Running out of events first is a failure.
    while (const auto event = link.nextEvent()) {
        if (event->is(Wire::EventKind::ready) && !link.send(request))
            return false;
        if (event->is(Wire::EventKind::done))
            return true;
    }
    return false;
}

// The kinds a phone sends while browsing, none of which changes anything.
const std::vector<Wire::Request> &mixedRequests()
{
    static const std::vector<Wire::Request> requests = [] {
        std::vector<Wire::Request> list;
        for (const Wire::RequestKind kind :
             {Wire::RequestKind::status, Wire::RequestKind::projects, Wire::RequestKind::sessions,
              Wire::RequestKind::agents, Wire::RequestKind::commands, Wire::RequestKind::mcpList,
              Wire::RequestKind::pending, Wire::RequestKind::scheduleList}) {
            Wire::Request request(kind);
            // These three kinds are sent without a project; the other five name "chats".
            if (kind != Wire::RequestKind::status && kind != Wire::RequestKind::projects
                && kind != Wire::RequestKind::scheduleList)
                request.project = u"chats"_s;
            list.push_back(request);
        }
        return list;
    }();
    return requests;
}

enum class Traffic { status, mix };

void requestGrowth(benchmark::State &state, Traffic traffic)
{
    if (opencodeExecutable().isEmpty()) {
        state.SkipWithError("no OpenCode: set KESTREL_TEST_OPENCODE");
        return;
    }
    for (auto _ : state) {
        HeadlessKestrel kestrel;
        if (!kestrel.waitUntilConnected()) {
            state.SkipWithError("Kestrel did not get OpenCode connected");
            return;
        }
        static const Wire::Request status(Wire::RequestKind::status);
        int failures = 0;
        const auto send = [&](int n) {
            // The mix goes round its eight kinds by request number. The measured loop starts again
            // at 0, and 3000 / 8 = 375, so it sends each kind equally often.
            const Wire::Request &request =
                traffic == Traffic::status ? status : mixedRequests()[size_t(n) % mixedRequests().size()];
            // A failure is counted, warm-up included, and the run goes on; the total appears as
            // the "failures" counter, beside which the growth should be read.
            failures += answeredOnFreshLink(kestrel.port(), kestrel.key(), request) ? 0 : 1;
        };
        for (int n = 0; n < warmUpRequests; ++n)
            send(n);
        // The same pause comes before every reading, so that work left over from the last request
        // weighs on all of them alike.
        QThread::msleep(200);
        const double start = statusBytes(kestrel.pid(), "RssAnon");
        double previous = start;
        std::fprintf(stderr, "after %d warm-up requests: anonymous %.2f MB\n", warmUpRequests, mb(start));
        for (int n = 0; n < measuredRequests; ++n) {
            send(n);
            if ((n + 1) % step == 0) {
                QThread::msleep(200);
                const double now = statusBytes(kestrel.pid(), "RssAnon");
                std::fprintf(stderr, "  +%d: %.2f MB (%+.2f)\n", n + 1, mb(now), mb(now - previous));
                previous = now;
            }
        }
        state.counters["anon_MB"] = mb(start);
        // Here previous holds the reading after request 3000. A start of 21.0 MB and a last
        // reading of 21.4 MB give 0.4, and memory handed back gives a negative figure.
        state.counters["growth_MB"] = mb(previous - start);
        figures().growthMb[traffic == Traffic::status ? "status" : "mix"].push_back(mb(previous - start));
        state.counters["failures"] = failures;
    }
}

void BM_RequestGrowth_Status(benchmark::State &state) { requestGrowth(state, Traffic::status); }
void BM_RequestGrowth_Mix(benchmark::State &state) { requestGrowth(state, Traffic::mix); }

// The iteration counts are fixed because each one is a full launch; otherwise the library would
// choose the number by timing.
BENCHMARK(BM_HeadlessIdle)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestGrowth_Status)->Name("BM_RequestGrowth/status")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestGrowth_Mix)->Name("BM_RequestGrowth/mix")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int status = kestrel::bench::runPlain(argc, argv);
    using kestrel::bench::Bound;
    using kestrel::bench::medianOf;
    using kestrel::bench::verdict;
    const Figures &all = figures();
    // Nothing was recorded when the benchmark was filtered out or skipped, and then there is no
    // median to judge.
    if (!all.idleRssMb.empty()) {
        const int n = int(all.idleRssMb.size());
        verdict("resident memory once idle", medianOf(all.idleRssMb), Bound::atMost, 40, " MB", n);
        verdict("heavy libraries mapped", medianOf(all.heavyLibraries), Bound::atMost, 0, {}, n);
    }
    for (const auto &[traffic, growth] : all.growthMb)
        verdict("anonymous memory growth over " + std::to_string(measuredRequests) + " requests, " + traffic,
                medianOf(growth), Bound::atMost, 1, " MB", int(growth.size()));
    return status;
}
