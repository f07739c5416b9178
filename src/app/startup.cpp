/*
 * Carries a launch from its parsed command line to an exit code: it answers requests that need no
 * start, probes for a display, hands over to the headless program, or runs the services without
 * windows. checkDisplay makes trial connections itself, because Qt would abort where this code can
 * explain. runHeadless claims the single instance before it creates the services, then runs the
 * event loop until it is told to quit or the port proves taken. Signals reach that loop through a
 * socket pair in file-wide state, so quitOnSignals needs an application object first.
 */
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
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QNetworkProxyFactory>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kestrel::startup {

namespace {

// The handler writes to [0] and the notifier reads from [1]. They are file-wide because the
// handler receives nothing but the signal number.
int s_signalFds[2] = {-1, -1};

// Does no more than a write, which is allowed inside a signal handler where Qt calls are not. The
// byte's value means nothing; its arrival wakes the event loop, which does the quitting.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(s_signalFds[0], &byte, 1);
}

// Whether an X server takes a connection as Qt's xcb platform makes one (the display named
// by DISPLAY, the XAUTHORITY cookie): the library is loaded only to ask.
std::optional<QString> xcbProblem()
{
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    void *library = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        return QStringLiteral("the X client library libxcb.so.1 is missing");
    const auto connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
    std::optional<QString> problem;
    if (!connect || !hasError || !disconnect) {
        problem = QStringLiteral("libxcb.so.1 lacks xcb_connect");
    } else {
        // Null for the name makes xcb read DISPLAY itself; the second null says the screen number
        // is not wanted. A failed attempt also returns a connection object, so the error has to be
        // asked for separately, and disconnect is called in either case.
        void *connection = connect(nullptr, nullptr);
        switch (hasError(connection)) {
        case 0: break;
        case 5: problem = QStringLiteral("that is not a display name"); break;
        case 6: problem = QStringLiteral("it has no such screen"); break;
        default: problem = QStringLiteral("nothing answers there, or it refused this user"); break;
        }
        disconnect(connection);
    }
    ::dlclose(library);
    return problem;
}

// Whether a Wayland compositor listens where WAYLAND_DISPLAY names.
std::optional<QString> waylandProblem(const QString &display)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!display.startsWith(u'/') && runtime.isEmpty())
        return QStringLiteral("XDG_RUNTIME_DIR is not set");
    // An absolute display is the whole path; otherwise it is a name in the runtime folder:
    // wayland-1 under /run/user/1000 becomes /run/user/1000/wayland-1.
    const QByteArray path = QFile::encodeName(display.startsWith(u'/') ? display : runtime + u'/' + display);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, since the terminating zero needs a byte: with a 108-byte
    // sun_path the longest path is 107. The zeroed address supplies that terminator.
    if (path.size() >= qsizetype(sizeof(address.sun_path)))
        return QStringLiteral("its socket's path is too long");
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!ok)
        return QString::fromLocal8Bit(std::strerror(error));
    return std::nullopt;
}

// The platforms Qt tries, in its order, stopping at the first that opens (and ending the
// process when none does): QT_QPA_PLATFORM's list when set; otherwise X11, or Wayland alone in a
// Wayland session that is not GNOME's, where Qt 6.4 keeps to X11.
QStringList platformsQtTries()
{
    QStringList names;
    // Options after a colon are dropped and case is ignored: "wayland;XCB:name=value" gives
    // wayland, then xcb.
    for (const QString &entry : qEnvironmentVariable("QT_QPA_PLATFORM").split(u';', Qt::SkipEmptyParts))
        names.append(entry.section(u':', 0, 0).trimmed().toLower());
    if (!names.isEmpty())
        return names;
    // Both variables are searched as one lower-case text, so a compound value such as ubuntu:GNOME
    // counts as GNOME.
    const QString desktop =
        (qEnvironmentVariable("XDG_CURRENT_DESKTOP") + u' ' + qEnvironmentVariable("XDG_SESSION_DESKTOP")).toLower();
    if (qEnvironmentVariable("XDG_SESSION_TYPE") == u"wayland" && !desktop.contains(u"gnome"))
        return {QStringLiteral("wayland")};
    return {QStringLiteral("xcb")};
}

