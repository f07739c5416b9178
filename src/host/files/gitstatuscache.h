#pragma once

#include "host/files/projectgit.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <mutex>
#include <functional>
#include <optional>

namespace kestrel::ProjectGit {

// Where a working copy keeps its repository, found the way git finds it from a folder.
struct Layout {
    QString toplevel;
    QString gitDir;
    QString commonDir;

    bool operator==(const Layout &) const = default;
};

std::optional<Layout> discoverLayout(const QString &folder);

// Everything a status answer for one folder can depend on, read from the file system without
// git: the stat data of every entry below the folder (recursively), of the ignore and attribute
// files above it, of the index, HEAD and the ref it names, and of every configuration, ignore and
// attribute file git may read. Equal fingerprints mean git would answer the same.
struct Fingerprint {
    QByteArray digest;
    // Every file outside the working copy whose stat data the digest covers, by the path it
    // was read under and, when it exists, by its identity (device, inode).
    QSet<QString> paths;
    QSet<QPair<quint64, quint64>> identities;
    // Whether every time stamp read is older than `since` by at least the settling time (which
    // covers the file system's time resolution). With `since` taken before git starts, a change
    // git might have missed while this was read shows as a young stamp, and a change after this
    // was read as a different stamp next time.
    bool settled = false;
};

// Nothing when the folder holds what a fingerprint cannot follow: a nested repository or
// submodule, a `.git` that is no plain folder or file, more entries than is worth reading, or
// anything that cannot be read (`tooLarge` says when the count was the reason). `extraFiles` are
// files git was seen reading that lie outside the usual places (included configuration, a
// configured ignore file). `entries`, when given, receives the entries of `target` itself once
// all of them were read, even when the fingerprint fails deeper down. `targetFd`, when given,
// is `target` held open; its entries are read from it, and nothing comes of a `target` that
// names another folder by now. `stopWhenYoung`: the walk ends at the first stamp too young to
// settle, and what comes back is an unsettled fingerprint of no digest, which neither matches
// an answer kept nor is kept itself (right after a change, git's answer is all there is).
// `giveUp`, asked between folders: nothing comes of a walk it ends.
std::optional<Fingerprint> fingerprint(const Layout &layout, const QString &target, const QStringList &extraFiles,
                                       std::chrono::system_clock::time_point since,
                                       std::chrono::nanoseconds settle, qsizetype walkLimit,
                                       bool *tooLarge = nullptr,
                                       std::optional<FolderContents> *entries = nullptr,
                                       int targetFd = -1, bool stopWhenYoung = false,
                                       std::function<bool()> giveUp = {});

// Whether the time stamps of the working copy and its repository come from this machine's clock:
// a local file system. A network or user-space one may keep its own clock or freeze stamps, and
// a fingerprint there could miss a change.
bool stampsFromThisClock(const Layout &layout, const QString &target);

// Whether the fingerprint followed the file at `path`.
bool covers(const Fingerprint &fingerprint, const QString &path);

// The configuration files git read and the ignore and attribute files it names, from
// `git config -l -z --show-origin`, as absolute paths; nothing for an origin other than a file
// or the command line. `unpin`, when given, puts a file git named at its pinned place back
// where it really lies.
std::optional<QStringList> filesReadByGit(const QByteArray &configListing, const QString &toplevel,
                                          const QString &home,
                                          const std::function<QString(const QString &)> &unpin = {});

// The last status answer of each listed folder with the fingerprint it was computed under; an
// answer is handed out again only while the fingerprint is unchanged. Shared by the threads of
// one server.
class StatusCache {
public:
    // Past `walkLimit` entries below a folder, walking it for a fingerprint would cost about what
    // git costs.
    explicit StatusCache(std::chrono::nanoseconds settle = std::chrono::seconds(2), qsizetype capacity = 64,
                         qsizetype walkLimit = 250000);

    std::chrono::nanoseconds settle() const { return m_settle; }
    qsizetype walkLimit() const { return m_walkLimit; }

    std::optional<StatusIndex> find(const QString &place, const QByteArray &digest) const;
    // Whether an answer is kept for the place at all, under whichever fingerprint.
    bool holds(const QString &place) const;
    // How many answers find() handed out, for the benches and tests that check a listing was
    // answered without waiting for git.
    quint64 hits() const;
    void store(const QString &place, const QByteArray &digest, StatusIndex answer);
    // Files outside the usual places that git read for this place; read into the next fingerprint.
    QStringList extraFiles(const QString &place) const;
    void learnExtraFiles(const QString &place, const QStringList &files);
    // A folder too large to fingerprint is not walked again: the walk would only add to git's time.
    bool tooLarge(const QString &place) const;
    void markTooLarge(const QString &place);

private:
    struct Entry {
        QByteArray digest;
        StatusIndex answer;
        quint64 used = 0;
    };

    std::chrono::nanoseconds m_settle;
    qsizetype m_capacity;
    qsizetype m_walkLimit;
    mutable std::mutex m_mutex;
    mutable quint64 m_clock = 0;
    mutable quint64 m_hits = 0;
    mutable QHash<QString, Entry> m_entries;
    QHash<QString, QStringList> m_extraFiles;
    QSet<QString> m_tooLarge;
};

} // namespace kestrel::ProjectGit
