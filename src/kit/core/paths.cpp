#include "kit/core/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::paths {
namespace {

QString base(const char *variable, const char *fallback)
{
    const QString fromEnv = qEnvironmentVariable(variable);
    // The XDG rules ignore relative values.
    if (!fromEnv.isEmpty() && QDir::isAbsolutePath(fromEnv))
        return QDir::cleanPath(fromEnv);
    return QDir::homePath() + u'/' + QLatin1StringView(fallback);
}

// Kestrel's own folders hold its settings, keys, tokens and pid file: owner only, whatever the
// umask, and an existing one of ours left more open is closed again.
QString ensured(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno == EEXIST) {
        struct stat st {};
        if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
            && (st.st_mode & 077) != 0)
            ::chmod(native.constData(), 0700);
    }
    return path;
}

} // namespace

QString xdgConfigHome() { return base("XDG_CONFIG_HOME", ".config"); }
QString xdgDataHome() { return base("XDG_DATA_HOME", ".local/share"); }
QString xdgCacheHome() { return base("XDG_CACHE_HOME", ".cache"); }

QString configDir() { return ensured(xdgConfigHome() + QStringLiteral("/kestrel")); }
QString dataDir() { return ensured(xdgDataHome() + QStringLiteral("/kestrel")); }
QString cacheDir() { return ensured(xdgCacheHome() + QStringLiteral("/kestrel")); }

} // namespace kestrel::paths
