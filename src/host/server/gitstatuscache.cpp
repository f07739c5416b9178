/*
 * Decides whether an earlier git status answer still holds without running git again.
 * discoverLayout climbs from a folder to its repository, and fingerprint hashes the stat data of
 * the target folder, its rule files and the repository's own files into one digest. StatusCache
 * keeps one answer per place and returns it only when the digest matches the stored one.
 * filesReadByGit extracts further file names from a configuration listing; such names can be kept
 * with learnExtraFiles and reach fingerprint as extraFiles. Wherever the state cannot be
 * established, the functions return nothing instead of a guess. The cache methods share one mutex,
 * while the digest work runs outside it.
 */
#include "host/server/gitstatuscache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrel::ProjectGit {

namespace {

// Widening the seconds before the multiplication keeps the product in 64 bits whatever the width
// of time_t.
qint64 nanoseconds(const timespec &t) { return qint64(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A missing path is a fact that can be hashed, while a failed look says nothing about the disk, so
// callers must give up on it.
enum class Found { present, missing, failed };

// Looks at the link itself, so a dangling link is present here. ENOTDIR counts as missing because
// a path below a plain file cannot exist.
Found lstatPath(const QByteArray &path, struct stat &info)
{
    if (::lstat(path.constData(), &info) == 0)
        return Found::present;
    return errno == ENOENT || errno == ENOTDIR ? Found::missing : Found::failed;
}

// Follows links, so a dangling link is missing here. A loop of links (ELOOP) leads to no file
// either and is treated the same way.
Found statPath(const QByteArray &path, struct stat &info)
{
    if (::stat(path.constData(), &info) == 0)
        return Found::present;
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Found::missing : Found::failed;
}

// Meant for one-line files such as HEAD: contents beyond 4096 bytes are cut off without notice,
// and a read that fails after a successful open gives an empty array, not nullopt.
std::optional<QByteArray> readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(4096);
}

// The processors this process may run on: more threads than those only take turns.
std::size_t usableProcessors()
{
    // The fixed-size set can be too small for a machine with very many processors, and the call
    // then fails. The fallback may report 0 when the count is unknown, hence the lower bound of 1.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The stat data of every entry of the folder open at `fd`, links unfollowed; an entry that could
// not be read is left with a mode of 0. With `stopAtFailure` the first such entry ends the work.
// A wide folder is shared among a few threads: most of a walk is the kernel's time per entry.
bool statAll(int fd, std::vector<FolderEntry> &entries, bool stopAtFailure)
{
    constexpr std::size_t perThread = 1024;
    // One thread per started block of 1024 entries, at most 4 and no more than the processors: 500
    // entries give 1 thread, 3000 give 2 + 1 = 3. The + 1 also keeps an empty folder from dividing
    // by zero below.
    const std::size_t threads = std::min<std::size_t>({4, usableProcessors(), entries.size() / perThread + 1});
    std::atomic<bool> failed = false;
    const auto statRange = [&](std::size_t begin, std::size_t end) {
        // Relaxed order is enough because the flag only cuts work short; the entries themselves
        // are not read by the caller until the threads have been joined.
        for (std::size_t i = begin; i < end && !(stopAtFailure && failed.load(std::memory_order_relaxed)); ++i) {
            // Each thread writes only to the entries of its own range and the vector is not
            // resized meanwhile, so no lock is needed.
            if (::fstatat(fd, entries[i].name.constData(), &entries[i].info, AT_SYMLINK_NOFOLLOW) != 0) {
                entries[i].info.st_mode = 0;
                failed = true;
            }
        }
    };
    // Rounded up so that no entry is left over: 2050 entries on 3 threads give shares of 684,
    // covering 0-684, 684-1368 and 1368-2050. The min calls below trim the last range.
    const std::size_t share = (entries.size() + threads - 1) / threads;
    {
        // The inner block matters: jthread joins when destroyed, so all helpers are done before
        // the flag is read for the return value and before the references they hold go away.
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            const std::size_t begin = std::min(entries.size(), t * share);
            const std::size_t end = std::min(entries.size(), (t + 1) * share);
            try {
                helpers.emplace_back(statRange, begin, end);
            } catch (const std::system_error &) {
                statRange(begin, end); // no thread to spare: this one reads the share itself
            }
        }
        statRange(0, std::min(entries.size(), share));
    }
    return !failed;
}

// A folder of the walk: by its path, or through the descriptor it is held open by.
int openFolder(const QByteArray &path, int held)
{
    // Reopening "." gives a separate descriptor with its own read position, so the caller can
    // close it without disturbing the held one.
    if (held >= 0)
        return ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since it was
    // listed, which keeps the walk from leaving the tree.
    return ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Running hash over names and stat data, together with the newest time stamp seen. The order of
// calls is part of the result, so two digests compare equal only if the same things were added in
// the same order.
class Digest {
public:
    void text(QByteArrayView bytes)
    {
        m_hash.addData(bytes);
        // The closing NUL separates neighbours: without it "ab" then "c" would hash the same as
        // "a" then "bc". Paths and file names cannot contain a NUL themselves.
        m_hash.addData(QByteArrayView("\0", 1));
    }

    void entry(QByteArrayView name, const struct stat &info)
    {
        text(name);
        // Everything a change of contents, type, owner or place moves; ctime cannot be set back.
        const qint64 fields[] = {qint64(info.st_dev),  qint64(info.st_ino),      qint64(info.st_mode),
                                 qint64(info.st_uid),  qint64(info.st_size),     nanoseconds(info.st_mtim),
                                 nanoseconds(info.st_ctim)};
        // Seven 8-byte values leave no padding, so no indeterminate bytes enter the hash. They are
        // hashed in the machine's own byte order, so digests should not be compared between
        // machines of different kinds.
        m_hash.addData(QByteArrayView(reinterpret_cast<const char *>(fields), sizeof fields));
        // fingerprint later compares this maximum with its start time to decide whether the state
        // has settled.
        m_newest = std::max({m_newest, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)});
    }

    // Absence is hashed too, so that creating the file later changes the digest.
    void missing(QByteArrayView name)
    {
        text(name);
        text("-");
    }

    // An entry inside the working copy: git reads it as it is, links unfollowed.
    bool inside(const QString &path)
    {
        const QByteArray native = QFile::encodeName(path);
        struct stat info;
        switch (lstatPath(native, info)) {
        case Found::present:
            entry(native, info);
            return true;
        case Found::missing:
            missing(native);
            return true;
        case Found::failed:
            return false;
        }
        return false;
    }

    // A file git reads from elsewhere, perhaps through a link (a configuration kept in another
    // repository): the link and what it leads to.
    bool outside(const QString &path, Fingerprint &into)
    {
        // The path itself goes in first, so retargeting a link changes the digest even if both
        // targets have the same stat data.
        if (!inside(path))
            return false;
        const QByteArray native = QFile::encodeName(path);
        // Recorded before the file is known to exist, so covers also recognises a path that is
        // still missing.
        into.paths.insert(QDir::cleanPath(path));
        struct stat info;
        switch (statPath(native, info)) {
        case Found::present:
            entry("->", info);
            // Device and inode identify the file behind the links, which lets covers find it under
            // another name.
            into.identities.insert({quint64(info.st_dev), quint64(info.st_ino)});
            return true;
        case Found::missing:
            missing("->");
            return true;
        case Found::failed:
            return false;
        }
        return false;
    }

    // Every entry below `top`, recursively, links unfollowed; false when one cannot be read, a
    // nested repository appears or there are too many.
    bool walk(const QByteArray &top, bool skipTopGit, qsizetype walkLimit, bool *tooLarge,
              std::optional<std::vector<FolderEntry>> *topEntries, int topFd)
    {
        // (Not built from a list: GCC 12 then warns falsely of freeing memory it did not allocate.)
        std::vector<QByteArray> pending;
        // Used as a stack, so the walk goes depth first without recursion and a deep tree cannot
        // exhaust the call stack. The top folder is handled first.
        pending.push_back(top);
        // Counts entries over the whole walk, not per folder.
        qsizetype seen = 0;
        while (!pending.empty()) {
            const QByteArray folder = std::move(pending.back());
            pending.pop_back();
            const int fd = openFolder(folder, folder == top ? topFd : -1);
            if (fd < 0)
                return false;
            // On success the stream owns the descriptor and closedir closes it; only on failure
            // must it be closed by hand.
            DIR *dir = ::fdopendir(fd);
            if (!dir) {
                ::close(fd);
                return false;
            }
            // Entries are hashed by bare name, so the folder's path has to precede them to tell
            // equal names in different folders apart.
            text(folder);
            const bool atTop = folder == top;
            std::vector<FolderEntry> found;
            bool ok = true;
            // Entries are hashed in the order the file system lists them, without sorting; a
            // changed order gives another digest, which costs a cache miss but no wrong answer.
            while (const dirent *item = ::readdir(dir)) {
                const char *name = item->d_name;
                if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
                    continue;
                if (!std::strcmp(name, ".git")) {
                    // Skipped only at the top of the working copy, where fingerprint hashes the
                    // relevant files of the repository separately.
                    if (skipTopGit && atTop)
                        continue;
                    ok = false; // a submodule's or nested repository's state lives in its own .git
                    break;
                }
                // With a limit of 1000 the 1001st entry ends the walk. Only this exit sets
                // tooLarge, so a caller can tell size from other failures.
                if (++seen > walkLimit) {
                    if (tooLarge)
                        *tooLarge = true;
                    ok = false;
                    break;
                }
                found.push_back(FolderEntry{QByteArray(name), {}});
            }
            // Must come before closedir, which closes the fd that the names are resolved against.
            ok = ok && statAll(fd, found, true);
            ::closedir(dir);
            if (!ok)
                return false;
            for (const FolderEntry &item : found) {
                entry(item.name, item.info);
                // The data comes from a look that does not follow links, so a link to a folder is
                // hashed but not entered.
                if (S_ISDIR(item.info.st_mode))
                    pending.push_back(folder + '/' + item.name);
            }
            // Moved out only after the loop above has used the entries. It happens as soon as the
            // top is read, so the list may be filled even if a deeper folder then makes the walk
            // fail.
            if (atTop && topEntries)
                *topEntries = std::move(found);
        }
        return true;
    }

    QByteArray result() const { return m_hash.result(); }
    qint64 newest() const { return m_newest; }

private:
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_newest = 0;
};

// "/a/b" gives "/a", and both "/a" and "/" give "/", so loops that climb with it must test for "/"
// themselves to end.
QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Dots are resolved in the text without looking at the disk: "../x" against "/a/b" becomes "/a/x".
QString againstFolder(const QString &path, const QString &folder)
{
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : folder + u'/' + path);
}

// A ref name as HEAD names it; nothing for a name that could leave the repository.
std::optional<QString> symbolicTarget(const QByteArray &contents)
{
    if (!contents.startsWith("ref: "))
        return std::nullopt;
    // Skips the five characters of "ref: " and drops the line end: "ref: refs/heads/main" followed
    // by a newline gives "refs/heads/main".
    const QString name = QString::fromUtf8(contents.mid(5).trimmed());
    if (!name.startsWith(u"refs/") || name.contains(u"..") || name.contains(u'\0'))
        return std::nullopt;
    return name;
}

} // namespace

