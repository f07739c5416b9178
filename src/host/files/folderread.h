#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrel::ProjectGit {

// An entry of a folder as a read left it, its link unfollowed; a mode of 0 when its stat data
// could not be read (it vanished meanwhile). The name, NUL-terminated, lives as long as the
// FolderContents it came from.
struct FolderEntry {
    QByteArrayView name;
    struct stat info;
};

// Consecutive entries of a folder, stat'ed by one thread; `summary` is the reader's caller's
// (see FolderReadOptions::onRun).
struct FolderRun {
    std::vector<FolderEntry> entries;
    QByteArray summary;
};

struct FolderReadOptions;

// Every entry of one folder but "." and "..", in the folder's own order, in runs.
class FolderContents {
public:
    const std::vector<std::unique_ptr<FolderRun>> &runs() const { return m_runs; }
    qsizetype size() const;

    template <class Visit>
    void forEach(Visit &&visit) const
    {
        for (const auto &run : m_runs) {
            for (const FolderEntry &entry : run->entries)
                visit(entry);
        }
    }

private:
    friend std::optional<FolderContents> readFolder(int fd, const FolderReadOptions &options);

    // The name kept, NUL-terminated, where it never moves.
    const char *keepName(const char *name, std::size_t length);

    std::vector<std::unique_ptr<FolderRun>> m_runs;
    std::vector<std::unique_ptr<char[]>> m_nameBlocks;
    char *m_nameFree = nullptr;
    std::size_t m_nameRoom = 0;
};

enum class NameAction { keep, skip, stop };

struct FolderReadOptions {
    // Which names to take, asked in the folder's order on the reading thread; `stop` ends the
    // read with nothing.
    std::function<NameAction(const char *name)> filter;
    // The read gives nothing once an entry's stat data cannot be read.
    bool stopAtFailure = false;
    // Called for each run once its stat data is in, on the thread that read it: several may run
    // at once, each on a run of its own.
    std::function<void(FolderRun &)> onRun;
};

// The entries of the folder open at `fd` with their stat data. One thread reads the names while
// a few others stat the runs already read: most of a wide folder's time is the kernel's per entry,
// and the two overlap. Nothing when the folder cannot be read (errno tells why), the filter
// stopped or, with stopAtFailure, an entry could not be stat'ed.
std::optional<FolderContents> readFolder(int fd, const FolderReadOptions &options = {});

} // namespace kestrel::ProjectGit
