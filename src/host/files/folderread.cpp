#include "host/files/folderread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestrel::ProjectGit {

namespace {

// Entries a thread stats at a time; a folder of no more than this is read by one thread alone.
constexpr std::size_t runLength = 512;
constexpr std::size_t nameBlockSize = 16384;

// The processors this process may run on: more threads than those only take turns.
std::size_t usableProcessors()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

qsizetype FolderContents::size() const
{
    qsizetype count = 0;
    for (const auto &run : m_runs)
        count += qsizetype(run->entries.size());
    return count;
}

const char *FolderContents::keepName(const char *name, std::size_t length)
{
    if (m_nameRoom < length + 1) {
        const std::size_t size = std::max(nameBlockSize, length + 1);
        m_nameBlocks.emplace_back(new char[size]);
        m_nameFree = m_nameBlocks.back().get();
        m_nameRoom = size;
    }
    char *kept = m_nameFree;
    std::memcpy(kept, name, length + 1);
    m_nameFree += length + 1;
    m_nameRoom -= length + 1;
    return kept;
}

std::optional<FolderContents> readFolder(int fd, const FolderReadOptions &options)
{
    // A descriptor of its own: closing the stream must leave the caller's open.
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        return std::nullopt;
    DIR *dir = ::fdopendir(own);
    if (!dir) {
        const int error = errno;
        ::close(own);
        errno = error;
        return std::nullopt;
    }

    FolderContents contents;
    // Runs read and not yet taken by a stat thread; the lock orders a run's names before its stat.
    std::mutex mutex;
    std::condition_variable published;
    std::vector<FolderRun *> queue;
    std::size_t taken = 0;
    bool finished = false;
    // The read gives nothing after all: what is left need not be stat'ed.
    std::atomic<bool> abandoned = false;

    const auto statRun = [&](FolderRun &run) {
        for (FolderEntry &entry : run.entries) {
            if (abandoned.load(std::memory_order_relaxed))
                return;
            if (::fstatat(fd, entry.name.data(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
                entry.info.st_mode = 0;
                if (options.stopAtFailure)
                    abandoned = true;
            }
        }
        if (options.onRun && !abandoned.load(std::memory_order_relaxed))
            options.onRun(run);
    };
    const auto work = [&] {
        while (true) {
            FolderRun *run = nullptr;
            {
                std::unique_lock lock(mutex);
                published.wait(lock, [&] { return taken < queue.size() || finished; });
                if (taken == queue.size())
                    return;
                run = queue[taken++];
            }
            statRun(*run);
        }
    };

    const std::size_t helpersAtMost = std::min<std::size_t>(3, usableProcessors() - 1);
    std::vector<std::jthread> helpers;
    std::unique_ptr<FolderRun> run;
    const auto publish = [&] {
        {
            const std::lock_guard lock(mutex);
            queue.push_back(run.get());
        }
        contents.m_runs.push_back(std::move(run));
        published.notify_one();
    };
    const auto finish = [&] {
        {
            const std::lock_guard lock(mutex);
            finished = true;
        }
        published.notify_all();
    };
    // However this ends, the helpers are told no more runs come before they are joined.
    struct Finally {
        const decltype(finish) &then;
        ~Finally() { then(); }
    } finally{finish};

    while (const dirent *item = ::readdir(dir)) {
        const char *name = item->d_name;
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
            continue;
        if (options.filter) {
            const NameAction action = options.filter(name);
            if (action == NameAction::skip)
                continue;
            if (action == NameAction::stop) {
                abandoned = true;
                break;
            }
        }
        if (!run) {
            run = std::make_unique<FolderRun>();
            run->entries.reserve(runLength);
        }
        const std::size_t length = std::strlen(name);
        run->entries.push_back(FolderEntry{QByteArrayView(contents.keepName(name, length), qsizetype(length)), {}});
        if (run->entries.size() == runLength) {
            publish();
            // A wide folder: a stat thread joins for each full run, up to the few there is room for.
            if (helpers.size() < helpersAtMost) {
                try {
                    helpers.emplace_back(work);
                } catch (const std::system_error &) {
                    // no thread to spare: the others take its share
                }
            }
        }
    }
    ::closedir(dir);
    if (run)
        publish();
    finish();
    work(); // this thread stats what the helpers have not taken
    for (std::jthread &helper : helpers)
        helper.join();
    if (abandoned)
        return std::nullopt;
    return contents;
}

} // namespace kestrel::ProjectGit
