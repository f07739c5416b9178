#include "host/files/projectfileserver.h"

#include "host/files/gitstatuscache.h"

#include "kit/model/filekind.h"
#include "kit/model/projectpath.h"
#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/utf8.h"
#include "kit/wire/handshaketext.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kestrel::ProjectFileServer {

namespace {

using Kind = Failure::Kind;

Failure fail(Kind kind, QString path) { return Failure{kind, std::move(path), {}}; }

Failure systemFailure(const QString &path, int error)
{
    return Failure{Kind::system, path, QString::fromLocal8Bit(std::strerror(error))};
}

QByteArray nativePath(const QString &path) { return QFile::encodeName(path); }

Failure refusal(const ProjectRoot::Failure &refused, const QString &path, const QString &missingPath)
{
    switch (refused.refusal) {
    case ProjectRoot::Refusal::outside:
        return fail(Kind::outside, path);
    case ProjectRoot::Refusal::missing:
        return fail(Kind::missing, missingPath);
    case ProjectRoot::Refusal::system:
        break;
    }
    return refused.error == ENOENT ? fail(Kind::missing, missingPath) : systemFailure(path, refused.error);
}

// The system's names end at a NUL: "README.md\0.txt" would open README.md.
std::optional<Failure> zeroByteIn(const QString &root, const QString &path)
{
    if (root.contains(QChar(0)))
        return fail(Kind::zeroByte, root);
    if (path.contains(QChar(0)))
        return fail(Kind::zeroByte, path);
    // Nor does any name hold a lone surrogate: encoded, it would become another name.
    if (!path.isValidUtf16())
        return fail(Kind::surrogateName, path);
    return std::nullopt;
}

// A regular file of the descriptor's, or why not.
std::optional<Failure> regularFile(int fd, const QString &relative, struct stat &info)
{
    if (::fstat(fd, &info) != 0)
        return systemFailure(relative, errno);
    if (S_ISDIR(info.st_mode))
        return fail(Kind::aFolder, relative);
    if (!S_ISREG(info.st_mode))
        return fail(Kind::notAFile, relative);
    return std::nullopt;
}

// For reading, without blocking on a FIFO.
constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Up to `limit` bytes; `whole` tells whether the end of the file was reached within them,
// whatever the size the file claimed.
struct Bytes {
    QByteArray data;
    bool whole = false;
};

Outcome<Bytes> readUpTo(int fd, qint64 limit, const QString &relative)
{
    Bytes out;
    out.data.reserve(int(std::min<qint64>(limit, 1 << 20)));
    char buffer[65536];
    while (true) {
        // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
        const qint64 want = std::min<qint64>(qint64(sizeof buffer), limit + 1 - out.data.size());
        const ssize_t got = ::read(fd, buffer, size_t(want));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return systemFailure(relative, errno);
        }
        if (got == 0) {
            out.whole = true;
            return out;
        }
        out.data.append(buffer, got);
        if (out.data.size() > limit) {
            out.data.truncate(limit);
            return out;
        }
    }
}

