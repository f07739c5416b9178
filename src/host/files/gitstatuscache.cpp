#include "host/files/gitstatuscache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrel::ProjectGit {

namespace {

// The processors this process may run on: more threads than those only take turns.
std::size_t usableProcessors()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

qint64 nanoseconds(const timespec &t) { return qint64(t.tv_sec) * 1000000000 + t.tv_nsec; }

enum class Found { present, missing, failed };

Found lstatPath(const QByteArray &path, struct stat &info)
{
    if (::lstat(path.constData(), &info) == 0)
        return Found::present;
    return errno == ENOENT || errno == ENOTDIR ? Found::missing : Found::failed;
}

Found statPath(const QByteArray &path, struct stat &info)
{
    if (::stat(path.constData(), &info) == 0)
        return Found::present;
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Found::missing : Found::failed;
}

std::optional<QByteArray> readSmall(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(4096);
}

// A folder of the walk: by its path, or through the descriptor it is held open by.
int openFolder(const QByteArray &path, int held)
{
    if (held >= 0)
        return ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// What of an entry's stat data the fingerprint holds: everything a change of contents, type, owner
// or place moves; ctime cannot be set back.
void appendEntry(QByteArray &into, QByteArrayView name, const struct stat &info)
{
    into.append(name);
    into.append('\0');
    const qint64 fields[] = {qint64(info.st_dev),  qint64(info.st_ino),  qint64(info.st_mode),
                             qint64(info.st_uid),  qint64(info.st_size), nanoseconds(info.st_mtim),
                             nanoseconds(info.st_ctim)};
    into.append(reinterpret_cast<const char *>(fields), sizeof fields);
}

qint64 newestStamp(const struct stat &info) { return std::max(nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)); }

// BLAKE2b: several times SHA-256's speed here, and a folder of thousands of entries is hashed on
// every listing.
constexpr auto digestAlgorithm = QCryptographicHash::Blake2b_256;

class Digest {
public:
    void text(QByteArrayView bytes)
    {
        m_hash.addData(bytes);
        m_hash.addData(QByteArrayView("\0", 1));
    }

