/*
 * Builds the list by appending one source after another, while a set of the paths already listed
 * decides which later paths are left out. An earlier source therefore wins when two name the same
 * path.
 */
#include "host/files/projectlist.h"

#include <QSet>

#include <algorithm>

namespace kestrel {

Wire::Event projectList(const Project &chats, const QList<Project> &opencode, QStringList folders,
                        QStringList repositories)
{
    QList<Project> list{chats};
    for (const Project &project : opencode) {
        if (project.worktree != chats.worktree)
            list.append(project);
    }
    QSet<QString> seen;
    for (const Project &project : std::as_const(list))
        seen.insert(project.worktree);

    // Plain code-unit order: the same on every machine, whatever its locale.
    std::sort(folders.begin(), folders.end());
    for (const QString &path : std::as_const(folders)) {
        if (seen.contains(path))
            continue;
        // Recording the path here also skips a repeat within the folders, and keeps the
        // repositories below from listing it again.
        seen.insert(path);
        Project project;
        project.id = QStringLiteral("folder:") + path;
        project.worktree = path;
        project.known = false;
        project.added = true;
        list.append(project);
    }

    // Nothing below adds to the set, so repeats among the repositories fall to unique(), which
    // drops neighbours only and needs the sort first.
    repositories.removeIf([&](const QString &path) { return seen.contains(path); });
    std::sort(repositories.begin(), repositories.end());
    repositories.erase(std::unique(repositories.begin(), repositories.end()), repositories.end());
    for (const QString &path : std::as_const(repositories)) {
        Project project;
        project.id = QStringLiteral("repo:") + path;
        project.worktree = path;
        project.known = false;
        list.append(project);
    }

    Wire::Event event(Wire::EventKind::projects);
    event.projects = std::move(list);
    return event;
}

} // namespace kestrel
