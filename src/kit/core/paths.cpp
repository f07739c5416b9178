#include "kit/core/paths.h"

#include <QDir>
#include <QStandardPaths>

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

QString ensured(const QString &path)
{
    QDir().mkpath(path);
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