    void entry(QByteArrayView name, const struct stat &info)
    {
        QByteArray bytes;
        appendEntry(bytes, name, info);
        m_hash.addData(bytes);
        noteStamp(newestStamp(info));
    }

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
        if (!inside(path))
            return false;
        const QByteArray native = QFile::encodeName(path);
        into.paths.insert(QDir::cleanPath(path));
        struct stat info;
        switch (statPath(native, info)) {
        case Found::present:
            entry("->", info);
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
    // nested repository appears or there are too many. Folders are read by several threads at
    // once, as git's own status stats its index on several; each folder's digest is taken apart
    // and they are added in the order of their paths, so the result is the same however the
    // reads fell.
    bool walk(const QByteArray &top, bool skipTopGit, qsizetype walkLimit, bool *tooLarge,
              std::optional<FolderContents> *topEntries, int topFd)
    {
        std::mutex mutex;
        std::condition_variable changed;
        // (Not built from a list: GCC 12 then warns falsely of freeing memory it did not allocate.)
        std::vector<QByteArray> pending;
        pending.push_back(top);
        std::size_t busy = 0;
        std::vector<std::pair<QByteArray, QByteArray>> folders;
        std::atomic<qsizetype> seen = 0;
        std::atomic<bool> failed = false;
        std::atomic<bool> over = false;

        // One folder: its digest, and the folders in it.
        const auto readOne = [&](const QByteArray &folder, std::vector<QByteArray> &inside) -> std::optional<QByteArray> {
            const bool atTop = folder == top;
            const int fd = openFolder(folder, atTop ? topFd : -1);
            if (fd < 0)
                return std::nullopt;
            FolderReadOptions options;
            options.filter = [&](const char *name) {
                if (name[0] == '.' && !std::strcmp(name, ".git")) {
                    // A submodule's or nested repository's state lives in its own .git.
                    return skipTopGit && atTop ? NameAction::skip : NameAction::stop;
                }
                if (failed.load(std::memory_order_relaxed))
                    return NameAction::stop;
                if (seen.fetch_add(1, std::memory_order_relaxed) + 1 > walkLimit) {
                    over = true;
                    return NameAction::stop;
                }
                return NameAction::keep;
            };
            options.stopAtFailure = true;
            // Each run is hashed by the thread that read its stat data; the folder's digest is
            // that of its runs in order.
            options.onRun = [this](FolderRun &run) {
                QByteArray bytes;
                bytes.reserve(qsizetype(run.entries.size()) * 80);
                qint64 newest = 0;
                for (const FolderEntry &item : run.entries) {
                    appendEntry(bytes, item.name, item.info);
                    newest = std::max(newest, newestStamp(item.info));
                }
                run.summary = QCryptographicHash::hash(bytes, digestAlgorithm);
                noteStamp(newest);
            };
            auto read = readFolder(fd, options);
            ::close(fd);
            if (!read)
                return std::nullopt;
            QCryptographicHash own(digestAlgorithm);
            own.addData(folder);
            own.addData(QByteArrayView("\0", 1));
            for (const auto &run : read->runs()) {
                own.addData(run->summary);
                for (const FolderEntry &item : run->entries) {
                    if (S_ISDIR(item.info.st_mode))
                        inside.push_back(folder + '/' + item.name);
                }
            }
            if (atTop && topEntries)
                *topEntries = std::move(read);
            return own.result();
        };

        const auto work = [&] {
            std::unique_lock lock(mutex);
            for (;;) {
                changed.wait(lock, [&] { return !pending.empty() || busy == 0 || failed; });
                // Once a stamp too young to keep an answer by was read, the rest is not needed.
                if (failed || pending.empty() || (m_stopWhenYoung && young()))
                    return;
                // Whoever waits for this needs it no more.
                if (m_giveUp && m_giveUp()) {
                    failed = true;
                    changed.notify_all();
                    return;
                }
                QByteArray folder = std::move(pending.back());
                pending.pop_back();
                ++busy;
                lock.unlock();
                std::vector<QByteArray> inside;
                auto digest = readOne(folder, inside);
                lock.lock();
                --busy;
                if (!digest) {
                    failed = true;
                } else {
                    folders.emplace_back(std::move(folder), std::move(*digest));
                    for (QByteArray &below : inside)
                        pending.push_back(std::move(below));
                }
                changed.notify_all();
            }
        };
        {
            const std::size_t helpersAtMost = std::min<std::size_t>(3, usableProcessors() - 1);
            std::vector<std::jthread> helpers;
            for (std::size_t i = 0; i < helpersAtMost; ++i) {
                try {
                    helpers.emplace_back(work);
                } catch (const std::system_error &) {
                    break; // no thread to spare: the others take its share
                }
            }
            work();
        }
        if (over && tooLarge)
            *tooLarge = true;
        if (failed || over)
            return false;
        std::sort(folders.begin(), folders.end());
        for (const auto &[folder, digest] : folders) {
            text(folder);
            m_hash.addData(digest);
        }
        return true;
    }

    QByteArray result() const { return m_hash.result(); }
    qint64 newest() const { return m_newest; }
    // Walks stop at the first stamp at or after `from`.
    void stopWhenYoung(qint64 from)
    {
        m_stopWhenYoung = true;
        m_youngFrom = from;
    }
    bool young() const { return m_newest.load(std::memory_order_relaxed) >= m_youngFrom; }
    // Asked between folders, from any of the walk's threads.
    void giveUpWhen(std::function<bool()> giveUp) { m_giveUp = std::move(giveUp); }

private:
    // From the threads that read a folder's runs, at once.
    void noteStamp(qint64 stamp)
    {
        qint64 known = m_newest.load(std::memory_order_relaxed);
        while (stamp > known && !m_newest.compare_exchange_weak(known, stamp, std::memory_order_relaxed)) {
        }
    }

    QCryptographicHash m_hash{digestAlgorithm};
    std::atomic<qint64> m_newest = 0;
    bool m_stopWhenYoung = false;
    qint64 m_youngFrom = std::numeric_limits<qint64>::max();
    std::function<bool()> m_giveUp;
};

QString parentOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

QString againstFolder(const QString &path, const QString &folder)
{
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : folder + u'/' + path);
}

// A ref name as HEAD names it; nothing for a name that could leave the repository.
std::optional<QString> symbolicTarget(const QByteArray &contents)
{
    if (!contents.startsWith("ref: "))
        return std::nullopt;
    const QString name = QString::fromUtf8(contents.mid(5).trimmed());
    if (!name.startsWith(u"refs/") || name.contains(u"..") || name.contains(u'\0'))
        return std::nullopt;
    return name;
}

} // namespace

std::optional<Layout> discoverLayout(const QString &folder)
{
    QString current = QDir::cleanPath(folder);
    while (true) {
        const QString dotGit = current + QStringLiteral("/.git");
        struct stat info;
        switch (lstatPath(QFile::encodeName(dotGit), info)) {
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
            layout.gitDir = againstFolder(QString::fromUtf8(contents->mid(8).trimmed()), current);
        } else {
            return std::nullopt;
        }
        layout.gitDir = QFileInfo(layout.gitDir).canonicalFilePath();
        if (layout.gitDir.isEmpty())
            return std::nullopt;
        layout.commonDir = layout.gitDir;
        if (const auto common = readSmall(layout.gitDir + QStringLiteral("/commondir"))) {
            layout.commonDir =
                QFileInfo(againstFolder(QString::fromUtf8(common->trimmed()), layout.gitDir)).canonicalFilePath();
            if (layout.commonDir.isEmpty())
                return std::nullopt;
        }
        return layout;
    }
}

