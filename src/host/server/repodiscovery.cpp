/*
 * Finds git repositories under a fixed set of folders in the home folder and keeps the result for
 * a while. A call to discover within cacheLife of the last scan returns the stored paths, an empty
 * list included; a later one walks the roots afresh through the recursive scan, which appends to
 * one shared list.
 */
#include "host/server/repodiscovery.h"

#include "kit/core/log.h"

#include <QDir>
#include <QFileInfo>

namespace kestrel {

const QStringList &RepoDiscovery::roots()
{
    static const QStringList names{QStringLiteral("www"), QStringLiteral("Projects"), QStringLiteral("Developer"),
                                   QStringLiteral("Code"), QStringLiteral("src")};
    return names;
}

const QStringList &RepoDiscovery::skipNames()
{
    static const QStringList names{QStringLiteral("node_modules"), QStringLiteral("Pods"),
                                   QStringLiteral("vendor"),       QStringLiteral(".build"),
                                   QStringLiteral("DerivedData"),  QStringLiteral("Library"),
                                   QStringLiteral("dist"),         QStringLiteral("build"),
                                   QStringLiteral("target")};
    return names;
}

RepoDiscovery::RepoDiscovery(QString home, Clock clock) : m_home(std::move(home)), m_clock(std::move(clock)) {}

RepoDiscovery &RepoDiscovery::shared()
{
    static RepoDiscovery instance(QDir::homePath());
    return instance;
}

QStringList RepoDiscovery::discover()
{
    const auto now = m_clock();
    if (m_cache && now - m_cache->at < cacheLife)
        return m_cache->paths;
    QStringList found;
    for (const QString &root : roots())
        scan(m_home + u'/' + root, 0, found);
    m_cache = Scan{now, found};
    qCInfo(lcDiscovery, "discovered %lld repos", qlonglong(found.size()));
    return found;
}

void RepoDiscovery::scan(const QString &folder, int depth, QStringList &found)
{
    if (!QFileInfo(folder).isDir())
        return;
    // A .git file counts as well as a folder. Nothing below a repository is searched, so one
    // nested in another is not listed.
    if (QFileInfo::exists(folder + QStringLiteral("/.git"))) {
        found.append(folder);
        return;
    }
    // Tested after .git: a folder at depth maxDepth still lists its children, and those, at
    // maxDepth + 1, are only checked for being repositories. The limit also ends a walk through
    // links that loop.
    if (depth > maxDepth)
        return;
    // Without QDir::Hidden, dot entries are left out; links to folders are followed.
    const QStringList entries = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &entry : entries) {
        if (!skipNames().contains(entry))
            scan(folder + u'/' + entry, depth + 1, found);
    }
}

} // namespace kestrel
