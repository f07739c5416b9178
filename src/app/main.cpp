#include "application.h"
#include "kit/core/buildinfo.h"
#include "kit/core/log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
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
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Kestrel"));
    QCoreApplication::setApplicationVersion(QLatin1StringView(kestrel::build::version));
    quitOnSignals(app);
    qCInfo(lcCore, "Kestrel %s (%s) started", kestrel::build::version, kestrel::build::number);
    // At quit the OpenCode child gets its short grace to exit (the supervisor listens for
    // aboutToQuit); one that outlives us is reaped through its pid file at the next start.
    kestrel::Application services;
    return app.exec();
}
