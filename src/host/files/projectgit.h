#pragma once

#include "host/files/folderread.h"
#include "host/files/gitplace.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrel {

class ProjectRoot;

namespace ProjectGit {
class StatusCache;
class StatusRefresher;
// A cache that waits the usual two seconds before it trusts fresh time stamps.
std::shared_ptr<StatusCache> makeStatusCache();

// The git runs under way, each leading a process group of its own with the filters and hooks
// it starts, so that quitting ends all of them at once. Once ended, no run starts any more.
// Safe to use from several threads.
class RunGroups {
public:
    // Records a run's group from the moment it starts; false once ended, when the caller ends
    // the group itself.
    bool add(qint64 group);
    // Forgets it once git is collected: its id may name another's group from then on.
    void remove(qint64 group);
    // Kills every group recorded and refuses those still to come.
    void endAll();
    bool ended() const;
    // Groups recorded now.
    qsizetype size() const;

private:
    mutable std::mutex m_mutex;
    QSet<qint64> m_groups;
    bool m_ended = false;
};
} // namespace ProjectGit

// How git is run for the file server: which executable, and how long one run may take
// before it is killed.
struct GitTool {
    QString executable = QStringLiteral("/usr/bin/git");
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Status answers kept between listings, shared by every copy of this tool; none: every
    // listing asks git.
    std::shared_ptr<ProjectGit::StatusCache> statuses = ProjectGit::makeStatusCache();
    // Keeps the cached answers of listed folders current as their files change; none: a listing
    // after a change waits for git.
    std::shared_ptr<ProjectGit::StatusRefresher> refresher;
    // Where every run of every copy of this tool is recorded, for the quit to end them.
    std::shared_ptr<ProjectGit::RunGroups> runs = std::make_shared<ProjectGit::RunGroups>();
    // How runs are kept to their working copy; what the system allows when unset.
    std::optional<ProjectGit::Pinning> pinning;

    ProjectGit::Pinning pinningInForce() const { return pinning.value_or(ProjectGit::systemPinning()); }
};

// The git side of the file server: status badges of a listing and the project's file
// index. Blocking, for background threads; every problem gives nothing, never an error.
namespace ProjectGit {

constexpr qsizetype fileIndexLimit = 60000;

// Repository-relative path -> "untracked", "conflict", "added", "renamed", "deleted",
// "modified" or "ignored"; a folder git reports whole (untracked or ignored) is kept under its
// path with a trailing "/".
using StatusMap = QHash<QString, QString>;

// A status map with the folders above each changed path worked out once, so a listing of
// thousands of entries asks about each in constant time.
class StatusIndex {
public:
    StatusIndex() = default;
    StatusIndex(QString prefix, StatusMap map);

    // What a listing shows of an entry: ignored (git ignores it, or a folder above it), else its
    // badge, if any.
    struct EntryState {
        bool ignored = false;
        std::optional<QString> status;
        bool operator==(const EntryState &) const = default;
    };

    // The states of one folder's entries, worked out once for a listing of it: what the folders
    // above say holds for every entry, so each is then a single lookup by name.
    class Folder {
    public:
        EntryState stateOf(const QString &name, bool folder) const;

    private:
        friend class StatusIndex;
        struct Own {
            std::optional<QString> badge;
            bool ignored = false;
            bool changed = false; // a folder with a badged path below it
        };
        bool m_allIgnored = false;
        std::optional<QString> m_above; // the badge of the nearest folder above that has one
        QHash<QString, Own> m_files;
        QHash<QString, Own> m_folders;
    };

    // `path` is project-relative, "" for the project's root.
    Folder folder(const QString &path) const;

private:
    QString m_prefix;
    StatusMap m_map;              // badges only
    QSet<QString> m_ignored;      // files, and folders with a trailing "/"
    QSet<QString> m_changedFolders; // "a/b/" for every folder with a badged path below it
};

// One git run without a shell at `place`, its own GIT_* variables dropped, no optional locks
// and no file-system monitor, leading a process group of its own. It starts at once and is
// collected by finish(), so the caller's own work, or another run, overlaps it; a run dropped
// unfinished is killed with its group. Unpinned, a place whose folder is no longer where it was,
// before the run or after it, gives no output, and says it was replaced.
class Run {
public:
    Run(const GitTool &git, const GitPlace &place, const QStringList &arguments,
        const std::optional<QByteArray> &input = std::nullopt);
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;
    ~Run();

