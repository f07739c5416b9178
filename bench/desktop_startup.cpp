// The desktop's start, as a whole process, beside the headless start: Kestrel launched (OpenCode
// left out, its executable made missing) until the window system first shows its Workspace
// window ("Workspace window shown" in its log), then left to settle for a few seconds, when its
// resident memory is read. The headless start is read the same way, from "serving on". Goals,
// judged on the medians of the repetitions: a visible window in under 400 ms, and at most 60 MB
// more than headless once settled. Judge them on a display (under xvfb-run with
// QT_QPA_PLATFORM=xcb); the offscreen platform, the default here, draws no window.
//
//   bench_desktop_startup [--runs N] [--settle SECONDS] [--binary PATH] [--marker TEXT]
//
// `--binary` and `--marker` measure another build of the program (an older one says only
// "desktop ready").
#include "verdict.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

namespace {

using kestrel::bench::Bound;

// A field of /proc/<pid>/status or smaps_rollup, in MB.
double procMegabytes(qint64 pid, const char *file, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QString::fromLatin1(file)));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Which of the preview engines' libraries the process has mapped.
QStringList enginesMapped(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = maps.readAll();
    QStringList found;
    for (const char *library : {"libQt6WebEngineCore", "libQt6Pdf", "libQt6Multimedia", "libkestrel_previews"}) {
        if (all.contains(library))
            found.append(QString::fromLatin1(library));
    }
    return found;
}

struct Start {
    bool ok = false;
    double shownMs = 0;     // from the launch until the marker
    double inProcessMs = 0; // the same, from the process's own start as its log stamps it
    double rssMB = 0;       // once settled
    double pssMB = 0;
    QStringList engines;
};

// One launch in the given home; stops it once it has settled. The home is kept between
// launches, as a person's is: caches (fonts among them) are warm after the first.
Start launch(const QString &binary, const QTemporaryDir &home, const QStringList &arguments, const QByteArray &marker,
             int settleMs)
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
    process.start(binary, arguments);
    QByteArray output;
    QDeadlineTimer deadline(10000);
    Start result;
    while (!output.contains(marker) && !deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(2);
        output += process.readAll();
    }
    result.shownMs = double(clock.nsecsElapsed()) / 1e6;
    result.ok = output.contains(marker);
    if (result.ok) {
        for (const QByteArray &line : output.split('\n')) {
            if (line.contains(marker))
                result.inProcessMs = line.trimmed().split(' ').first().toDouble() * 1000.0;
        }
        // Settled: what a window that shows nothing more holds a few seconds on.
        QDeadlineTimer settled(settleMs);
        while (!settled.hasExpired() && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(50);
            process.readAll();
        }
        result.ok = process.state() != QProcess::NotRunning;
        result.rssMB = procMegabytes(process.processId(), "status", "VmRSS:");
        result.pssMB = procMegabytes(process.processId(), "smaps_rollup", "Pss:");
        result.engines = enginesMapped(process.processId());
    }
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    int settleMs = 3000;
    QString binary = QStringLiteral(KESTREL_BINARY);
    QByteArray marker = "Workspace window shown";
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == u"--runs")
            runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--settle")
            settleMs = int(args[i + 1].toDouble() * 1000);
        else if (args[i] == u"--binary")
            binary = args[i + 1];
        else if (args[i] == u"--marker")
            marker = args[i + 1].toUtf8();
    }
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen"));
    std::printf("%s on %s, %d runs, settled %.1f s after the marker\n", qPrintable(binary), qPrintable(platform), runs,
                settleMs / 1000.0);

    QTemporaryDir headlessHome, desktopHome;
    // The first launches make the homes' folders and caches.
    launch(binary, headlessHome, {QStringLiteral("--headless")}, "serving on", 0);
    launch(binary, desktopHome, {}, marker, 0);
    std::vector<double> headless, desktop, shown;
    for (int run = 1; run <= runs; ++run) {
        const Start h = launch(binary, headlessHome, {QStringLiteral("--headless")}, "serving on", settleMs);
        const Start d = launch(binary, desktopHome, {}, marker, settleMs);
        if (!h.ok || !d.ok) {
            std::printf("run %d: Kestrel did not get ready (headless %s, desktop %s)\n", run, h.ok ? "ok" : "not",
                        d.ok ? "ok" : "not");
            return 1;
        }
        std::printf("run %d: headless RSS %.1f MB (PSS %.1f); desktop window after %.0f ms (%.0f ms in process), "
                    "RSS %.1f MB (PSS %.1f), engines mapped: %s\n",
                    run, h.rssMB, h.pssMB, d.shownMs, d.inProcessMs, d.rssMB, d.pssMB,
                    d.engines.isEmpty() ? "none" : qPrintable(d.engines.join(u", ")));
        headless.push_back(h.rssMB);
        desktop.push_back(d.rssMB);
        shown.push_back(d.shownMs);
    }
    const double headlessMB = kestrel::bench::medianOf(headless);
    const double desktopMB = kestrel::bench::medianOf(desktop);
    std::printf("settled RSS: headless %.1f MB, desktop %.1f MB (medians)\n", headlessMB, desktopMB);
    const std::string on = " (" + platform.toStdString() + ")";
    kestrel::bench::verdict("desktop: a visible window" + on, kestrel::bench::medianOf(shown), Bound::below, 400, " ms",
                            runs);
    kestrel::bench::verdict("desktop: settled memory over headless" + on, desktopMB - headlessMB, Bound::atMost, 60,
                            " MB", runs);
    return 0;
}
