#include "host/files/statusrefresher.h"

#include "host/files/gitstatuscache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QDeadlineTimer>
#include <QThread>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace kestrel::ProjectGit {

namespace {

using Clock = std::chrono::steady_clock;

// What a watched folder is to a place, which decides the names whose changes matter.
enum class Kind {
    tree,       // the listed folder or one below it: everything
    ancestor,   // a folder above it in the working copy: its ignore and attribute files
    repository, // the repository's own folder: the index, HEAD, packed refs, configuration
    branches,   // refs/heads: any branch
};

bool matters(Kind kind, const char *name)
{
    const QByteArray file(name);
    switch (kind) {
    case Kind::tree:
        return true;
    case Kind::ancestor:
        return file == ".gitignore" || file == ".gitattributes";
    case Kind::repository:
        return file == "index" || file == "HEAD" || file == "packed-refs" || file == "config";
    case Kind::branches:
        return !file.isEmpty() && !file.endsWith(".lock");
    }
    return false;
}

constexpr uint32_t treeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO
                              | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The folders at and below `top`, links not followed and repositories' own folders left out,
// `room` at most.
void foldersBelow(const QByteArray &top, std::vector<QByteArray> &out, std::size_t room)
{
    std::vector<QByteArray> pending{top};
    while (!pending.empty() && out.size() < room) {
        QByteArray folder = std::move(pending.back());
        pending.pop_back();
        DIR *dir = ::opendir(folder.constData());
        if (!dir)
            continue;
        out.push_back(folder);
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_type != DT_DIR || !std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")
                || !std::strcmp(entry->d_name, ".git"))
                continue;
            pending.push_back(folder + '/' + entry->d_name);
        }
        ::closedir(dir);
    }
}

} // namespace

struct StatusRefresher::State {
    struct Place {
        GitTool git; // without a refresher: a refresh follows nothing further
        std::shared_ptr<const ProjectRoot> root;
        QString folder;
        QString under;
        QString target;
        std::optional<Clock::time_point> due;
        quint64 used = 0;
        bool watched = false;
        bool watchedWhole = false; // every folder and file that matters has its watch
    };
    struct Watch {
        QByteArray path;
        QHash<QString, Kind> places; // by place key
    };

    mutable std::mutex mutex;
    mutable std::condition_variable refreshed;
    int inotify = -1;
    int wake = -1;
    bool stopping = false;
    QHash<QString, Place> places;
    QHash<int, Watch> watches;
    QStringList unwatched; // places whose watches the thread still has to add
    QString refreshing;    // the place whose refresh runs now, if any
    quint64 clock = 0;
    quint64 refreshes = 0;

