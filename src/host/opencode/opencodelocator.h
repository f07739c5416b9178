#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace kestrel::OpenCodeLocator {

// Where the `opencode` executable is, looked for in the order a user expects: the
// "OpenCodeBinary" setting, the PATH Kestrel inherited, the usual install places, and last the
// login shell (which may read a profile that sets PATH further).

bool isExecutableFile(const QString &path);
// "~" and "~/…" against `home`; every other path as it stands.
QString expandHome(const QString &path, const QString &home);
// Where npm, the official installer, bun and Homebrew put the executable.
QStringList defaultSearchList(const QString &home);
// The release scripts/install-opencode.sh put into the checkout whose build folder holds the
// program (`<checkout>/build/src/kestrel`: two folders up from its `src`), so that the program
// run directly finds what scripts/run.sh started it with. Only one this user owns counts.
std::optional<QString> inCheckout(const QString &programFolder);
// The first executable "opencode" in a PATH value; relative and empty entries are skipped,
// since they would name Kestrel's own working folder.
std::optional<QString> onPath(const QString &path);
// Everything but the login shell, in order.
std::optional<QString> locate(const QString &configured, const QString &path, const QStringList &searchList,
                              const QString &home);

// The user's login shell from the password database, else /bin/sh.
QString userLoginShell();
// `command -v opencode` in a login shell; blocks for up to twice `timeout`, so it runs off the
// main thread. Only an answer naming an executable file counts.
std::optional<QString> askLoginShell(const QString &shell, std::chrono::milliseconds timeout);

} // namespace kestrel::OpenCodeLocator
