/*
 * Finds the opencode executable by testing candidate paths, keeping no state between calls.
 * locate() goes through the quick places and returns nothing when they fail, which leaves the slow
 * askLoginShell() to the caller. defaultSearchList() and inCheckout() supply paths for the search
 * list that locate() is given. Every path found by a search has passed isExecutableFile().
 */
#include "host/opencode/opencodelocator.h"

#include "kit/core/descriptorlimit.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <pwd.h>
#include <unistd.h>

namespace kestrel::OpenCodeLocator {

// A folder has execute permission too, hence isFile(); a link to a program passes. A relative path
// would depend on the working folder.
bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() && info.isExecutable();
}

// With home "/home/me", "~/bin/x" becomes "/home/me/bin/x", since mid(1) keeps the slash.
// "~other/x" is not expanded.
QString expandHome(const QString &path, const QString &home)
{
    if (path == u"~")
        return home;
    if (path.startsWith(u"~/"))
        return home + path.mid(1);
    return path;
}

QStringList defaultSearchList(const QString &home)
{
    // The order matters: locate() takes the first that is executable, so an "opencode2" is used
    // only when no earlier place has a program.
    const QStringList places{
        QStringLiteral("/usr/local/bin/opencode"),           QStringLiteral("/usr/bin/opencode"),
        QStringLiteral("~/.local/bin/opencode"),             QStringLiteral("~/.npm-global/bin/opencode"),
        QStringLiteral("~/.opencode/bin/opencode"),          QStringLiteral("~/.bun/bin/opencode"),
        QStringLiteral("/home/linuxbrew/.linuxbrew/bin/opencode"), QStringLiteral("/opt/homebrew/bin/opencode"),
        QStringLiteral("/usr/local/bin/opencode2"),          QStringLiteral("/opt/homebrew/bin/opencode2"),
    };
    QStringList out;
    for (const QString &place : places)
        out.append(expandHome(place, home));
    return out;
}

std::optional<QString> inCheckout(const QString &programFolder)
{
    // Where the build puts the programs: <build>/src, the build folder in the checkout.
    if (QFileInfo(programFolder).fileName() != u"src")
        return std::nullopt;
    // For "/co/build/src" the two steps up give "/co/.tools/…"; cleanPath() works on the text and
    // does not resolve links.
    const QString candidate = QDir::cleanPath(programFolder + QStringLiteral("/../../.tools/node_modules/"
                                                                             "opencode-linux-x64/bin/opencode"));
    const QFileInfo tools(QDir::cleanPath(programFolder + QStringLiteral("/../../.tools")));
    // A folder of someone else's could hold a planted program.
    if (!isExecutableFile(candidate) || !tools.isDir() || tools.ownerId() != ::getuid())
        return std::nullopt;
    return candidate;
}

std::optional<QString> onPath(const QString &path)
{
    // From "bin::/usr/bin" only "/usr/bin/opencode" is tried.
    for (const QString &entry : path.split(u':', Qt::SkipEmptyParts)) {
        if (!QDir::isAbsolutePath(entry))
            continue;
        const QString candidate = QDir(entry).filePath(QStringLiteral("opencode"));
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<QString> locate(const QString &configured, const QString &path, const QStringList &searchList,
                              const QString &home)
{
    // A setting that names no executable does not end the search. The caller can tell by comparing
    // the result with the setting, as OpenCodeProcess::launch() does for its warning.
    if (!configured.isEmpty()) {
        const QString expanded = expandHome(configured, home);
        if (isExecutableFile(expanded))
            return expanded;
    }
    if (auto found = onPath(path))
        return found;
    for (const QString &candidate : searchList) {
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

QString userLoginShell()
{
    // getpwuid() returns storage that a later call may overwrite, so the shell is copied at once.
    // A missing entry, an empty shell or one that can't be executed falls back to /bin/sh.
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_shell && *entry->pw_shell) {
        const QString shell = QString::fromLocal8Bit(entry->pw_shell);
        if (isExecutableFile(shell))
            return shell;
    }
    return QStringLiteral("/bin/sh");
}

std::optional<QString> askLoginShell(const QString &shell, std::chrono::milliseconds timeout)
{
    QProcess process;
    // Error output stays apart, so a profile's warnings can't be taken for the answer's last line.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // A profile that reads input gets end of file instead of waiting for someone to type.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setChildProcessModifier(&restoreDescriptorLimitInChild);
    process.start(shell, {QStringLiteral("-lc"), QStringLiteral("command -v opencode")});
    if (!process.waitForStarted(int(timeout.count())))
        return std::nullopt;
    // Starting and finishing each get the full timeout. A shell that overruns is killed and given
    // a second to be collected.
    if (!process.waitForFinished(int(timeout.count()))) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // Profiles may print their own lines first; the answer is the last one.
    const QString path = lines.isEmpty() ? QString() : lines.last().trimmed();
    // The exit code is not looked at. `command -v` may also print an alias definition or a bare
    // function name, and this check turns both down.
    if (isExecutableFile(path))
        return path;
    return std::nullopt;
}

} // namespace kestrel::OpenCodeLocator
