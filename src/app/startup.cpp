#include "app/startup.h"

#include "app/application.h"
#include "app/commandline.h"
#include "app/singleinstance.h"
#include "kit/core/background.h"
#include "kit/core/buildinfo.h"
#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/net/portholder.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kestrel::startup {

namespace {

int s_signalFds[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(s_signalFds[0], &byte, 1);
}

} // namespace

std::optional<int> answer(const CommandLine &line, const QString &usage)
{
    switch (line.action) {
    case CommandLine::Action::help:
        std::fputs(qPrintable(usage), stdout);
        return 0;
    case CommandLine::Action::version:
        std::printf("kestrel %s (build %s)\n", build::version, build::number);
        return 0;
    case CommandLine::Action::refuse:
        std::fprintf(stderr, "kestrel: %s\n%s", qPrintable(line.error), qPrintable(usage));
        return 2;
    case CommandLine::Action::run:
        break;
    }
    return std::nullopt;
}

QString portTakenText(quint16 port, const std::optional<PortHolder> &holder, const QString &settingsFile)
{
    const QString taken = QStringLiteral("kestrel: port ") + QString::number(port) + QStringLiteral(" is in use");
    const QString remedy = QStringLiteral("quit it, or choose another port with ServerPort in ") + settingsFile;
    if (holder)
        return taken + QStringLiteral(" by ") + holder->describe() + QStringLiteral("; ") + remedy + u'\n';
    return taken + QStringLiteral("; is another copy of Kestrel running? If so, ") + remedy + u'\n';
}

QString headlessRunningText(qint64 pid)
{
    const QString process = QString::number(pid);
    return QStringLiteral("kestrel: Kestrel is already running without a window (process ") + process +
           QStringLiteral(") on the same data folder. Quit it first (Ctrl+C in its terminal, or kill ") + process +
           QStringLiteral("), then start Kestrel again.\n");
}

void describeApplication()
{
    QCoreApplication::setApplicationName(QStringLiteral("Kestrel"));
    QCoreApplication::setApplicationVersion(QLatin1StringView(build::version));
    // Requests to other machines (model sources) follow the system's proxy settings; those to
    // this machine never use a proxy.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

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

void execHeadless(int argc, char **argv)
{
    // The folder of this executable as the kernel knows it, never a search path from the
    // environment that someone else could plant a program into.
    QByteArray program;
    {
        int probeArgc = 1;
        QCoreApplication probe(probeArgc, argv);
        program = QFile::encodeName(QCoreApplication::applicationDirPath() + u'/'
                                    + QLatin1StringView(headlessProgramName));
    }
    std::vector<char *> arguments{program.data()};
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(program.constData(), arguments.data());
    const int error = errno;
    qCWarning(lcCore, "cannot start %s (%s): serving from this process, the desktop's libraries loaded",
              program.constData(), std::strerror(error));
}

int runHeadless(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    describeApplication();

    SingleInstance instance;
    if (instance.claim(SingleInstance::Role::headless) == SingleInstance::Outcome::handedOver) {
        std::fputs("kestrel: Kestrel is already running\n", stderr);
        return 1;
    }

    quitOnSignals(app);
    qCInfo(lcCore, "Kestrel %s (%s) started", build::version, build::number);
    Application::Options options;
    // Without a window to show a taken port in, it ends the start.
    options.stopOnPortConflict = true;
    // At quit the OpenCode child gets its short grace to exit (the supervisor listens for
    // aboutToQuit); one that outlives us is reaped through its pid file at the next start.
    Application services(options);
    int exitCode = 0;
    QObject::connect(&services, &Application::portTaken, &app, [&exitCode](quint16 port) {
        std::fputs(qPrintable(portTakenText(port, PortHolder::find(port), Settings::shared().filePath())), stderr);
        exitCode = 1;
        QCoreApplication::exit(1);
    });
    const int loopResult = QCoreApplication::exec();
    finishBackgroundWork(quitWait);
    return exitCode != 0 ? exitCode : loopResult;
}

} // namespace kestrel::startup
