/*
 * Keeps a list of worktree paths in memory, backed by a JSON array on disk. The first call that
 * needs the list loads it, and later reads come from memory. A new list is compared with the
 * loaded one, then replaces it in memory before being written out.
 */
#include "host/files/knownprojects.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/paths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace kestrel {

KnownProjects::KnownProjects(QString path) : m_path(std::move(path)) {}

KnownProjects &KnownProjects::shared()
{
    static KnownProjects instance(paths::dataDir() + QStringLiteral("/opencode-projects.json"));
    return instance;
}

QStringList KnownProjects::worktrees() const
{
    if (m_worktrees)
        return *m_worktrees;
    // Set before the file is read, so a missing, oversized or malformed file counts as an empty
    // list and is not read again at the next call.
    m_worktrees.emplace();
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > fileByteLimit)
        return *m_worktrees;
    const QJsonArray list = QJsonDocument::fromJson(file.read(fileByteLimit)).array();
    if (list.size() > worktreeLimit)
        return *m_worktrees;
    for (const QJsonValue &value : list) {
        // Only absolute paths: a worktree is compared with a client's root.
        const QString worktree = value.toString();
        // A value that is no string becomes an empty path, which is not absolute, and is skipped.
        if (QDir::isAbsolutePath(worktree) && !worktree.contains(QChar(0)))
            m_worktrees->append(worktree);
    }
    return *m_worktrees;
}

void KnownProjects::remember(const QList<Project> &projects)
{
    QStringList worktrees;
    for (const Project &project : projects) {
        if (QDir::isAbsolutePath(project.worktree) && !worktrees.contains(project.worktree))
            worktrees.append(project.worktree);
    }
    // Order counts: "/a", "/b" after "/b", "/a" is written again. A list over the limit leaves the
    // previous one in place, since worktrees() would read it back as empty.
    if (worktrees.size() > worktreeLimit || worktrees == this->worktrees())
        return;
    m_worktrees = worktrees;
    // Owner only, whatever the umask: the list tells which folders the Mac's devices may open.
    const auto written =
        files::writeFile(m_path, QJsonDocument(QJsonArray::fromStringList(worktrees)).toJson(QJsonDocument::Compact));
    if (!written)
        qCWarning(lcServer, "cannot keep OpenCode's project list: %s", qUtf8Printable(written.error().message));
}

} // namespace kestrel
