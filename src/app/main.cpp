// `kestrel`: the desktop, its tray and windows over the services. `--headless` hands over to
// `kestrel-headless` beside it, so a server maps none of the desktop's libraries.
#include "app/application.h"
#include "app/commandline.h"
#include "app/desktopwiring.h"
#include "app/singleinstance.h"
#include "app/startup.h"
#include "desktop/engines/previewengines.h"
#include "kit/core/background.h"
#include "kit/core/buildinfo.h"
#include "kit/core/log.h"

#include <QApplication>

#include <cstdio>

// Nothing before the display check needs a display, so help, version and a refused command line
// work on a machine without one. The instance claim, the services and the desktop follow, in that
// order.
int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const kestrel::CommandLine line = kestrel::CommandLine::parse(arguments);
    if (const auto status = kestrel::startup::answer(line, kestrel::CommandLine::usage()))
        return *status;
    if (line.headless) {
        // On success this process becomes the other program and the call does not return.
        kestrel::startup::execHeadless(argc, argv);
        // Only when that program is missing: the same services, from this process.
        return kestrel::startup::runHeadless(argc, argv);
    }

    // Qt ends the process with an abort when it cannot open a display: asked first.
    const kestrel::startup::DisplayCheck display = kestrel::startup::checkDisplay();
    if (display.outcome != kestrel::startup::DisplayCheck::Outcome::usable)
        std::fputs(qPrintable(display.line), stderr);
    if (display.outcome == kestrel::startup::DisplayCheck::Outcome::unusable)
        return 1;
    if (display.outcome == kestrel::startup::DisplayCheck::Outcome::none) {
        kestrel::startup::execHeadless(argc, argv);
        return kestrel::startup::runHeadless(argc, argv);
    }

    // QApplication keeps references to the argument count and array it is given, so withEngine
    // comes first and outlives app.
    kestrel::engines::ApplicationArguments withEngine(argc, argv);
    QApplication app(withEngine.argc(), withEngine.argv());
    kestrel::startup::describeApplication();

    kestrel::SingleInstance instance;
    // Claimed before the services exist, so a launch that finds another instance leaves without
    // starting them. With unreachable the start goes on, though later launches cannot find this
    // one.
    switch (instance.claim(kestrel::SingleInstance::Role::desktop)) {
    case kestrel::SingleInstance::Outcome::handedOver:
    case kestrel::SingleInstance::Outcome::desktopRunning:
        qCInfo(lcCore, "Kestrel is already running: asked it to show its window");
        return 0;
    case kestrel::SingleInstance::Outcome::headlessRunning:
        std::fputs(qPrintable(kestrel::startup::headlessRunningText(instance.runningPid())), stderr);
        return 1;
    case kestrel::SingleInstance::Outcome::first:
    case kestrel::SingleInstance::Outcome::unreachable:
        break;
    }

    kestrel::startup::quitOnSignals(app);
    qCInfo(lcCore, "Kestrel %s (%s) started", kestrel::build::version, kestrel::build::number);
    kestrel::Application::Options options;
    // A static function, so it can be handed over before a DesktopWiring exists.
    options.confirmRestart = &kestrel::DesktopWiring::confirmRestart;
    kestrel::Application services(options);

    auto desktop = std::make_unique<kestrel::DesktopWiring>(services);
    kestrel::DesktopShell &shell = desktop->shell();
    // Connected before start, so a signal sent while the shell starts is not missed.
    QObject::connect(&instance, &kestrel::SingleInstance::showRequested, &shell, &kestrel::DesktopShell::reopen);
    QObject::connect(&shell, &kestrel::DesktopShell::ready, &shell, [] { qCInfo(lcCore, "desktop ready"); });
    shell.start(line.loginItem);
    const int result = QApplication::exec();
    // Background work is finished while the desktop and the services still exist; the desktop then
    // goes before the services it was built on, which last until main returns.
    kestrel::finishBackgroundWork(kestrel::startup::quitWait);
    desktop.reset();
    return result;
}