    // The output, or nothing when git could not start, ran past the timeout or exited with a
    // status not accepted. With `stopAfter`, it stops reading (and ends git) once that many
    // NUL-terminated records arrived.
    std::optional<QByteArray> finish(const QList<int> &accepted = {0}, qsizetype stopAfter = -1);
    // The place's folder was found replaced, before the run or after it.
    bool replaced() const { return m_replaced; }
    // Whether git has ended (its output may still be unread); safe from any thread.
    bool exited() const;

private:
    int remaining() const;
    // Waits for git's start, once and at most until the run's deadline; later calls answer as
    // the first did. False when it never started or the quit came meanwhile; a git that never
    // started leads no group, which is forgotten then.
    bool awaitStart();
    void kill();
    // git is collected: its group is no longer ours to end.
    void forgetGroup();

    QProcess m_process;
    GitPlace m_place;
    std::shared_ptr<RunGroups> m_groups;
    qint64 m_group = 0; // git's id, which leads its group; 0 once forgotten
    std::chrono::steady_clock::time_point m_deadline;
    bool m_started = false;
    bool m_waited = false;
    bool m_replaced = false;
};

// A run started and finished at once.
std::optional<QByteArray> run(const GitTool &git, const GitPlace &place, const QStringList &arguments,
                              const std::optional<QByteArray> &input = std::nullopt,
                              const QList<int> &accepted = {0}, qsizetype stopAfter = -1);

StatusMap parseStatus(const QByteArray &output);

// The badges and ignored paths of the repository holding the project root `folder` (held open
// as `root`: git runs there, never at the path, which a rename or a link may have turned
// elsewhere), with `under` (relative to `folder`, resolved on disk as `target`) only those of
// the paths below it. git is started by the constructor and read by take(), so a listing reads
// its folder while git works. With the tool's cache (on a local file system), an answer is
// reused while nothing it depends on has changed on disk, and git is stopped as soon as that is
// known. `targetFd`, when given, is `target` held open: the entries handed out by
// folderEntries() are read from it. `waitedFor`: someone waits for the answer, so a walk for
// the fingerprint still under way when git has answered is given up (a refresh in the
// background walks to the end, to keep the answer).
class PendingStatus {
public:
    PendingStatus(const GitTool &git, std::shared_ptr<const ProjectRoot> root, const QString &folder,
                  const QString &under = QString(), const QString &target = QString(), int targetFd = -1,
                  bool waitedFor = true);
    ~PendingStatus();

    // Nothing outside a working copy or when git fails.
    std::optional<StatusIndex> take();
    // The root's folder was found replaced around a run: no answer of its may be believed.
    bool replaced() const { return m_replaced; }
    // The entries of `target` itself when the cache's walk read them all, else null.
    const FolderContents *folderEntries() const;

private:
    struct Cached;

    // What a listing that could use the cache tells the refresher.
    struct Follow {
        GitTool git;
        std::shared_ptr<const ProjectRoot> root;
        QString folder;
        QString under;
        QString target;
    };
    void follow(bool stale);

    std::optional<Follow> m_follow;
    std::optional<GitPlace> m_place;
    std::optional<Run> m_prefix;
    std::optional<Run> m_status;
    std::optional<Run> m_config;
    std::unique_ptr<Cached> m_cached;
    std::optional<StatusIndex> m_hit;
    std::optional<FolderContents> m_folderEntries;
    bool m_replaced = false;
};

// Tracked and untracked, not ignored files relative to the place's folder, in git's order, at
// most `limit`; nothing when git fails (and `replaced` set when that was why).
std::optional<QStringList> lsFiles(const GitTool &git, const GitPlace &place, qsizetype limit,
                                   bool *replaced = nullptr);

} // namespace ProjectGit

} // namespace kestrel
