#pragma once

#include <QString>

#include <chrono>
#include <optional>

class QCoreApplication;

namespace kestrel {

struct CommandLine;
struct PortHolder;

// What both programs do at start: `kestrel` (the desktop) and `kestrel-headless` (the services
// alone, which link none of the desktop's libraries).
namespace startup {

// How long the quit waits for the background pool once the event loop ended. The git runs the
// file requests started are ended by then; work that still runs (a large file read) is not
// waited out.
inline constexpr std::chrono::milliseconds quitWait{500};

// The headless program's file name, beside `kestrel` in the same folder.
inline constexpr char headlessProgramName[] = "kestrel-headless";

// Help, version or a refusal: printed, and the exit status returned; nothing when the line
// asks to run. `usage` is the program's own.
std::optional<int> answer(const CommandLine &line, const QString &usage);

// The one line a headless start ends with when another process holds the server's port.
QString portTakenText(quint16 port, const std::optional<PortHolder> &holder, const QString &settingsFile);

// What a launch says when a headless Kestrel already serves the same data; pid 0 when unknown.
QString headlessRunningText(qint64 pid);
// What a headless launch says beside a desktop Kestrel on the same data; pid 0 when unknown.
QString desktopRunningText(qint64 pid);

// Whether the desktop can open its windows, found before Qt is asked to (which, given no
// display, ends the process with an abort).
struct DisplayCheck {
    enum class Outcome { usable, none, unusable };
    Outcome outcome = Outcome::usable;
    QString line; // what to print, ending in a newline; empty when usable
};
DisplayCheck checkDisplay();

// Name, version and proxy use, set once the application object exists.
void describeApplication();

// SIGINT and SIGTERM end the event loop normally, so shut-down runs as after Quit.
void quitOnSignals(QCoreApplication &app);

// Replaces this process with the headless program beside it, with the same arguments and
// environment. Returns only when that failed, having said why.
void execHeadless(int argc, char **argv);

// OpenCode and the server alone, until quit or signalled; the exit status.
int runHeadless(int argc, char **argv);

} // namespace startup

} // namespace kestrel