    void poke() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    }

    static std::chrono::nanoseconds delay(const Place &place)
    {
        return (place.git.statuses ? place.git.statuses->settle() : std::chrono::nanoseconds(0)) + margin;
    }

    // Under the lock.
    bool addWatch(const QString &key, const QByteArray &path, Kind kind, uint32_t mask)
    {
        if (watches.size() >= maxWatches)
            return false;
        const int wd = ::inotify_add_watch(inotify, path.constData(), mask);
        if (wd < 0)
            return false;
        Watch &watch = watches[wd];
        watch.path = path;
        // One folder may matter to a place in two ways (an ancestor that is also a tree): the
        // wider one counts.
        const auto known = watch.places.constFind(key);
        if (known == watch.places.cend() || kind == Kind::tree)
            watch.places.insert(key, kind);
        return true;
    }

    // The steps of the refresher's thread; all but the first take the lock themselves.
    // Under the lock: the milliseconds until the next refresh is due, -1 when none is.
    int untilDue() const;
    // Watches the places followed since the last turn.
    void watchNewPlaces();
    // Changes push their places' refreshes back to when they have settled; returns the folders
    // made meanwhile in watched trees, with their places.
    std::vector<std::pair<QString, QByteArray>> readChanges(char *buffer, std::size_t size);
    void watchNewFolders(const std::vector<std::pair<QString, QByteArray>> &newFolders);
    // Runs the refreshes due, one after another, each as a listing would ask; false when the
    // refresher stops meanwhile.
    bool refreshDue();

    // Under the lock.
    void forget(const QString &key)
    {
        places.remove(key);
        for (auto it = watches.begin(); it != watches.end();) {
            it->places.remove(key);
            if (it->places.isEmpty()) {
                ::inotify_rm_watch(inotify, it.key());
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
    }
};

StatusRefresher::StatusRefresher()
    : m_state(std::shared_ptr<State>(new State, [](State *state) {
          for (int fd : {state->inotify, state->wake}) {
              if (fd >= 0)
                  ::close(fd);
          }
          delete state;
      }))
{
    m_state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

StatusRefresher::~StatusRefresher()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    if (!m_thread)
        return;
    m_state->poke();
    // A git run that outlasts the wait holds the thread: it keeps its own share of the state
    // and ends itself once git returns, and the process may go first.
    if (!m_thread->wait(QDeadlineTimer(stopWait))) {
        QObject::connect(m_thread.get(), &QThread::finished, m_thread.get(), &QObject::deleteLater);
        m_thread.release();
    }
}

void StatusRefresher::follow(const GitTool &git, std::shared_ptr<const ProjectRoot> root, const QString &folder,
                             const QString &under, const QString &target, bool stale)
{
    if (m_state->inotify < 0 || m_state->wake < 0 || !git.statuses)
        return;
    const QString key = folder + QChar(0) + under;
    {
        std::lock_guard lock(m_state->mutex);
        State::Place &place = m_state->places[key];
        place.used = ++m_state->clock;
        if (place.git.statuses != git.statuses) {
            place.git = git;
            place.git.refresher.reset();
        }
        place.root = std::move(root);
        place.folder = folder;
        place.under = under;
        place.target = target;
        if (stale && !place.due)
            place.due = Clock::now() + State::delay(place);
        if (!place.watched) {
            place.watched = true;
            m_state->unwatched.append(key);
        }
        if (m_state->places.size() > maxPlaces) {
            const auto oldest = std::min_element(m_state->places.cbegin(), m_state->places.cend(),
                                                 [](const State::Place &a, const State::Place &b) { return a.used < b.used; });
            const QString gone = oldest.key();
            m_state->unwatched.removeAll(gone);
            m_state->forget(gone);
        }
        if (!m_thread) {
            m_thread.reset(QThread::create([state = m_state] { run(*state); }));
            m_thread->setObjectName(QStringLiteral("git status refresher"));
            m_thread->start(QThread::LowPriority);
        }
    }
    m_state->poke();
}

quint64 StatusRefresher::refreshes() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->refreshes;
}

bool StatusRefresher::awaitRefresh(const QString &folder, const QString &under, std::chrono::milliseconds timeout) const
{
    const QString key = folder + QChar(0) + under;
    std::unique_lock lock(m_state->mutex);
    if (m_state->refreshing != key)
        return false;
    m_state->refreshed.wait_for(lock, timeout, [&] { return m_state->refreshing != key; });
    return true;
}

bool StatusRefresher::expectsNoChange(const QString &folder, const QString &under) const
{
    const QString key = folder + QChar(0) + under;
    std::lock_guard lock(m_state->mutex);
    const auto place = m_state->places.constFind(key);
    if (place == m_state->places.cend() || !place->watchedWhole || place->due || m_state->refreshing == key)
        return false;
    // Events the thread has not read yet may be this folder's.
    pollfd pending{m_state->inotify, POLLIN, 0};
    return ::poll(&pending, 1, 0) == 0;
}

bool StatusRefresher::waitForRefreshes(quint64 count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->refreshed.wait_for(lock, timeout, [&] { return m_state->refreshes > count; });
}

void StatusRefresher::run(State &state)
{
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(state.mutex);
            if (state.stopping)
                return;
            timeout = state.untilDue();
        }
        pollfd fds[2] = {{state.inotify, POLLIN, 0}, {state.wake, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        uint64_t pokes = 0;
        [[maybe_unused]] const auto drained = ::read(state.wake, &pokes, sizeof pokes);

        state.watchNewPlaces();
        state.watchNewFolders(state.readChanges(buffer, sizeof buffer));
        if (!state.refreshDue())
            return;
    }
}

int StatusRefresher::State::untilDue() const
{
    int timeout = -1;
    const auto now = Clock::now();
    for (const Place &place : places) {
        if (!place.due)
            continue;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(*place.due - now, Clock::duration(0)));
        timeout = timeout < 0 ? int(wait.count()) : std::min(timeout, int(wait.count()));
    }
    return timeout;
}