// Lists an open folder with the stat data of its entries. An entry that cannot be read stays in
// the list with mode 0, and nullopt means the folder itself could not be opened for listing.
std::optional<std::vector<FolderEntry>> readFolder(int fd)
{
    // A descriptor of its own: closing the stream must leave the caller's open.
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        return std::nullopt;
    DIR *dir = ::fdopendir(own);
    if (!dir) {
        // close may overwrite errno, so the value from fdopendir is kept for the caller.
        const int error = errno;
        ::close(own);
        errno = error;
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    while (const dirent *item = ::readdir(dir)) {
        const char *name = item->d_name;
        // Drops exactly "." and ".."; other names with a leading dot, .git included, are kept.
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
            continue;
        entries.push_back(FolderEntry{QByteArray(name), {}});
    }
    ::closedir(dir);
    // The caller's fd refers to the same folder, so the names still resolve after the stream is
    // closed.
    statAll(fd, entries, false);
    return entries;
}

// Climbs from the folder until a .git entry turns up, so the innermost repository wins. The climb
// ends at "/" with nullopt.
std::optional<Layout> discoverLayout(const QString &folder)
{
    QString current = QDir::cleanPath(folder);
    while (true) {
        const QString dotGit = current + QStringLiteral("/.git");
        struct stat info;
        switch (lstatPath(QFile::encodeName(dotGit), info)) {
        // An unreadable .git might be the real one; climbing on could pick an outer repository by
        // mistake.
        case Found::failed:
            return std::nullopt;
        case Found::missing:
            if (current == u"/")
                return std::nullopt;
            current = parentOf(current);
            continue;
        case Found::present:
            break;
        }
        Layout layout;
        layout.toplevel = current;
        if (S_ISDIR(info.st_mode)) {
            layout.gitDir = dotGit;
        } else if (S_ISREG(info.st_mode)) {
            // A linked working tree or a submodule: "gitdir: <path>".
            const auto contents = readSmall(dotGit);
            if (!contents || !contents->startsWith("gitdir: "))
                return std::nullopt;
            // The path may be relative to the folder holding the .git file: in "/r/sub", "gitdir:
            // ../.git/modules/sub" leads to "/r/.git/modules/sub".
            layout.gitDir = againstFolder(QString::fromUtf8(contents->mid(8).trimmed()), current);
        } else {
            return std::nullopt;
        }
        // Gives an empty string when the path does not exist, which the next check relies on.
        layout.gitDir = QFileInfo(layout.gitDir).canonicalFilePath();
        if (layout.gitDir.isEmpty())
            return std::nullopt;
        layout.commonDir = layout.gitDir;
        // A linked working tree names its shared repository here, relative to its own gitDir:
        // "../.." from "/r/.git/worktrees/w" is "/r/.git". Without the file both directories are
        // the same.
        if (const auto common = readSmall(layout.gitDir + QStringLiteral("/commondir"))) {
            layout.commonDir =
                QFileInfo(againstFolder(QString::fromUtf8(common->trimmed()), layout.gitDir)).canonicalFilePath();
            if (layout.commonDir.isEmpty())
                return std::nullopt;
        }
        return layout;
    }
}

// Hashes the paths, then the folders above, the target tree and finally the repository and
// configuration files. It returns nullopt as soon as one part cannot be determined, and the
// settled flag tells whether the stamps are old enough to rely on.
std::optional<Fingerprint> fingerprint(const Layout &layout, const QString &target, const QStringList &extraFiles,
                                       std::chrono::system_clock::time_point since,
                                       std::chrono::nanoseconds settle, qsizetype walkLimit, bool *tooLarge,
                                       std::optional<std::vector<FolderEntry>> *entries, int targetFd)
{
    const qint64 began = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    Fingerprint result;
    Digest digest;
    digest.text(QFile::encodeName(target));
    digest.text(QFile::encodeName(layout.toplevel));
    digest.text(QFile::encodeName(layout.gitDir));
    digest.text(QFile::encodeName(layout.commonDir));
    // The added slash keeps "/r/ab" from passing as a folder inside "/r/a".
    if (target != layout.toplevel && !target.startsWith(layout.toplevel + u'/'))
        return std::nullopt;

    // The folders above: their ignore and attribute rules, and no repository between.
    if (target != layout.toplevel) {
        // Runs from the parent up to and including the top level: for "/r/a/b" in "/r" it visits
        // "/r/a" and then "/r".
        for (QString folder = parentOf(target);; folder = parentOf(folder)) {
            if (folder != layout.toplevel) {
                struct stat info;
                // Failure to look is refused as well as presence, since a repository in between
                // would own the target instead of this layout.
                if (lstatPath(QFile::encodeName(folder + QStringLiteral("/.git")), info) != Found::missing)
                    return std::nullopt;
            }
            if (!digest.inside(folder + QStringLiteral("/.gitignore"))
                || !digest.inside(folder + QStringLiteral("/.gitattributes")))
                return std::nullopt;
            if (folder == layout.toplevel || folder == u"/")
                break;
        }
    }

    // The folder itself and everything below it.
    const QByteArray top = QFile::encodeName(target);
    struct stat own;
    if (lstatPath(top, own) != Found::present || !S_ISDIR(own.st_mode))
        return std::nullopt;
    if (targetFd >= 0) {
        // git reads the folder by its path: the one held open must be the one there.
        struct stat held;
        if (::fstat(targetFd, &held) != 0 || held.st_dev != own.st_dev || held.st_ino != own.st_ino)
            return std::nullopt;
    }
    // The walk hashes only what lies below, so the target's own stat data is added here.
    digest.entry(top, own);
    if (!digest.walk(top, target == layout.toplevel, walkLimit, tooLarge, entries, targetFd))
        return std::nullopt;

    // The repository: index, HEAD and what it names, refs that could change a commit's tree,
    // local rules and configuration.
    const QString &gitDir = layout.gitDir;
    const QString &common = layout.commonDir;
    // Files that do not exist are hashed as missing, so their creation is noticed. When gitDir and
    // common are the same, some paths are hashed twice, which changes nothing in the comparison.
    QStringList files{gitDir + QStringLiteral("/index"),         gitDir + QStringLiteral("/HEAD"),
                      gitDir + QStringLiteral("/config"),        gitDir + QStringLiteral("/config.worktree"),
                      gitDir + QStringLiteral("/info/exclude"),  gitDir + QStringLiteral("/info/attributes"),
                      common + QStringLiteral("/config"),        common + QStringLiteral("/config.worktree"),
                      common + QStringLiteral("/packed-refs"),   common + QStringLiteral("/refs/replace"),
                      common + QStringLiteral("/info/grafts"),   common + QStringLiteral("/info/exclude"),
                      common + QStringLiteral("/info/attributes")};
    auto head = readSmall(gitDir + QStringLiteral("/HEAD"));
    if (!head)
        return std::nullopt;
    // Follows HEAD through at most five symbolic refs; a sixth gives up, which also ends a cycle.
    // A detached HEAD holds a commit id and skips the loop.
    for (int depth = 0; head && head->startsWith("ref: "); ++depth) {
        const auto name = symbolicTarget(*head);
        if (!name || depth == 5)
            return std::nullopt;
        // Both possible places are hashed, since a ref may belong to the shared repository or to
        // this working tree alone. If neither file exists the loop ends, and packed-refs, already
        // in the list, covers a packed branch.
        files << gitDir + u'/' + *name << common + u'/' + *name;
        head = readSmall(common + u'/' + *name);
        if (!head)
            head = readSmall(gitDir + u'/' + *name);
    }

    // Configuration and rules outside the repository, where git looks for them by default.
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    files << QStringLiteral("/etc/gitconfig") << QStringLiteral("/etc/gitattributes");
    if (!home.isEmpty()) {
        files << home + QStringLiteral("/.gitconfig") << home + QStringLiteral("/.config/git/config")
              << home + QStringLiteral("/.config/git/ignore") << home + QStringLiteral("/.config/git/attributes");
    }
    if (!xdg.isEmpty()) {
        files << xdg + QStringLiteral("/git/config") << xdg + QStringLiteral("/git/ignore")
              << xdg + QStringLiteral("/git/attributes");
    }
    files << extraFiles;
    for (const QString &file : std::as_const(files)) {
        if (!digest.outside(file, result))
            return std::nullopt;
    }

    result.digest = digest.result();
    // The newest stamp must lie more than settle before the start: with a start at 10 s and a
    // settle time of 2 s it must be below 8 s. A later change could otherwise fall on the same
    // coarse stamp and go unseen. Stamps in the future also count as unsettled.
    result.settled = digest.newest() < began - qint64(settle.count());
    return result;
}

// The settled test compares file stamps with the local clock, which means little where another
// machine sets the stamps. Only listed file system types qualify, and a failed query counts as no.
bool stampsFromThisClock(const Layout &layout, const QString &target)
{
    static constexpr unsigned long local[] = {
        EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC, F2FS_SUPER_MAGIC,
        OVERLAYFS_SUPER_MAGIC,
        0x2fc12fc1, // ZFS
    };
    // The four paths can lie on different file systems, for instance with a linked working tree,
    // so each is checked.
    for (const QString &path : {target, layout.toplevel, layout.gitDir, layout.commonDir}) {
        struct statfs info;
        if (::statfs(QFile::encodeName(path).constData(), &info) != 0
            || std::find(std::begin(local), std::end(local), static_cast<unsigned long>(info.f_type))
                   == std::end(local))
            return false;
    }
    return true;
}

bool covers(const Fingerprint &fingerprint, const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    // The comparison by name comes first because it also works for a file that does not exist,
    // where stat below would fail.
    if (fingerprint.paths.contains(clean))
        return true;
    struct stat info;
    return ::stat(QFile::encodeName(clean).constData(), &info) == 0
           && fingerprint.identities.contains({quint64(info.st_dev), quint64(info.st_ino)});
}

// Reads a listing in the form of git config with origins and NUL separators, and collects the
// files it came from plus the include, exclude and attribute files it names. An origin of another
// kind, or a path it cannot resolve, gives nullopt.
std::optional<QStringList> filesReadByGit(const QByteArray &configListing, const QString &toplevel,
                                          const QString &home)
{
    QStringList files;
    // The closing NUL yields one empty record at the end: a single pair splits into three, and the
    // i + 1 bound leaves the third out.
    const QList<QByteArray> records = configListing.split('\0');
    // Records come in pairs: the origin, then "key\nvalue"; the listing ends with a NUL.
    for (qsizetype i = 0; i + 1 < records.size(); i += 2) {
        const QByteArray &origin = records[i];
        QString originFile;
        if (origin.startsWith("file:"))
            files << (originFile = againstFolder(QString::fromUtf8(origin.mid(5)), toplevel));
        else if (!origin.startsWith("command line:"))
            return std::nullopt;
        const QByteArray &entry = records[i + 1];
        const qsizetype newline = entry.indexOf('\n');
        // A key without a newline was written without a value, so it names no file.
        if (newline < 0)
            continue;
        // Section and variable names ignore case. The lowered key is only compared, so the value
        // keeps its spelling.
        const QByteArray key = entry.left(newline).toLower();
        // An included file counts even while empty or its condition fails: filled, it changes
        // what git reads.
        const bool include = key == "include.path" || (key.startsWith("includeif.") && key.endsWith(".path"));
        if (!include && key != "core.excludesfile" && key != "core.attributesfile")
            continue;
        QString value = QString::fromUtf8(entry.mid(newline + 1));
        if (value.isEmpty())
            continue;
        if (value.startsWith(u"~/"))
            value = home + value.mid(1);
        else if (value.startsWith(u'~'))
            return std::nullopt; // another user's home
        if (!include) {
            files << againstFolder(value, toplevel);
        } else if (QDir::isAbsolutePath(value)) {
            files << QDir::cleanPath(value);
        } else {
            // Relative to the file that includes it.
            if (originFile.isEmpty())
                return std::nullopt;
            // "work.inc" included from "/home/u/.gitconfig" becomes "/home/u/work.inc".
            files << againstFolder(value, QFileInfo(originFile).path());
        }
    }
    // Each setting repeats its origin, so the same file usually turns up many times.
    files.removeDuplicates();
    return files;
}

// A capacity below 1 is raised to 1: otherwise store would look for the oldest entry in an empty
// map and erase its end.
StatusCache::StatusCache(std::chrono::nanoseconds settle, qsizetype capacity, qsizetype walkLimit)
    : m_settle(settle), m_capacity(std::max<qsizetype>(1, capacity)), m_walkLimit(walkLimit)
{
}

// A digest that differs counts as a miss and leaves the old entry until store replaces it. A hit
// refreshes the entry's place in the order of use, even though the method is const.
std::optional<StatusIndex> StatusCache::find(const QString &place, const QByteArray &digest) const
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(place);
    if (found == m_entries.end() || found->digest != digest)
        return std::nullopt;
    found->used = ++m_clock;
    ++m_hits;
    return found->answer;
}

