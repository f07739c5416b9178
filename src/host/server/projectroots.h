#pragma once

#include "host/server/projectfileserver.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>

namespace kestrel {

// The project roots the file requests are served from, each resolved through its links and
// held open the first time a request names it, then kept while it stays in the project list.
// A folder above a root renamed away and replaced by a link leads no request elsewhere: every
// request is served beneath the folder that was held. Safe to use from several threads.
class ProjectRoots {
public:
    // The held root of `listed`, an entry of the project list, holding it now when it is not
    // yet. `sent` is the root as the client named it and `path` the client's path, for the
    // refusals: a root whose path now leads to another folder than the one held refuses the
    // path as outside the project, one whose path leads nowhere as missing; a held folder that
    // was deleted (and perhaps made anew) is let go and the path held afresh.
    ProjectFileServer::Outcome<ProjectFileServer::HeldRoot> root(const QString &listed, const QString &sent,
                                                                 const QString &path, const QString &home);

    // Lets go of the roots that are no longer listed: one listed again is resolved afresh.
    void keepOnly(const QStringList &listed, const QString &home);

    qsizetype heldCount() const;

private:
    mutable std::mutex m_mutex;
    QHash<QString, ProjectFileServer::HeldRoot> m_roots; // by the expanded list entry
};

} // namespace kestrel