bool hasGitComponent(QStringView path)
{
    for (QStringView piece : path.split(u'/', Qt::SkipEmptyParts)) {
        if (piece.compare(u".git", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += wrote;
    }
    return true;
}

// A new temporary beside `name` in `folder`, by the temporary pattern, never over an entry
// that exists: 0 with `temporary` and `opened` set, or why none could be made.
int openTemporary(int folder, const QByteArray &name, mode_t mode, QByteArray &temporary, Fd &opened)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = QFile::encodeName(files::temporaryName(QFile::decodeName(name)));
        opened = Fd(::openat(folder, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (opened.valid())
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

const QSet<QByteArray> &walkSkipNames()
{
    static const QSet<QByteArray> names{"node_modules", ".build", "build", "dist", "DerivedData", "Pods",
                                        "target",       "vendor", "__pycache__", ".venv", "venv"};
    return names;
}

// Saves of one file take turns, whichever link sends them: the version check and the rename
// must be one step, or two saves from the same version both pass the check and one edit is
// lost. A file is named by the folder that really holds it and its name there, so that two
// spellings of one path (through a link, say) share a turn.
class SaveTurns {
public:
    struct Key {
        dev_t device;
        ino_t folder;
        QByteArray name;
        bool operator<(const Key &other) const
        {
            return std::tie(device, folder) != std::tie(other.device, other.folder)
                       ? std::tie(device, folder) < std::tie(other.device, other.folder)
                       : name < other.name;
        }
    };

    static SaveTurns &shared()
    {
        static SaveTurns turns;
        return turns;
    }

    // Waits for the file's turn; it lasts while the lock lives.
    std::unique_lock<std::mutex> take(const Key &key, std::shared_ptr<std::mutex> &keep)
    {
        {
            const std::lock_guard guard(m_mutex);
            std::weak_ptr<std::mutex> &slot = m_turns[key];
            keep = slot.lock();
            if (!keep) {
                keep = std::make_shared<std::mutex>();
                slot = keep;
            }
            // The files no save writes any more are forgotten now and then.
            if (m_turns.size() > 2 * m_swept + 64) {
                std::erase_if(m_turns, [](const auto &entry) { return entry.second.expired(); });
                m_swept = m_turns.size();
            }
        }
        return std::unique_lock(*keep);
    }

private:
    std::mutex m_mutex;
    std::map<Key, std::weak_ptr<std::mutex>> m_turns;
    size_t m_swept = 0;
};

// Removes the temporaries interrupted saves left in the folder, last written before this
// process began: one of ours older than that belongs to a save that was cut off (killed, or the
// machine lost power), never to one under way. Looked for at every save there (a folder is read
// in a millisecond or so per 10,000 entries); a folder's identity is no key to remember it by,
// as a new one may get the inode of one since removed.
const std::time_t processStart = std::time(nullptr);

void removeStaleTemporaries(int folder)
{
    files::sweepTemporaries(folder, files::Sweep{QByteArray(), false, processStart});
}

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file as it is now is the one that was read: no other name put in its place, and
// not written in place since (size, modification and change times to the nanosecond). A rename
// of the file changes its change time too, so once it is renamed that time says nothing.
bool sameFile(const struct stat &was, const struct stat &now, bool renamed = false)
{
    return was.st_dev == now.st_dev && was.st_ino == now.st_ino && was.st_size == now.st_size
           && sameTime(was.st_mtim, now.st_mtim) && (renamed || sameTime(was.st_ctim, now.st_ctim));
}

// Whether the open file still holds what was read from it: its times and size as they were,
// and, since a write in the same clock tick may leave the times alone, the same bytes.
bool unchangedSince(int fd, const struct stat &was, const QByteArray &read, bool renamed = false)
{
    struct stat now;
    if (::fstat(fd, &now) != 0 || !sameFile(was, now, renamed) || ::lseek(fd, 0, SEEK_SET) != 0)
        return false;
    auto again = readUpTo(fd, textByteLimit, QString());
    return again && again->whole && again->data == read;
}

// What a file carries besides its bytes, owner and mode: its extended attributes, its ACL
// among them (system.posix_acl_access). Nothing when they cannot be read whole.
std::optional<std::vector<std::pair<QByteArray, QByteArray>>> attributesOf(int fd)
{
    std::vector<std::pair<QByteArray, QByteArray>> out;
    QByteArray names(4096, Qt::Uninitialized);
    ssize_t size = ::flistxattr(fd, names.data(), size_t(names.size()));
    if (size < 0 && errno == ERANGE) {
        size = ::flistxattr(fd, nullptr, 0);
        if (size < 0 || size > (1 << 20))
            return std::nullopt;
        names.resize(size);
        size = ::flistxattr(fd, names.data(), size_t(names.size()));
    }
    if (size < 0)
        return (errno == ENOTSUP || errno == ENOSYS) ? std::optional(out) : std::nullopt;
    names.truncate(size);
    for (const QByteArray &name : names.split('\0')) {
        if (name.isEmpty())
            continue;
        const ssize_t length = ::fgetxattr(fd, name.constData(), nullptr, 0);
        if (length < 0 || length > (1 << 20))
            return std::nullopt;
        QByteArray value(length, Qt::Uninitialized);
        const ssize_t got = ::fgetxattr(fd, name.constData(), value.data(), size_t(value.size()));
        if (got < 0)
            return std::nullopt;
        value.truncate(got);
        out.emplace_back(name, std::move(value));
    }
    return out;
}

// Gives the temporary the file's owner, group, mode and every attribute, or says it cannot: a
// replacement that lacks any of them would take the file from its owner, drop a person from its
// ACL or open it to its group.
bool carryOver(int temporary, const struct stat &info,
               const std::optional<std::vector<std::pair<QByteArray, QByteArray>>> &attributes)
{
    if (!attributes)
        return false;
    // Owner first: a change of owner may clear the set-id bits the mode then restores.
    if (::fchown(temporary, info.st_uid, info.st_gid) != 0)
        return false;
    if (::fchmod(temporary, info.st_mode & 07777) != 0)
        return false;
    // The ACL last of all: it sets the group bits of the mode to its mask, as the file had them.
    for (const auto &[name, value] : *attributes) {
        if (::fsetxattr(temporary, name.constData(), value.constData(), size_t(value.size()), 0) != 0)
            return false;
    }
    struct stat now;
    return ::fstat(temporary, &now) == 0 && (now.st_mode & 07777) == (info.st_mode & 07777);
}

// An edit found after the swap that could not be swapped back sits under the temporary's
// hidden name, which the next clean-up removes: it is given a name of its own beside the file
// ("notes.txt.edit-1"), never over another, and the log says where.
void keepVisible(int folder, const QByteArray &temporary, const QByteArray &name)
{
    for (int n = 1; n <= 100; ++n) {
        const QByteArray kept = name + ".edit-" + QByteArray::number(n);
        if (::renameat2(folder, temporary.constData(), folder, kept.constData(), RENAME_NOREPLACE) == 0) {
            qCWarning(lcServer, "an edit made on this Mac while a save replaced the file is kept as %s",
                      kept.constData());
            return;
        }
        if (errno != EEXIST)
            break;
    }
    qCWarning(lcServer, "an edit made on this Mac while a save replaced the file is kept as %s", temporary.constData());
}

// fsync needs a folder open for reading; the walk may hold it as a path only.
void syncFolder(int folder)
{
    const Fd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.valid())
        ::fsync(readable.get());
}

// Whether the user may write the file, as an editor tells it: the system's access check (groups
// and ACLs included) and, for an administrator whom that lets through, a write bit at all. A
// read-only mount passes here, for the rename to fail with the system's own words.
bool writable(int folder, const QByteArray &name, const struct stat &info)
{
    if ((info.st_mode & 0222) == 0)
        return false;
    return ::faccessat(folder, name.constData(), W_OK, AT_EACCESS) == 0 || errno == EROFS;
}

// A name that isn't UTF-8 is listed with its stray bytes shown as U+FFFD, which spells another
// name, so a client sends back one that names nothing. Told apart from a file since removed
// when a folder on the way holds an entry of that spelling.
bool namesUnspellableEntry(const ProjectRoot &held, const QString &relative)
{
    if (!relative.contains(QChar::ReplacementCharacter))
        return false;
    QString folder;
    for (const QString &part : relative.split(u'/')) {
        const QString here = folder.isEmpty() ? part : folder + u'/' + part;
        if (held.open(nativePath(here), O_PATH).ok()) {
            folder = here;
            continue;
        }
        if (!part.contains(QChar::ReplacementCharacter))
            return false;
        auto opened = held.open(nativePath(folder), O_RDONLY | O_DIRECTORY);
        if (!opened)
            return false;
        DIR *dir = ::fdopendir(opened->fd.get());
        if (!dir)
            return false;
        (void)opened->fd.release();
        bool found = false;
        while (const dirent *item = ::readdir(dir)) {
            const QByteArrayView name(item->d_name, qsizetype(std::strlen(item->d_name)));
            if (!decodeStrictUtf8(name) && QString::fromLocal8Bit(name) == part) {
                found = true;
                break;
            }
        }
        ::closedir(dir);
        return found;
    }
    return false;
}

// A path that names nothing, told as a name that can't be spelled when that is why.
Failure missingOr(Failure failure, const ProjectRoot &held, const QString &relative)
{
    if (failure.kind == Kind::missing && namesUnspellableEntry(held, relative))
        return fail(Kind::unspellableName, relative);
    return failure;
}

} // namespace

QString Failure::message() const
{
    switch (kind) {
    case Kind::notAFolder:
        return path + QStringLiteral(" isn't a folder on this Mac.");
    case Kind::outside:
        return path + QStringLiteral(" is outside the project.");
    case Kind::missing:
        return path + QStringLiteral(" doesn't exist on this Mac any more.");
    case Kind::aFolder:
        return path + QStringLiteral(" is a folder, not a file.");
    case Kind::conflict:
        return path + QStringLiteral(" changed on this Mac since you opened it, probably by the agent.");
    case Kind::protectedPath:
        return path + QStringLiteral(" is inside .git, which only git should write.");
    case Kind::noText:
        return path + QStringLiteral(" wasn't saved: the request carried no text.");
    case Kind::cutShort:
        return path + QStringLiteral(" is larger than 2 MB and was opened cut short, so saving it would lose its end.");
    case Kind::hardLinked:
        return path + QStringLiteral(" has other hard links; saving would split them apart, so it was left as it is.");
    case Kind::readOnly:
        return path + QStringLiteral(" is read-only on this Mac, so it was left as it is.");
    case Kind::notUnicode:
        return path + QStringLiteral(" wasn't saved: the text holds a lone surrogate, which no UTF-8 file can.");
    case Kind::unspellableName:
        return path + QStringLiteral(" has a name that isn't UTF-8, so it can't be opened from another device. "
                                     "Rename it on this Mac to open it.");
    case Kind::notAFile:
        return path + QStringLiteral(" isn't a regular file.");
    case Kind::zeroByte:
        return QString(path).replace(QChar(0), QStringLiteral("\\0"))
               + QStringLiteral(" can't name a file: it holds a zero byte.");
    case Kind::surrogateName: {
        QString shown = path;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            if (shown[i].isHighSurrogate() && i + 1 < shown.size() && shown[i + 1].isLowSurrogate())
                ++i;
            else if (shown[i].isSurrogate())
                shown[i] = QChar::ReplacementCharacter;
        }
        return shown + QStringLiteral(" can't name a file: it holds a lone surrogate.");
    }
    case Kind::unknownRoot:
        return path + QStringLiteral(" isn't one of this Mac's projects.");
    case Kind::replaced:
        return path + QStringLiteral(" is no longer the folder that was added to this Mac's projects: it was moved, or "
                                     "another folder took its place. If the folder there now is the project, remove "
                                     "the project and add it again.");
    case Kind::repositoryChanged:
        return path + QStringLiteral(" now lies in another git repository than when it was added to this Mac's "
                                     "projects (a .git was added, replaced or changed there or in a folder above it), "
                                     "so nothing is read, run or sent to the agent there. If the repository there "
                                     "now is the project's, remove the project and add it again.");
    case Kind::busy:
        return Wire::HandshakeText::busySending(path);
    case Kind::system:
        return path + QStringLiteral(": ") + detail;
    }
    return path;
}

QString expandRoot(const QString &root, const QString &home)
{
    QString expanded = root;
    if (expanded == u"~" || expanded.startsWith(u"~/"))
        expanded = home + expanded.mid(1);
    // A folder is named from the top: a relative one would be read against whatever folder
    // this process or OpenCode happens to be in.
    if (!expanded.startsWith(u'/'))
        return QString();
    // Reduced as the system reduces it, so that one folder has one spelling: a ".." at the top
    // is the top itself, which cleanPath leaves standing ("/../home/a" is "/home/a").
    QString clean = QDir::cleanPath(expanded);
    while (clean == u"/.." || clean.startsWith(u"/../"))
        clean = clean.size() == 3 ? QStringLiteral("/") : clean.mid(3);
    return clean;
}

Outcome<HeldRoot> holdRoot(const QString &root, const QString &home)
{
    if (root.contains(QChar(0)))
        return fail(Kind::zeroByte, root);
    const QString expanded = expandRoot(root, home);
    const QString realRoot = expanded.isEmpty() ? QString() : QFileInfo(expanded).canonicalFilePath();
    if (realRoot.isEmpty() || realRoot == u"/" || !QFileInfo(realRoot).isDir())
        return fail(Kind::notAFolder, root);
    auto held = ProjectRoot::hold(realRoot);
    if (!held)
        return fail(Kind::notAFolder, root);
    return HeldRoot{realRoot, std::make_shared<const ProjectRoot>(std::move(held).value())};
}

Outcome<Resolved> resolve(const QString &root, const QString &path, const QString &home)
{
    if (const auto refused = zeroByteIn(root, path))
        return *refused;
    auto held = holdRoot(root, home);
    if (!held)
        return held.error();
    return resolve(*held, root, path, home);
}

Outcome<Resolved> resolve(const HeldRoot &root, const QString &sent, const QString &path, const QString &home)
{
    if (const auto refused = zeroByteIn(sent, path))
        return *refused;
    const QString &realRoot = root.real;
    auto relative = ProjectPath::components(path, realRoot);
    if (!relative)
        relative = ProjectPath::components(path, expandRoot(sent, home));
    if (!relative)
        return fail(Kind::outside, path);
    // A look at where the path leads now, for a link that leads out or dangles. What is then
    // opened is opened through the held root again: this look is no promise.
    QString target = relative->isEmpty() ? realRoot : realRoot + u'/' + *relative;
    auto probe = root.held->open(nativePath(*relative), O_PATH);
    if (!probe && probe.error().refusal == ProjectRoot::Refusal::outside)
        return fail(Kind::outside, *relative);
    if (probe) {
        const QString now = ProjectRoot::pathOf(probe->fd.get());
        if (now == realRoot || now.startsWith(realRoot + u'/'))
            target = now;
    }
    return Resolved{*relative, realRoot, target, root.held};
}

Outcome<Listing> list(const QString &root, const QString &path, const QString &home, const GitTool &git)
{
    if (const auto refused = zeroByteIn(root, path))
        return *refused;
    auto held = holdRoot(root, home);
    if (!held)
        return held.error();
    return list(*held, root, path, home, git);
}

Outcome<Listing> list(const HeldRoot &root, const QString &sent, const QString &path, const QString &home,
                      const GitTool &git)
{
    auto resolved = resolve(root, sent, path, home);
    if (!resolved)
        return resolved.error();
    const QString &relative = resolved->relative;
    const QString shown = relative.isEmpty() ? sent : relative;
    const ProjectRoot &held = *resolved->held;
    auto opened = held.open(nativePath(relative), O_RDONLY | O_DIRECTORY);
    if (!opened) {
        if (opened.error().refusal == ProjectRoot::Refusal::system && opened.error().error == ENOTDIR)
            return fail(Kind::notAFolder, relative);
        return missingOr(refusal(opened.error(), relative, shown), held, relative);
    }
    Fd folder = std::move(opened->fd);
    // Where the folder lies now, for git; the entries come from the descriptor alone.
    QString target = ProjectRoot::pathOf(folder.get());
    if (target != resolved->root && !target.startsWith(resolved->root + u'/'))
        target = resolved->target;

    // git works on the badges while the folder is read.
    ProjectGit::PendingStatus pending(git, resolved->held, resolved->root, relative, target, folder.get());
    // The status cache's walk may have just read this folder: no second stat of every entry.
    std::optional<ProjectGit::FolderContents> readHere;
    const ProjectGit::FolderContents *read = pending.folderEntries();
    if (!read) {
        readHere = ProjectGit::readFolder(folder.get());
        if (!readHere)
            return systemFailure(shown, errno);
        read = &*readHere;
    }
    QList<FileEntry> entries;
    entries.reserve(read->size());
    read->forEach([&](const ProjectGit::FolderEntry &item) {
        const char *name = item.name.data();
        if (name[0] == '.' && (!std::strcmp(name, ".git") || !std::strcmp(name, ".DS_Store")))
            return;
        // A save under way is ours, not the project's.
        if (files::isTemporaryName(item.name))
            return;
        FileEntry entry;
        // Every local encoding spells ASCII alike, and a name of nothing else is widened directly:
        // the locale's decoder costs several times as much, which thousands of entries feel.
        const bool ascii = std::all_of(item.name.begin(), item.name.end(), [](char c) { return uchar(c) < 0x80; });
        entry.name = ascii ? QString::fromLatin1(item.name) : QString::fromLocal8Bit(item.name);
        entry.path = relative.isEmpty() ? entry.name : relative + u'/' + entry.name;
        // A mode of 0: its stat data could not be read, so neither kind nor size is known.
        if (const struct stat &own = item.info; own.st_mode != 0) {
            bool isFolder = S_ISDIR(own.st_mode);
            // A link is a folder when it leads to one inside the project.
            if (S_ISLNK(own.st_mode))
                isFolder = held.open(nativePath(entry.path), O_PATH | O_DIRECTORY).ok();
            entry.directory = isFolder;
            if (!isFolder)
                entry.size = qint64(own.st_size);
        }
        entries.append(std::move(entry));
    });

    // The order depends on names alone: sorted while git may still be working.
    FileEntry::sortForListing(entries);
    const auto snapshot = pending.take();
    // Unpinned, git may have read elsewhere while the root's path led there: nothing of this
    // listing is answered then.
    if (pending.replaced())
        return fail(Kind::replaced, sent);
    if (snapshot) {
        const ProjectGit::StatusIndex::Folder states = snapshot->folder(relative);
        for (FileEntry &entry : entries) {
            auto state = states.stateOf(entry.name, entry.directory);
            if (state.ignored)
                entry.ignored = true;
            else
                entry.status = std::move(state.status);
        }
    }
    return Listing{relative, std::move(entries)};
}

Outcome<FileContent> read(const QString &root, const QString &path, const QString &home,
                          const std::function<bool(qint64 bytes)> &reserve)
{
    if (const auto refused = zeroByteIn(root, path))
        return *refused;
    auto held = holdRoot(root, home);
    if (!held)
        return held.error();
    return read(*held, root, path, home, reserve);
}

Outcome<FileContent> read(const HeldRoot &root, const QString &sent, const QString &path, const QString &home,
                          const std::function<bool(qint64 bytes)> &reserve)
{
    auto resolved = resolve(root, sent, path, home);
    if (!resolved)
        return resolved.error();
    const QString &relative = resolved->relative;
    auto opened = resolved->held->open(nativePath(relative), readFlags);
    if (!opened)
        return missingOr(refusal(opened.error(), relative, relative), *resolved->held, relative);
    const Fd fd = std::move(opened->fd);
    struct stat info;
    if (const auto refused = regularFile(fd.get(), relative, info))
        return *refused;

    FileContent content;
    content.path = relative;
    content.size = qint64(info.st_size);
    if (FileKind::isMedia(relative)) {
        if (content.size > FileKind::mediaByteLimit)
            return content;
        if (reserve && !reserve(FileKind::mediaByteLimit > content.size ? content.size : FileKind::mediaByteLimit))
            return fail(Kind::busy, relative);
        auto bytes = readUpTo(fd.get(), FileKind::mediaByteLimit, relative);
        if (!bytes)
            return bytes.error();
        // Grown past the limit since it was measured: sent as a file too large to show.
        if (!bytes->whole) {
            content.size = std::max<qint64>(content.size, FileKind::mediaByteLimit + 1);
            return content;
        }
        content.size = bytes->data.size();
        content.data = std::move(bytes->data);
        return content;
    }
    if (reserve && !reserve(std::min<qint64>(content.size, textByteLimit)))
        return fail(Kind::busy, relative);
    auto bytes = readUpTo(fd.get(), textByteLimit, relative);
    if (!bytes)
        return bytes.error();
    if (bytes->whole)
        content.size = bytes->data.size();
    else
        content.size = std::max<qint64>(content.size, textByteLimit + 1);
    content.text = decodeText(bytes->data, bytes->whole);
    if (!content.text && !bytes->data.left(binaryProbeBytes).contains('\0')) {
        // Not UTF-8 but no binary either: older text in an 8-bit encoding, shown byte for byte
        // in Latin-1. It carries no version, so nobody edits it into UTF-8 unasked.
        content.text = QString::fromLatin1(bytes->data);
        if (!bytes->whole)
            content.truncated = true;
        return content;
    }
    if (!content.text)
        return content;
    if (bytes->whole)
        content.version = contentVersion(bytes->data);
    else
        content.truncated = true;
    return content;
}

Outcome<FileContent> save(const QString &root, const QString &path, const std::optional<QString> &text,
                          const std::optional<QString> &version, bool force, const QString &home, bool create)
{
    if (const auto refused = zeroByteIn(root, path))
        return *refused;
    auto held = holdRoot(root, home);
    if (!held)
        return held.error();
    return save(*held, root, path, text, version, force, home, create);
}

namespace {

// The file made anew beside nothing: written whole to a temporary first, then given its name
// only while no entry has it, so a reader never sees half of it and a file that came back
// meanwhile is never replaced. Its mode is a new file's (the umask's).
Outcome<FileContent> createAnew(const HeldRoot &root, const QString &sent, const QString &relative, const QString &text,
                                const QString &home)
{
    const qsizetype slash = relative.lastIndexOf(u'/');
    const QString parent = slash < 0 ? QString() : relative.left(slash);
    const QByteArray name = nativePath(relative.mid(slash + 1));
    Fd folder;
    if (parent.isEmpty()) {
        folder = Fd(::fcntl(root.held->fd(), F_DUPFD_CLOEXEC, 0));
        if (!folder.valid())
            return systemFailure(relative, errno);
    } else {
        auto opened = root.held->walk(nativePath(parent), O_RDONLY | O_DIRECTORY);
        if (!opened)
            return refusal(opened.error(), relative, parent);
        if (hasGitComponent(QFile::decodeName(opened->real)))
            return fail(Kind::protectedPath, relative);
        folder = std::move(opened->fd);
    }
    QByteArray temporary;
    Fd tmpFd;
    if (const int error = openTemporary(folder.get(), name, 0666, temporary, tmpFd))
        return systemFailure(relative, error);
    const auto abandon = [&](int error) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return error == EEXIST ? fail(Kind::conflict, relative) : systemFailure(relative, error);
    };
    if (!writeAll(tmpFd.get(), text.toUtf8()) || ::fsync(tmpFd.get()) != 0)
        return abandon(errno);
    if (::renameat2(folder.get(), temporary.constData(), folder.get(), name.constData(), RENAME_NOREPLACE) != 0) {
        // A file system that cannot rename without replacing can still link without replacing.
        if (errno != EINVAL)
            return abandon(errno);
        if (::linkat(folder.get(), temporary.constData(), folder.get(), name.constData(), 0) != 0)
            return abandon(errno);
        ::unlinkat(folder.get(), temporary.constData(), 0);
    }
    syncFolder(folder.get());
    return read(root, sent, relative, home);
}

} // namespace

