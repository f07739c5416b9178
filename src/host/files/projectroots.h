#pragma once

#include "host/files/projectfileserver.h"

#include <QHash>
#include <QSet>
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
    // What a root was when it entered the list. The device number alone does not tell file
    // systems apart: a removable drive, a network share, FUSE or a btrfs subvolume gets another
    // at every mount, and a new file system may get the number an old one had, with the same
    // inode numbers. So what tells them apart across mounts is kept too, where the system
    // gives it: the folder's birth time, and the file system's id.
    struct Identity {
        quint64 device = 0;
        quint64 inode = 0;
        QString real; // the path with every link resolved
        std::optional<qint64> born; // nanoseconds since the epoch
        std::optional<quint64> fileSystem;
        // The working copy and repository it lay in; nothing in an earlier version's record.
        std::optional<ProjectRoot::Repository> repository;
        bool operator==(const Identity &) const = default;

        // Whether `found` is the folder recorded here: a remount of the same file system is,
        // another file system at that path is not. Paths are not compared.
        bool sameFolder(const Identity &found) const;
        // Whether `found` (the same folder) still lies in the working copy and uses the
        // repository recorded here. Nothing recorded decides nothing.
        bool sameRepository(const Identity &found) const;
    };

    // Without a record file, the records last as long as this object.
    explicit ProjectRoots(QString recordFile = QString());

    // The held root of `listed`, an entry of the project list, holding it now when it is not
    // yet. `sent` is the root as the client named it, for the refusals: a root whose path leads to another folder than the one recorded (moved, or
    // replaced) is refused as replaced, one whose path leads nowhere as missing. A held folder
    // that was deleted (and perhaps made anew) is let go and the folder there now taken.
    ProjectFileServer::Outcome<ProjectFileServer::HeldRoot> root(const QString &listed, const QString &sent,
                                                                 const QString &home);

    // The one check of a folder a request names before anything reads it, runs there or hands
    // it to OpenCode: the refusal of the project it lies in (the nearest entry at or above it
    // that the list holds) when that project's path now leads to another folder than the one
    // recorded, or no longer lies where it was recorded; for a folder inside it, the refusal
    // a file read gives when the folder leads out of the project beneath the held root; a folder
    // not named from the top is no project's. Every spelling is reduced as the system reduces it
    // first. A folder in no project of the list (the Chats folder aside) is refused as unknown.
    // Nothing when it is the folder recorded, or its path leads nowhere (there is nothing there
    // to read or run). A project not yet recorded is recorded now, as at its
    // first file request.
    std::optional<ProjectFileServer::Failure> refusal(const QString &directory, const QString &home);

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
    // What a folder held open is (`real` left empty).
    static std::optional<Identity> identify(int folder);

private:
    // The records as they stood after a change, to be written once the lock is let go.
    struct Snapshot {
        QHash<QString, Identity> records;
        quint64 generation = 0;
    };

    void load();
    // Under the lock: the records now, counted as the newest change.
    Snapshot changed();
    // Without the lock: writes the records, unless a newer change was written meanwhile.
    void save(const Snapshot &snapshot);

    mutable std::mutex m_mutex;
    std::mutex m_saving; // writes one after another, never under m_mutex
    quint64 m_generation = 0;
    quint64 m_saved = 0;
    QString m_recordFile;
    QHash<QString, ProjectFileServer::HeldRoot> m_roots; // by the expanded list entry
    QHash<QString, Identity> m_records;                  // likewise
    QStringList m_lastListed;                            // as keepOnly last saw it
    QSet<QString> m_listedKeys;                          // its entries, expanded
};

} // namespace kestrel