void StatusRefresher::State::watchNewPlaces()
{
    // Their folders are found without the lock, then watched under it.
    QStringList fresh;
    {
        std::lock_guard lock(mutex);
        fresh = std::exchange(unwatched, {});
    }
    for (const QString &key : std::as_const(fresh)) {
        QString folder, target;
        {
            std::lock_guard lock(mutex);
            const auto found = places.constFind(key);
            if (found == places.cend())
                continue;
            folder = found->folder;
            target = found->target;
        }
        const auto layout = discoverLayout(folder);
        if (!layout)
            continue;
        std::vector<QByteArray> tree;
        foldersBelow(QFile::encodeName(target), tree, std::size_t(maxWatches));
        std::vector<QByteArray> above;
        if (target != layout->toplevel) {
            for (QString at = QFileInfo(target).path();
                 at == layout->toplevel || at.startsWith(layout->toplevel + u'/'); at = QFileInfo(at).path()) {
                above.push_back(QFile::encodeName(at));
                if (at == layout->toplevel)
                    break;
            }
        }
        std::lock_guard lock(mutex);
        const auto place = places.find(key);
        if (place == places.end())
            continue;
        // A change between the listing and its watch went unseen: one refresh once it would
        // have settled looks (a hit, git stopped early, when nothing changed).
        if (!place->due)
            place->due = Clock::now() + delay(*place);
        bool whole = tree.size() < std::size_t(maxWatches);
        for (const QByteArray &path : tree)
            whole = addWatch(key, path, Kind::tree, treeMask) && whole;
        for (const QByteArray &path : above)
            whole = addWatch(key, path, Kind::ancestor, treeMask) && whole;
        for (const QString &repository : {layout->gitDir, layout->commonDir})
            whole = addWatch(key, QFile::encodeName(repository), Kind::repository, treeMask) && whole;
        // A repository without branches yet has no refs/heads to watch; that costs nothing here.
        addWatch(key, QFile::encodeName(layout->commonDir + QStringLiteral("/refs/heads")), Kind::branches, treeMask);
        place->watchedWhole = whole;
    }
}

std::vector<std::pair<QString, QByteArray>> StatusRefresher::State::readChanges(char *buffer, std::size_t size)
{
    std::vector<std::pair<QString, QByteArray>> newFolders;
    for (;;) {
        const ssize_t length = ::read(inotify, buffer, size);
        if (length <= 0)
            break;
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: every folder may have changed.
                for (Place &place : places)
                    place.due = now + delay(place);
                continue;
            }
            const auto watch = watches.find(event->wd);
            if (watch == watches.end())
                continue;
            const char *name = event->len > 0 ? event->name : "";
            for (auto it = watch->places.cbegin(); it != watch->places.cend(); ++it) {
                const auto place = places.find(it.key());
                if (place == places.end())
                    continue;
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF) || matters(it.value(), name))
                    place->due = now + delay(*place);
                if (it.value() == Kind::tree && (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))
                    && std::strcmp(name, ".git") != 0)
                    newFolders.emplace_back(it.key(), watch->path + '/' + name);
            }
            if (event->mask & IN_IGNORED)
                watches.erase(watch);
        }
    }
    return newFolders;
}

void StatusRefresher::State::watchNewFolders(const std::vector<std::pair<QString, QByteArray>> &newFolders)
{
    for (const auto &[key, folder] : newFolders) {
        std::vector<QByteArray> tree;
        foldersBelow(folder, tree, std::size_t(maxWatches));
        std::lock_guard lock(mutex);
        const auto place = places.find(key);
        if (place == places.end())
            continue;
        bool whole = tree.size() < std::size_t(maxWatches);
        for (const QByteArray &path : tree)
            whole = addWatch(key, path, Kind::tree, treeMask) && whole;
        if (!whole)
            place->watchedWhole = false;
    }
}

bool StatusRefresher::State::refreshDue()
{
    std::vector<Place> due;
    {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        for (Place &place : places) {
            if (place.due && *place.due <= now) {
                place.due.reset();
                due.push_back(place);
            }
        }
    }
    for (const Place &place : due) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return false;
            // A folder that went away is followed no more.
            if (!QFileInfo(place.target).isDir()) {
                forget(place.folder + QChar(0) + place.under);
                continue;
            }
            refreshing = place.folder + QChar(0) + place.under;
        }
        PendingStatus pending(place.git, place.root, place.folder, place.under, place.target, -1, false);
        pending.take();
        std::lock_guard lock(mutex);
        refreshing.clear();
        ++refreshes;
        refreshed.notify_all();
    }
    return true;
}

} // namespace kestrel::ProjectGit
