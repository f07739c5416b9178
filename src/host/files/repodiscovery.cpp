/*
 * Finds git working copies by walking a few folders of the home folder, and shares one result
 * among callers. A call to discover() takes one of three paths: it returns a fresh cached list,
 * waits for the scan under way, or starts a scan in the background. The cache, the scanning flag
 * and the waiters sit in a shared state without a lock, so they are touched only outside the
 * background job.
 */
#include "host/files/repodiscovery.h"

#include "kit/core/wakeup.h"
#include "kit/core/background.h"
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

struct RepoDiscovery::State {
    struct Scan {
        std::chrono::steady_clock::time_point at;
        QStringList paths;
    };
    std::optional<Scan> cache;
    bool scanning = false;
    std::vector<std::shared_ptr<WakeUp>> waiting;
};

RepoDiscovery::RepoDiscovery(QString home, Clock clock)
    : m_home(std::move(home)), m_clock(std::move(clock)), m_state(std::make_shared<State>())
{
}

RepoDiscovery &RepoDiscovery::shared()
{
    static RepoDiscovery instance(QDir::homePath());
    return instance;
}

// (Named awaitables and one co_return at the end: GCC 12 mishandles awaited temporaries.)
QCoro::Task<QStringList> RepoDiscovery::discover()
{
    // The coroutine holds its own share of the state, and the job its own copy of the home path,
    // so nothing after a wait reads the object.
    const auto state = m_state;
    const auto now = m_clock();
    QStringList found;
    if (state->cache && now - state->cache->at < cacheLife) {
        found = state->cache->paths;
    } else if (state->scanning) {
        const auto wake = std::make_shared<WakeUp>();
        state->waiting.push_back(wake);
        co_await *wake;
        // Age is not checked again here: a scan that outlasted the cache life still answers those
        // who waited for it.
        if (state->cache)
            found = state->cache->paths;
    } else {
        state->scanning = true;
        auto scanning = inBackground([home = m_home] {
            QStringList paths;
            for (const QString &root : roots())
                scan(home + u'/' + root, 0, paths);
            return paths;
        });
        found = co_await scanning;
        // Age counts from before the scan: one that took 10 seconds stays fresh for 50 more. Cache
        // and flag are set before the waiters wake, as they read the cache.
        state->cache = State::Scan{now, found};
        state->scanning = false;
        qCInfo(lcDiscovery, "discovered %lld repos", qlonglong(found.size()));
        for (const auto &wake : std::exchange(state->waiting, {}))
            wake->fire();
    }
    co_return found;
}

void RepoDiscovery::scan(const QString &folder, int depth, QStringList &found)
{
    if (!QFileInfo(folder).isDir())
        return;
    // A plain file named .git counts too, as linked worktrees and submodules have.
    if (QFileInfo::exists(folder + QStringLiteral("/.git"))) {
        found.append(folder);
        return;
    }
    // Tested after the .git check, so src/a/b/c (depth 3) can still be found, but nothing below
    // it.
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