std::optional<Fingerprint> fingerprint(const Layout &layout, const QString &target, const QStringList &extraFiles,
                                       std::chrono::system_clock::time_point since,
                                       std::chrono::nanoseconds settle, qsizetype walkLimit, bool *tooLarge,
                                       std::optional<FolderContents> *entries, int targetFd, bool stopWhenYoung,
                                       std::function<bool()> giveUp)
{
    const qint64 began = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    Fingerprint result;
    Digest digest;
    if (stopWhenYoung)
        digest.stopWhenYoung(began - qint64(settle.count()));
    digest.giveUpWhen(std::move(giveUp));
    digest.text(QFile::encodeName(target));
    digest.text(QFile::encodeName(layout.toplevel));
    digest.text(QFile::encodeName(layout.gitDir));
    digest.text(QFile::encodeName(layout.commonDir));
    if (target != layout.toplevel && !target.startsWith(layout.toplevel + u'/'))
        return std::nullopt;

    // The folders above: their ignore and attribute rules, and no repository between.
    if (target != layout.toplevel) {
        for (QString folder = parentOf(target);; folder = parentOf(folder)) {
            if (folder != layout.toplevel) {
                struct stat info;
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
    digest.entry(top, own);
    if (!digest.walk(top, target == layout.toplevel, walkLimit, tooLarge, entries, targetFd))
        return std::nullopt;
    // Unsettled: it can neither match an answer kept (all of theirs were settled) nor be kept.
    if (stopWhenYoung && digest.young())
        return result;

    // The repository: index, HEAD and what it names, refs that could change a commit's tree,
    // local rules and configuration.
    const QString &gitDir = layout.gitDir;
    const QString &common = layout.commonDir;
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
    for (int depth = 0; head && head->startsWith("ref: "); ++depth) {
        const auto name = symbolicTarget(*head);
        if (!name || depth == 5)
            return std::nullopt;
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
    result.settled = digest.newest() < began - qint64(settle.count());
    return result;
}

bool stampsFromThisClock(const Layout &layout, const QString &target)
{
    static constexpr unsigned long local[] = {
        EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC, F2FS_SUPER_MAGIC,
        OVERLAYFS_SUPER_MAGIC,
        0x2fc12fc1, // ZFS
    };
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
    if (fingerprint.paths.contains(clean))
        return true;
    struct stat info;
    return ::stat(QFile::encodeName(clean).constData(), &info) == 0
           && fingerprint.identities.contains({quint64(info.st_dev), quint64(info.st_ino)});
}

std::optional<QStringList> filesReadByGit(const QByteArray &configListing, const QString &toplevel,
                                          const QString &home, const std::function<QString(const QString &)> &unpin)
{
    QStringList files;
    const QList<QByteArray> records = configListing.split('\0');
    // Records come in pairs: the origin, then "key\nvalue"; the listing ends with a NUL.
    for (qsizetype i = 0; i + 1 < records.size(); i += 2) {
        const QByteArray &origin = records[i];
        QString originFile;
        if (origin.startsWith("file:")) {
            const QString named = QString::fromUtf8(origin.mid(5));
            files << (originFile = againstFolder(unpin ? unpin(named) : named, toplevel));
        }
        else if (!origin.startsWith("command line:"))
            return std::nullopt;
        const QByteArray &entry = records[i + 1];
        const qsizetype newline = entry.indexOf('\n');
        if (newline < 0)
            continue;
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
            files << againstFolder(value, QFileInfo(originFile).path());
        }
    }
    files.removeDuplicates();
    return files;
}

StatusCache::StatusCache(std::chrono::nanoseconds settle, qsizetype capacity, qsizetype walkLimit)
    : m_settle(settle), m_capacity(std::max<qsizetype>(1, capacity)), m_walkLimit(walkLimit)
{
}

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
    if (!m_entries.contains(place) && m_entries.size() >= m_capacity) {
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

void StatusCache::learnExtraFiles(const QString &place, const QStringList &files)
{
    const std::lock_guard lock(m_mutex);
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
    if (m_tooLarge.size() >= 4 * m_capacity)
        m_tooLarge.clear();
    m_tooLarge.insert(place);
}

std::shared_ptr<StatusCache> makeStatusCache() { return std::make_shared<StatusCache>(); }

} // namespace kestrel::ProjectGit
