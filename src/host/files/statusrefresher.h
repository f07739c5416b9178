#pragma once

#include "host/files/projectgit.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class QThread;

namespace kestrel::ProjectGit {

// Keeps the status cache's answers for listed folders current, so that a listing seldom waits
// for git. Each folder a listing could cache is watched with inotify (the folder and every
// folder below it, the ignore and attribute files above it, and the repository's index, HEAD
// and branches); when something there changes, the folder's status is computed again on a
// thread of its own once the change has settled (the last change plus the cache's settling
// time and a margin: an answer with younger stamps would not be kept) and stored under its
// fingerprint. What it stores is checked against the disk like any other answer, so a change it
// never saw is still seen by the listing: it only makes hits likelier, never stale ones. A folder
// newly followed is refreshed once after its watch is set, for a change that came before it.
// Works without an event loop.
class StatusRefresher {
public:
    // Past this many watched folders in all, further folders of a tree are left unwatched.
    static constexpr int maxWatches = 8192;
    // Folders refreshed at most; the one listed longest ago goes first.
    static constexpr int maxPlaces = 32;
    static constexpr std::chrono::milliseconds margin{250};

    // How long its destructor waits for a refresh under way; the quit ends git first, so that
    // is seldom long. A thread still busy then is left to end on its own.
    static constexpr std::chrono::milliseconds stopWait{500};

    StatusRefresher();
    ~StatusRefresher();
    StatusRefresher(const StatusRefresher &) = delete;
    StatusRefresher &operator=(const StatusRefresher &) = delete;

    // A listing of `under` in the working copy `folder` (read at `target`) could use the cache
    // of `git`: follow it from now on. With `stale`, its answer was not kept (too fresh), so a
    // refresh is due once it settles even if nothing changes any more.
    // git runs in `root`, the project's root held open, never at `folder`'s path.
    void follow(const GitTool &git, std::shared_ptr<const ProjectRoot> root, const QString &folder,
                const QString &under, const QString &target, bool stale);

    // When a refresh of that folder is under way, waits for it to end (at most `timeout`) and
    // says so: a listing then takes the answer it kept rather than run git beside it.
    bool awaitRefresh(const QString &folder, const QString &under, std::chrono::milliseconds timeout) const;

    // Whether the folder is watched whole and no change was seen in it since its last refresh
    // was asked for: a listing then most likely finds its answer kept, and need not start git
    // before it knows. Only a guess for speed; the fingerprint still decides.
    bool expectsNoChange(const QString &folder, const QString &under) const;

    // Refreshes run so far; the tests and the bench wait on it.
    quint64 refreshes() const;
    // Waits until more than `count` refreshes have run, or the timeout; true when they have.
    bool waitForRefreshes(quint64 count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    static void run(State &state);

    std::shared_ptr<State> m_state;
    std::unique_ptr<QThread> m_thread;
};

} // namespace kestrel::ProjectGit
