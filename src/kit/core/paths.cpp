#include "kit/core/paths.h"

#include "kit/core/filemodes.h"

#include <QDir>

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
// umask, and an existing one of ours left more open is closed again. A base folder made on
// the way gets the owner-only mode too; one already there is the user's.
QString ensured(const QString &path)
{
    std::ignore = files::makeOwnFolder(path);
    return path;
}

} // namespace

QString xdgConfigHome() { return base("XDG_CONFIG_HOME", ".config"); }
QString xdgDataHome() { return base("XDG_DATA_HOME", ".local/share"); }
QString xdgCacheHome() { return base("XDG_CACHE_HOME", ".cache"); }

QString configDir() { return ensured(xdgConfigHome() + QStringLiteral("/kestrel")); }
QString dataDir() { return ensured(xdgDataHome() + QStringLiteral("/kestrel")); }
QString cacheDir() { return ensured(xdgCacheHome() + QStringLiteral("/kestrel")); }

QString expandHome(const QString &path)
{
    if (path == u"~")
        return QDir::homePath();
    if (path.startsWith(u"~/"))
        return QDir::homePath() + path.mid(1);
    return path;
}

} // namespace kestrel::paths
