#pragma once

#include "host/server/projectfileserver.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>

namespace kestrel {

// The project roots the file requests are served from. What each root is (its device and
// inode, with its path links resolved) is recorded when it enters the project list, and kept
// across restarts in the record file; a root is held open, the first time a request names it,
// only when the folder found at its path is the one recorded. A folder above a root renamed
// away and replaced by a link, before or after that, leads no request elsewhere: every request
// is served beneath the folder that was recorded. Safe to use from several threads.
class ProjectRoots {
public:
    // What a root was when it entered the list.
    struct Identity {
        quint64 device = 0;
        quint64 inode = 0;
        QString real; // the path with every link resolved
        bool operator==(const Identity &) const = default;
    };

    // Without a record file, the records last as long as this object.
    explicit ProjectRoots(QString recordFile = QString());

    // The held root of `listed`, an entry of the project list, holding it now when it is not
    // yet. `sent` is the root as the client named it, for the refusals: a root whose path leads to another folder than the one recorded (moved, or
    // replaced) is refused as replaced, one whose path leads nowhere as missing. A held folder
    // that was deleted (and perhaps made anew) is let go and the folder there now taken.
    ProjectFileServer::Outcome<ProjectFileServer::HeldRoot> root(const QString &listed, const QString &sent,
                                                                 const QString &home);

    // Records the entries that are new to the list, and lets go of the roots (held, and their
    // records) that are no longer listed: one listed again takes the folder there then.
    void keepOnly(const QStringList &listed, const QString &home);
    // The entry was removed from the list, or added to it anew: its held root and its record
    // go at once, and when its folder is there the record is made again from it.
    void renew(const QString &entry, const QString &home);

    qsizetype heldCount() const;
    std::optional<Identity> recorded(const QString &entry, const QString &home) const;

    // What stands at `path` now, links followed; nothing when nothing does.
    static std::optional<Identity> identify(const QString &path);

private:
    void load();
    // Under the lock.
    void save() const;

    mutable std::mutex m_mutex;
    QString m_recordFile;
    QHash<QString, ProjectFileServer::HeldRoot> m_roots; // by the expanded list entry
    QHash<QString, Identity> m_records;                  // likewise
    QStringList m_lastListed;                            // as keepOnly last saw it
};

} // namespace kestrel
