// The desktop's start, as a whole process: Kestrel launched until its tray menu or window is
// ready ("desktop ready" in its log), with OpenCode left out (its executable is made missing),
// and the resident memory then, beside the headless start's ("serving on" in its log). `own_ms`
// is the part after the process started, as its log stamps it: the rest is loading the
// libraries and the platform. Goal: under 400 ms, and at most 40 MB more than headless. Runs on the offscreen platform unless
// QT_QPA_PLATFORM names another (under xvfb-run: xcb).
#include "anchors.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// Resident memory of a process in bytes, from /proc.
double residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() * 1024.0;
    }
    return 0;
}

struct Start {
    double seconds = 0;
    double inProcess = 0; // from the process's start, as its own log stamps it
    double rss = 0;
    bool ok = false;
};

// One launch in the given home; stops it once the marker shows. The home is kept between
// launches, as a person's is: caches (fonts among them) are warm after the first.
Start launch(const QTemporaryDir &home, const QStringList &arguments, const QByteArray &marker)
{
    QFile settings(home.path() + QStringLiteral("/config/kestrel/settings.ini"));
    QDir().mkpath(home.path() + QStringLiteral("/config/kestrel"));
    if (settings.open(QIODevice::WriteOnly))
        settings.write("[General]\nOpenCodeBinary=/nonexistent/opencode\nServerPort=0\n");
    settings.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Each line carries the seconds since the process started, so loading the libraries and
    // everything before main can be told apart from Kestrel's own start.
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{time process} %{message}"));

    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(KESTREL_BINARY), arguments);
    QByteArray output;
    QDeadlineTimer deadline(10000);
    Start result;
    while (!output.contains(marker) && !deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(5);
        output += process.readAll();
    }
    result.seconds = double(clock.nsecsElapsed()) / 1e9;
    result.ok = output.contains(marker);
    if (result.ok) {
        result.rss = residentBytes(process.processId());
        for (const QByteArray &line : output.split('\n')) {
            if (line.contains(marker))
                result.inProcess = line.trimmed().split(' ').first().toDouble();
        }
    }
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
    return result;
}

void run(benchmark::State &state, const QStringList &arguments, const QByteArray &marker)
{
    double rss = 0;
    double inProcess = 0;
    QTemporaryDir home;
    launch(home, arguments, marker); // the first launch makes the home's folders and caches
    for (auto _ : state) {
        const Start start = launch(home, arguments, marker);
        if (!start.ok) {
            state.SkipWithError("Kestrel did not get ready");
            return;
        }
        state.SetIterationTime(start.seconds);
        rss = std::max(rss, start.rss);
        inProcess += start.inProcess;
    }
    state.counters["rss_MB"] = rss / (1024.0 * 1024.0);
    state.counters["own_ms"] = 1000.0 * inProcess / double(state.iterations());
}

void BM_HeadlessStart(benchmark::State &state)
{
    run(state, {QStringLiteral("--headless")}, "serving on");
}

void BM_DesktopStart(benchmark::State &state)
{
    run(state, {}, "desktop ready");
}

BENCHMARK(BM_HeadlessStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DesktopStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return kestrel::bench::runPlain(argc, argv);
}
