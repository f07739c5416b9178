#pragma once

#include "kit/model/project.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrel {

// The worktrees of the last project list OpenCode gave, kept on disk (owner only), so that the
// file requests serve OpenCode's projects while it starts, restarts or has failed, and after
// Kestrel itself restarts. Bound to the main thread.
class KnownProjects {
public:
    // A file larger than this, or holding more worktrees, is not ours: read as empty.
    static constexpr qint64 fileByteLimit = 4 * 1024 * 1024;
    static constexpr qsizetype worktreeLimit = 10000;

    explicit KnownProjects(QString path);

    // Kept in Kestrel's data folder.
    static KnownProjects &shared();

    const QString &path() const { return m_path; }
    QStringList worktrees() const;
    // Replaces what is kept by the worktrees of this list; written only when they changed.
    void remember(const QList<Project> &projects);

private:
    QString m_path;
    mutable std::optional<QStringList> m_worktrees;
};

} // namespace kestrel
