/*
 * Chooses the name a project is shown under.
 */
#include "kit/model/project.h"

namespace kestrel {

QString Project::displayName() const
{
    if (name)
        return *name;
    const QStringList pieces = worktree.split(u'/', Qt::SkipEmptyParts);
    // The worktree "/" leaves no pieces and is shown whole.
    return pieces.isEmpty() ? worktree : pieces.last();
}

} // namespace kestrel
