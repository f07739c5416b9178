#pragma once

#include <QString>
#include <QStringList>

namespace kestrel {

// What the command line asks for. It follows the usual habits: --help and --version print and
// exit, anything unknown is refused with the usage.
struct CommandLine {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    bool headless = false;  // the services alone, no windows or tray
    bool loginItem = false; // started by the desktop session at login: no window opens
    QString error;          // refuse: what was wrong

    // The arguments without the program name.
    static CommandLine parse(const QStringList &arguments);
    static QString usage();
    // `kestrel-headless`'s, which reads the same line and always runs without windows: `kestrel`
    // hands its own arguments over to it, with a display or without one.
    static QString headlessUsage();
};

} // namespace kestrel