Outcome<FileContent> save(const HeldRoot &root, const QString &sent, const QString &path,
                          const std::optional<QString> &text, const std::optional<QString> &version, bool force,
                          const QString &home, bool create)
{
    auto resolved = resolve(root, sent, path, home);
    if (!resolved)
        return resolved.error();
    const QString &relative = resolved->relative;
    if (hasGitComponent(relative))
        return fail(Kind::protectedPath, relative);
    if (!text)
        return fail(Kind::noText, relative);
    if (!text->isValidUtf16())
        return fail(Kind::notUnicode, relative);

    // Walked rather than opened whole: the new file is made in, and renamed inside, the folder
    // that really holds the target, through its descriptor.
    auto opened = resolved->held->walk(nativePath(relative), readFlags);
    if (!opened) {
        Failure refused = refusal(opened.error(), relative, relative);
        if (create && refused.kind == Kind::missing && !relative.isEmpty())
            return createAnew(root, sent, relative, *text, home);
        return missingOr(std::move(refused), *resolved->held, relative);
    }
    // Where it really leads too: a link or another letter case must not reach into a
    // repository's own files either.
    if (hasGitComponent(QFile::decodeName(opened->real)))
        return fail(Kind::protectedPath, relative);
    const Fd folder = std::move(opened->folder);
    const QByteArray name = opened->name;
    struct stat folderInfo;
    if (::fstat(folder.get(), &folderInfo) != 0)
        return systemFailure(relative, errno);
    std::shared_ptr<std::mutex> turnOf;
    const auto turn = SaveTurns::shared().take({folderInfo.st_dev, folderInfo.st_ino, name}, turnOf);
    removeStaleTemporaries(folder.get());
    // Opened again in its turn: the walk may have found the file another save then replaced.
    const Fd fd(::openat(folder.get(), name.constData(), readFlags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT ? fail(Kind::missing, relative) : systemFailure(relative, errno);
    struct stat info;
    if (const auto refused = regularFile(fd.get(), relative, info))
        return *refused;
    // What the version was checked against, to tell an edit in place before the rename.
    std::optional<QByteArray> checked;
    if (version && !force) {
        // A version is only ever given out for text read whole, so a file now past the
        // text limit has changed since.
        auto current = readUpTo(fd.get(), textByteLimit, relative);
        if (!current)
            return current.error();
        if (!current->whole || contentVersion(current->data) != *version)
            return fail(Kind::conflict, relative);
        checked = std::move(current->data);
    } else if (!version) {
        // Without a version the client may hold only the first 2 MiB of the file.
        auto current = readUpTo(fd.get(), textByteLimit, relative);
        if (!current)
            return current.error();
        if (!current->whole)
            return fail(Kind::cutShort, relative);
    }
    if (!force && !writable(folder.get(), name, info))
        return fail(Kind::readOnly, relative);
    // Replacing the file would leave its other names holding the old content.
    if (info.st_nlink > 1)
        return fail(Kind::hardLinked, relative);

    const QByteArray bytes = text->toUtf8();
    const auto synced = [&] {
        syncFolder(folder.get());
        return read(root, sent, relative, home);
    };
    // Where the replacement could not be the file's own in every respect (another user's file,
    // a group this user is not in, an attribute this file system or user may not set), or the
    // file is a mount point of its own, which no rename can replace: written in place, as an
    // editor does, after the same checks.
    const auto inPlace = [&]() -> Outcome<FileContent> {
        const Fd out(::openat(folder.get(), name.constData(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!out.valid())
            return errno == EACCES || errno == EPERM ? fail(Kind::readOnly, relative) : systemFailure(relative, errno);
        struct stat now;
        if (::fstat(out.get(), &now) != 0 || now.st_ino != info.st_ino || now.st_dev != info.st_dev
            || (checked && !unchangedSince(fd.get(), info, *checked)))
            return fail(Kind::conflict, relative);
        if (::ftruncate(out.get(), 0) != 0 || !writeAll(out.get(), bytes) || ::fsync(out.get()) != 0)
            return systemFailure(relative, errno);
        return synced();
    };
    // The new content goes to a temporary file beside the target, then replaces it in one
    // rename: a reader, or a crash, sees the old file or the new one, never half of either.
    QByteArray temporary;
    Fd tmpFd;
    if (const int error = openTemporary(folder.get(), name, 0600, temporary, tmpFd))
        return systemFailure(relative, error);
    const auto abandon = [&](int error) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return systemFailure(relative, error);
    };
    const auto attributes = attributesOf(fd.get());
    if (!writeAll(tmpFd.get(), bytes))
        return abandon(errno);
    if (!carryOver(tmpFd.get(), info, attributes)) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return inPlace();
    }
    if (::fsync(tmpFd.get()) != 0)
        return abandon(errno);
    // Changed since the check (by the agent, say), replaced or written in place: theirs wins, as
    // with a stale version.
    struct stat now;
    if (::fstatat(folder.get(), name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != info.st_ino
        || now.st_dev != info.st_dev || (checked && !unchangedSince(fd.get(), info, *checked))) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return fail(Kind::conflict, relative);
    }
    // Swapped in rather than renamed over, where the file system can: the file that was there
    // is then looked at once more under the temporary's name, and an edit that reached it after
    // the look above (a writer that had it open, or opened it truncating) puts it back. What
    // remains is a write into the old file, opened before the swap, landing after this look.
    if (checked) {
        struct stat ours;
        if (::fstat(tmpFd.get(), &ours) != 0)
            return abandon(errno);
        if (::renameat2(folder.get(), temporary.constData(), folder.get(), name.constData(), RENAME_EXCHANGE) == 0) {
            if (unchangedSince(fd.get(), info, *checked, true)) {
                ::unlinkat(folder.get(), temporary.constData(), 0);
                return synced();
            }
            // Unless the new file was itself written since the swap: the newest write is kept.
            struct stat mine;
            const bool putBack = ::fstat(tmpFd.get(), &mine) == 0 && sameFile(ours, mine, true);
            if (!putBack
                || ::renameat2(folder.get(), temporary.constData(), folder.get(), name.constData(), RENAME_EXCHANGE)
                       == 0) {
                ::unlinkat(folder.get(), temporary.constData(), 0);
            } else {
                keepVisible(folder.get(), temporary, name);
            }
            return fail(Kind::conflict, relative);
        }
        if (errno == EBUSY) {
            ::unlinkat(folder.get(), temporary.constData(), 0);
            return inPlace();
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return abandon(errno);
    }
    if (::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0) {
        const int error = errno;
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return error == EBUSY ? inPlace() : systemFailure(relative, error);
    }
    return synced();
}

Outcome<FileIndex> fileIndex(const QString &root, const QString &home, const GitTool &git)
{
    auto held = holdRoot(root, home);
    if (!held)
        return held.error();
    return fileIndex(*held, root, git);
}

Outcome<FileIndex> fileIndex(const HeldRoot &root, const QString &sent, const GitTool &git)
{
    const ProjectRoot &held = *root.held;
    // Only whether this is a working copy matters here, so no status run. Both the question
    // and git go by the held folder, never by its name, which may lead elsewhere by now.
    if (const auto place = ProjectGit::GitPlace::of(held, git.pinningInForce())) {
        bool replaced = false;
        if (auto paths = ProjectGit::lsFiles(git, *place, ProjectGit::fileIndexLimit + 1, &replaced)) {
            FileIndex index;
            index.truncated = paths->size() > ProjectGit::fileIndexLimit;
            if (index.truncated)
                paths->resize(ProjectGit::fileIndexLimit);
            index.paths = std::move(*paths);
            return index;
        }
        if (replaced)
            return fail(Kind::replaced, sent);
    }
    return enumerateFiles(held);
}

std::optional<QString> decodeText(const QByteArray &bytes, bool whole)
{
    if (bytes.left(binaryProbeBytes).contains('\0'))
        return std::nullopt;
    if (auto text = decodeStrictUtf8(bytes))
        return text;
    if (whole)
        return std::nullopt;
    // Cut at the limit, the last character may have lost up to three of its bytes.
    for (qsizetype cut = 1; cut <= 3 && cut <= bytes.size(); ++cut) {
        if (auto text = decodeStrictUtf8(QByteArrayView(bytes).chopped(cut)))
            return text;
    }
    return std::nullopt;
}

QString contentVersion(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

FileIndex enumerateFiles(const ProjectRoot &root)
{
    FileIndex index;
    // Depth first on raw names and descriptors: a walk of a large tree should cost what reading
    // its folders costs, a folder swapped for a link meanwhile is not entered, and only the
    // folders on the way down are held open.
    struct Folder {
        DIR *dir;
        QByteArray relative;
    };
    std::vector<Folder> stack;
    const auto enter = [&](int at, const char *name, QByteArray relative) {
        const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        if (DIR *dir = ::fdopendir(fd))
            stack.push_back(Folder{dir, std::move(relative)});
        else
            ::close(fd);
    };
    enter(root.fd(), ".", QByteArray());
    while (!stack.empty()) {
        Folder &folder = stack.back();
        const dirent *item = ::readdir(folder.dir);
        if (!item) {
            ::closedir(folder.dir);
            stack.pop_back();
            continue;
        }
        const char *name = item->d_name;
        const QByteArrayView bytes(name, qsizetype(std::strlen(name)));
        if (name[0] == '.' || walkSkipNames().contains(QByteArray::fromRawData(name, bytes.size()))
            || files::isTemporaryName(bytes))
            continue;
        const int dirFd = ::dirfd(folder.dir);
        bool folderEntry = item->d_type == DT_DIR;
        if (item->d_type == DT_UNKNOWN) {
            struct stat info;
            folderEntry = ::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        QByteArray path = folder.relative.isEmpty() ? QByteArray(name) : folder.relative + '/' + name;
        if (folderEntry) {
            enter(dirFd, name, std::move(path)); // `folder` may move: not used past here
            continue;
        }
        index.paths.append(QFile::decodeName(path));
        if (index.paths.size() >= ProjectGit::fileIndexLimit) {
            index.truncated = true;
            break;
        }
    }
    for (const Folder &folder : stack)
        ::closedir(folder.dir);
    return index;
}

} // namespace kestrel::ProjectFileServer