// Whether Qt's Wayland platform plugin is in a folder where Qt looks for it: it is a package
// of its own, which a machine with X11 alone may lack.
bool hasWaylandPlugin()
{
    QStringList folders;
    if (const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.isEmpty())
        folders.append(own);
    for (const QString &path : qEnvironmentVariable("QT_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        folders.append(path + QStringLiteral("/platforms"));
    folders.append(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    return std::any_of(folders.cbegin(), folders.cend(), [](const QString &folder) {
        return !QDir(folder).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty();
    });
}

} // namespace

// Walks the platforms Qt would try and returns a default DisplayCheck at the first that opens.
// When they all fail, the outcome is none if neither display variable is set, else unusable with a
// line naming each failure. main goes on without windows after the former and exits after the
// latter.
DisplayCheck checkDisplay()
{
    const QString xDisplay = qEnvironmentVariable("DISPLAY");
    const QString wlDisplay = qEnvironmentVariable("WAYLAND_DISPLAY");
    // libwayland's own choice when none is named.
    const QString wlSocket = wlDisplay.isEmpty() ? QStringLiteral("wayland-0") : wlDisplay;
    const auto waylandFails = [&]() -> std::optional<QString> {
        // The socket is asked first, so when both the compositor and the plugin are missing, the
        // compositor is the one reported.
        if (auto problem = waylandProblem(wlSocket))
            return problem;
        if (!hasWaylandPlugin())
            return QStringLiteral("Qt's Wayland platform plugin is not installed: the package qt6-wayland");
        return std::nullopt;
    };
    QStringList problems;
    bool triedX = false;
    bool triedWayland = false;
    for (const QString &platform : platformsQtTries()) {
        if (platform == u"xcb") {
            triedX = true;
            // An unset DISPLAY fails this platform alone; the next one in the list still gets its
            // turn.
            if (xDisplay.isEmpty()) {
                problems.append(QStringLiteral("an X11 window (Qt goes by X11 here, and DISPLAY is unset)"));
                continue;
            }
            const auto problem = xcbProblem();
            if (!problem)
                return {};
            problems.append(QStringLiteral("the display '") + xDisplay + QStringLiteral("' (") + *problem + u')');
        } else if (platform.startsWith(u"wayland")) {
            triedWayland = true;
            const auto problem = waylandFails();
            if (!problem)
                return {};
            problems.append(QStringLiteral("the Wayland display '") + wlSocket + QStringLiteral("' (") + *problem + u')');
        } else {
            // A platform without a display (offscreen, vnc, …) is the person's choice, and needs none.
            return {};
        }
    }
    // Asked after the loop, because a platform without a display, or a compositor on the default
    // socket, can work with both variables unset.
    if (xDisplay.isEmpty() && wlDisplay.isEmpty()) {
        return {DisplayCheck::Outcome::none,
                QStringLiteral("kestrel: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset): "
                               "running OpenCode and the server without windows, as kestrel --headless does\n")};
    }
    // A display Qt was not going to try: one that would open, or why the one named would not.
    QString other;
    // Example: in a GNOME Wayland session with DISPLAY and QT_QPA_PLATFORM unset, xcb alone was
    // tried, so the display in WAYLAND_DISPLAY is probed here. If it opens, the message gives the
    // setting to use; if not, the reason.
    if (!triedWayland && !wlDisplay.isEmpty()) {
        if (const auto problem = waylandFails())
            other = QStringLiteral("; nor would the Wayland display '") + wlDisplay +
                    QStringLiteral("' that WAYLAND_DISPLAY names (") + *problem + u')';
        else
            other = QStringLiteral("; QT_QPA_PLATFORM=wayland kestrel opens its windows on the Wayland display '") +
                    wlDisplay + u'\'';
    } else if (!triedX && !xDisplay.isEmpty()) {
        if (const auto problem = xcbProblem())
            other = QStringLiteral("; nor would the display '") + xDisplay + QStringLiteral("' that DISPLAY names (") +
                    *problem + u')';
        else
            other = QStringLiteral("; QT_QPA_PLATFORM=xcb kestrel opens its windows on the display '") + xDisplay + u'\'';
    }
    return {DisplayCheck::Outcome::unusable,
            QStringLiteral("kestrel: cannot open ") + problems.join(QStringLiteral(" or ")) + other +
                QStringLiteral("; run kestrel where that display is open, or kestrel --headless for OpenCode and the "
                               "server without windows\n")};
}

// Returns an exit code when the command line is fully dealt with here, and nothing when the
// program should go on to start. A refused line gives 2 and writes to stderr, which leaves stdout
// empty for a caller that reads it.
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

// The text ends in a newline because runHeadless passes it to fputs as it is. Without a known
// holder it asks about another Kestrel instead of asserting one.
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
    // 0 is what runningPid gives until a claim learns the id, and also what an unreadable number
    // in the answer turns into; neither belongs in a kill command.
    if (pid <= 0)
        return QStringLiteral("kestrel: Kestrel is already running on the same data folder. Quit it first, then "
                              "start Kestrel again.\n");
    const QString process = QString::number(pid);
    return QStringLiteral("kestrel: Kestrel is already running without a window (process ") + process +
           QStringLiteral(") on the same data folder. Quit it first (Ctrl+C in its terminal, or kill ") + process +
           QStringLiteral("), then start Kestrel again.\n");
}

QString desktopRunningText(qint64 pid)
{
    // runHeadless also comes here for handedOver, where the running instance did not say what it
    // is and the id stays 0, so this wording makes no mention of windows.
    if (pid <= 0)
        return QStringLiteral("kestrel: Kestrel is already running on the same data folder. Quit it first, then "
                              "start kestrel --headless again.\n");
    const QString process = QString::number(pid);
    return QStringLiteral("kestrel: Kestrel is already running with its windows (process ") + process +
           QStringLiteral(") on the same data folder. Quit it first (Quit in its tray menu or in the Workspace "
                          "window's Kestrel menu, or kill ") +
           process + QStringLiteral("), then start kestrel --headless again.\n");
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
    // Without the pair no handler is installed, and both signals keep the effect they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, s_signalFds) != 0)
        return;
    // A signal that arrives before the event loop runs is not lost: its byte waits in the socket
    // and quits the loop once it starts.
    auto *notifier = new QSocketNotifier(s_signalFds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        // The byte has to be taken out, or the notifier would fire again for the same signal.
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

// Returns only on failure, so a caller needs a next step; main follows it with runHeadless. No
// application object may exist yet, as a temporary one is created here.
void execHeadless(int argc, char **argv)
{
    // The folder of this executable as the kernel knows it, never a search path from the
    // environment that someone else could plant a program into.
    QByteArray program;
    {
        // applicationDirPath needs an application object. A count of 1 shows Qt the program name
        // alone, so it takes no options out of argv. The block ends the probe before runHeadless
        // creates its own.
        int probeArgc = 1;
        QCoreApplication probe(probeArgc, argv);
        program = QFile::encodeName(QCoreApplication::applicationDirPath() + u'/'
                                    + QLatin1StringView(headlessProgramName));
    }
    // The entries point into program and argv without copying, so program must stay unchanged
    // until execv. The full path takes the place of argv[0].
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
    // A launch that finds another instance ends here, before the services are created. unreachable
    // goes on: it means that listening for later launches failed, not that another instance
    // answered.
    switch (instance.claim(SingleInstance::Role::headless)) {
    case SingleInstance::Outcome::headlessRunning:
        std::fputs(qPrintable(headlessRunningText(instance.runningPid())), stderr);
        return 1;
    case SingleInstance::Outcome::desktopRunning:
    case SingleInstance::Outcome::handedOver:
        std::fputs(qPrintable(desktopRunningText(instance.runningPid())), stderr);
        return 1;
    case SingleInstance::Outcome::first:
    case SingleInstance::Outcome::unreachable:
        break;
    }

    quitOnSignals(app);
    qCInfo(lcCore, "Kestrel %s (%s) started", build::version, build::number);
    Application::Options options;
    // Without a window to show a taken port in, it ends the start.
    options.stopOnPortConflict = true;
    // At quit the OpenCode child gets its short grace to exit (the supervisor listens for
    // aboutToQuit); one that outlives us is reaped through its pid file at the next start.
    Application services(options);
    // Set in the handler and read after the loop, so a taken port yields 1 whatever code the loop
    // returns. The lambda holds a reference to it, so it has to outlive the loop.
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
