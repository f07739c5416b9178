#include "app/application.h"
#include "app/commandline.h"
#include "app/desktopwiring.h"
#include "app/singleinstance.h"
#include "desktop/text/highlightpage.h"
#include "kit/core/buildinfo.h"
#include "kit/core/log.h"

#include <QApplication>
#include <QCoreApplication>
#include <QNetworkProxyFactory>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int s_signalFds[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(s_signalFds[0], &byte, 1);
}

// SIGINT and SIGTERM end the event loop normally, so shut-down runs as after Quit.
void quitOnSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s_signalFds) != 0)
        return;
    auto *notifier = new QSocketNotifier(s_signalFds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        [[maybe_unused]] auto got = ::read(s_signalFds[1], &byte, 1);
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const kestrel::CommandLine line = kestrel::CommandLine::parse(arguments);
    switch (line.action) {
    case kestrel::CommandLine::Action::help:
        std::fputs(qPrintable(kestrel::CommandLine::usage()), stdout);
        return 0;
    case kestrel::CommandLine::Action::version:
        std::printf("kestrel %s (build %s)\n", kestrel::build::version, kestrel::build::number);
        return 0;
    case kestrel::CommandLine::Action::refuse:
        std::fprintf(stderr, "kestrel: %s\n%s", qPrintable(line.error), qPrintable(kestrel::CommandLine::usage()));
        return 2;
    case kestrel::CommandLine::Action::run:
        break;
    }

    // Only the desktop needs a display; headless runs where there is none.
    if (!line.headless)
        kestrel::HighlightPage::prepareApplication();
    std::unique_ptr<QCoreApplication> app = line.headless ? std::make_unique<QCoreApplication>(argc, argv)
                                                          : std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kestrel"));
    QCoreApplication::setApplicationVersion(QLatin1StringView(kestrel::build::version));
    // Requests to other machines (model sources) follow the system's proxy settings; those to
    // this machine never use a proxy.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    kestrel::SingleInstance instance;
    switch (instance.claim(!line.headless)) {
    case kestrel::SingleInstance::Outcome::handedOver:
        if (line.headless) {
            std::fputs("kestrel: Kestrel is already running\n", stderr);
            return 1;
        }
        qCInfo(lcCore, "Kestrel is already running: asked it to show its window");
        return 0;
    case kestrel::SingleInstance::Outcome::first:
    case kestrel::SingleInstance::Outcome::unreachable:
        break;
    }

    quitOnSignals(*app);
    qCInfo(lcCore, "Kestrel %s (%s) started", kestrel::build::version, kestrel::build::number);
    kestrel::Application::Options options;
    options.stopOnPortConflict = line.headless;
    if (!line.headless)
        options.confirmRestart = &kestrel::DesktopWiring::confirmRestart;
    // At quit the OpenCode child gets its short grace to exit (the supervisor listens for
    // aboutToQuit); one that outlives us is reaped through its pid file at the next start.
    kestrel::Application services(options);
    int exitCode = 0;
    QObject::connect(&services, &kestrel::Application::portTaken, app.get(), [&exitCode](quint16 port) {
        std::fprintf(stderr, "kestrel: port %u is in use; is another copy of Kestrel running?\n", unsigned(port));
        exitCode = 1;
        QCoreApplication::exit(1);
    });

    std::unique_ptr<kestrel::DesktopWiring> desktop;
    if (!line.headless) {
        desktop = std::make_unique<kestrel::DesktopWiring>(services);
        kestrel::DesktopShell &shell = desktop->shell();
        QObject::connect(&instance, &kestrel::SingleInstance::showRequested, &shell, &kestrel::DesktopShell::reopen);
        QObject::connect(&shell, &kestrel::DesktopShell::ready, &shell, [] { qCInfo(lcCore, "desktop ready"); });
        shell.start(line.loginItem);
    }
    const int loopResult = app->exec();
    desktop.reset();
    return exitCode != 0 ? exitCode : loopResult;
}
