#include "host/server/projectroots.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kestrel {

using ProjectFileServer::Failure;
using ProjectFileServer::HeldRoot;

ProjectFileServer::Outcome<HeldRoot> ProjectRoots::root(const QString &listed, const QString &sent,
                                                        const QString &path, const QString &home)
{
    const QString key = ProjectFileServer::expandRoot(listed, home);
    std::optional<HeldRoot> held;
    {
        const std::lock_guard lock(m_mutex);
        if (const auto it = m_roots.constFind(key); it != m_roots.cend())
            held = *it;
    }
    if (held) {
        // Where the root's path leads now, links followed, against the folder held. The
        // request is served beneath the held folder either way; this only tells a client why
        // the project's path no longer reaches it.
        struct stat now;
        struct stat was;
        if (::fstat(held->held->fd(), &was) != 0)
            return Failure{Failure::Kind::system, sent, QString::fromLocal8Bit(std::strerror(errno))};
        const bool found = ::stat(QFile::encodeName(key).constData(), &now) == 0;
        const int error = found ? 0 : errno;
        if (found && now.st_dev == was.st_dev && now.st_ino == was.st_ino)
            return *held;
        if (was.st_nlink > 0) {
            // A link, or something else, stands where the root was: whatever the path names
            // below it lies outside the folder that is the project.
            if (error == ENOENT)
                return Failure{Failure::Kind::missing, sent, {}};
            return Failure{Failure::Kind::outside, path.isEmpty() ? sent : path, {}};
        }
        const std::lock_guard lock(m_mutex);
        if (const auto it = m_roots.constFind(key); it != m_roots.cend() && it->held == held->held)
            m_roots.erase(it);
    }
    auto fresh = ProjectFileServer::holdRoot(key, home);
    if (!fresh) {
        Failure failure = fresh.error();
        failure.path = sent;
        return failure;
    }
    const std::lock_guard lock(m_mutex);
    // Two first requests at once: the root held first is the one every request is served from.
    const auto it = m_roots.constFind(key);
    if (it != m_roots.cend())
        return *it;
    m_roots.insert(key, *fresh);
    return *fresh;
}

void ProjectRoots::keepOnly(const QStringList &listed, const QString &home)
{
    const std::lock_guard lock(m_mutex);
    if (m_roots.isEmpty())
        return;
    // The list may hold thousands of worktrees, as written; only a held root not found as
    // written is looked for among them expanded.
    const QSet<QString> written(listed.cbegin(), listed.cend());
    m_roots.removeIf([&](const auto &it) {
        if (written.contains(it.key()))
            return false;
        return std::none_of(listed.cbegin(), listed.cend(), [&](const QString &entry) {
            return ProjectFileServer::expandRoot(entry, home) == it.key();
        });
    });
}

qsizetype ProjectRoots::heldCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_roots.size();
}

} // namespace kestrel