// Ignores the digest, so true does not mean that find would succeed, and asking does not count as
// a use.
bool StatusCache::holds(const QString &place) const
{
    const std::lock_guard lock(m_mutex);
    return m_entries.contains(place);
}

quint64 StatusCache::hits() const
{
    const std::lock_guard lock(m_mutex);
    return m_hits;
}

void StatusCache::store(const QString &place, const QByteArray &digest, StatusIndex answer)
{
    const std::lock_guard lock(m_mutex);
    // Replacing the answer of a known place needs no room, so nothing is evicted then.
    if (!m_entries.contains(place) && m_entries.size() >= m_capacity) {
        // The clock rises with each hit and store, so the smallest value marks the entry unused
        // the longest: of 5 and 9, the one with 5 goes. The scan is linear in the number of
        // entries.
        const auto oldest = std::min_element(m_entries.cbegin(), m_entries.cend(),
                                             [](const Entry &a, const Entry &b) { return a.used < b.used; });
        m_entries.erase(oldest);
    }
    m_entries.insert(place, Entry{digest, std::move(answer), ++m_clock});
}

QStringList StatusCache::extraFiles(const QString &place) const
{
    const std::lock_guard lock(m_mutex);
    return m_extraFiles.value(place);
}

// Merges into what is known and never drops a single file, so a list only grows until the whole
// map is cleared.
void StatusCache::learnExtraFiles(const QString &place, const QStringList &files)
{
    const std::lock_guard lock(m_mutex);
    // With a capacity of 8, a new place arriving when 32 are known empties the map first.
    // Forgotten places must be learned again; a known place does not trigger this.
    if (!m_extraFiles.contains(place) && m_extraFiles.size() >= 4 * m_capacity)
        m_extraFiles.clear();
    QStringList &known = m_extraFiles[place];
    for (const QString &file : files) {
        if (!known.contains(file))
            known << file;
    }
}

bool StatusCache::tooLarge(const QString &place) const
{
    const std::lock_guard lock(m_mutex);
    return m_tooLarge.contains(place);
}

void StatusCache::markTooLarge(const QString &place)
{
    const std::lock_guard lock(m_mutex);
    // Bounds the set the same coarse way. Clearing loses only the knowledge that a walk would be
    // too long, and the current place is inserted afterwards in either case.
    if (m_tooLarge.size() >= 4 * m_capacity)
        m_tooLarge.clear();
    m_tooLarge.insert(place);
}

std::shared_ptr<StatusCache> makeStatusCache() { return std::make_shared<StatusCache>(); }

} // namespace kestrel::ProjectGit
