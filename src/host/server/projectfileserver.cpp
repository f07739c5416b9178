#include "host/server/projectfileserver.h"

#include "kit/model/filekind.h"
#include "kit/model/projectpath.h"
#include "kit/core/utf8.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Opens for reading without following a final link (the target is resolved already) and
// without blocking on a FIFO; only a regular file is kept.
Outcome<int> openRegular(const QString &target, const QString &relative, struct stat &info)
{
    const int fd = ::open(nativePath(target).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return fail(Kind::missing, relative);
        return systemFailure(relative, error);
    }
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return systemFailure(relative, error);
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        return fail(Kind::aFolder, relative);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(Kind::notAFile, relative);
    }
    return fd;
}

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

const QSet<QByteArray> &walkSkipNames()
{
    static const QSet<QByteArray> names{"node_modules", ".build", "build", "dist", "DerivedData", "Pods",
                                        "target",       "vendor", "__pycache__", ".venv", "venv"};
    return names;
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
    case Kind::notAFile:
        return path + QStringLiteral(" isn't a regular file.");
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
    return expanded.isEmpty() ? expanded : QDir::cleanPath(expanded);
}

Outcome<Resolved> resolve(const QString &root, const QString &path, const QString &home)
{
    const QString expanded = expandRoot(root, home);
    const QString realRoot = expanded.isEmpty() ? QString() : QFileInfo(expanded).canonicalFilePath();
    if (realRoot.isEmpty() || realRoot == u"/" || !QFileInfo(realRoot).isDir())
        return fail(Kind::notAFolder, root);
    auto relative = ProjectPath::components(path, realRoot);
    if (!relative)
        relative = ProjectPath::components(path, expanded);
    if (!relative)
        return fail(Kind::outside, path);
    // Every link on the way is resolved; one that leads out of the root, or dangles, is refused.
    const auto target = ProjectPath::resolveOnDisk(realRoot, *relative);
    if (!target || (*target != realRoot && !target->startsWith(realRoot + u'/')))
        return fail(Kind::outside, *relative);
    return Resolved{*relative, realRoot, *target};
}

Outcome<Listing> list(const QString &root, const QString &path, const QString &home, const GitTool &git)
{
    auto resolved = resolve(root, path, home);
    if (!resolved)
        return resolved.error();
    const QString &relative = resolved->relative;
    const QString shown = relative.isEmpty() ? root : relative;
    struct stat info;
    if (::stat(nativePath(resolved->target).constData(), &info) != 0)
        return errno == ENOENT ? fail(Kind::missing, shown) : systemFailure(shown, errno);
    if (!S_ISDIR(info.st_mode))
        return fail(Kind::notAFolder, relative);

    // git works on the badges while the folder is read.
    ProjectGit::PendingStatus pending(git, resolved->root, relative, resolved->target);
    const int dirFd = ::open(nativePath(resolved->target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return systemFailure(shown, errno);
    QList<FileEntry> entries;
    // `own` is the entry's stat data, links unfollowed; none when it could not be read.
    const auto add = [&](const char *name, const struct stat *own) {
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..") || !std::strcmp(name, ".git")
            || !std::strcmp(name, ".DS_Store"))
            return;
        FileEntry entry;
        entry.name = QFile::decodeName(name);
        entry.path = relative.isEmpty() ? entry.name : relative + u'/' + entry.name;
        if (own) {
            bool folder = S_ISDIR(own->st_mode);
            if (S_ISLNK(own->st_mode)) {
                struct stat followed;
                folder = ::fstatat(dirFd, name, &followed, 0) == 0 && S_ISDIR(followed.st_mode);
            }
            entry.directory = folder;
            if (!folder)
                entry.size = qint64(own->st_size);
        }
        entries.append(std::move(entry));
    };
    if (const auto *read = pending.folderEntries()) {
        // The status cache's walk has just read this folder: no second stat of every entry.
        entries.reserve(qsizetype(read->size()));
        for (const ProjectGit::FolderEntry &item : *read)
            add(item.name.constData(), &item.info);
        ::close(dirFd);
    } else {
        DIR *dir = ::fdopendir(dirFd);
        if (!dir) {
            const int error = errno;
            ::close(dirFd);
            return systemFailure(shown, error);
        }
        while (const dirent *item = ::readdir(dir)) {
            struct stat own;
            const bool known = ::fstatat(dirFd, item->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
            add(item->d_name, known ? &own : nullptr);
        }
        ::closedir(dir);
    }

    // The order depends on names alone: sorted while git may still be working.
    FileEntry::sortForListing(entries);
    if (const auto snapshot = pending.take()) {
        for (FileEntry &entry : entries) {
            if (snapshot->ignored(entry.path, entry.directory))
                entry.ignored = true;
            else
                entry.status = snapshot->statusFor(entry.path, entry.directory);
        }
    }
    return Listing{relative, std::move(entries)};
}

Outcome<FileContent> read(const QString &root, const QString &path, const QString &home)
{
    auto resolved = resolve(root, path, home);
    if (!resolved)
        return resolved.error();
    const QString &relative = resolved->relative;
    struct stat info;
    auto opened = openRegular(resolved->target, relative, info);
    if (!opened)
        return opened.error();
    const Fd fd(*opened);

    FileContent content;
    content.path = relative;
    content.size = qint64(info.st_size);
    if (FileKind::isMedia(relative)) {
        if (content.size > FileKind::mediaByteLimit)
            return content;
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
    auto bytes = readUpTo(fd.get(), textByteLimit, relative);
    if (!bytes)
        return bytes.error();
    if (bytes->whole)
        content.size = bytes->data.size();
    else
        content.size = std::max<qint64>(content.size, textByteLimit + 1);
    content.text = decodeText(bytes->data, bytes->whole);
    if (!content.text)
        return content;
    if (bytes->whole)
        content.version = contentVersion(bytes->data);
    else
        content.truncated = true;
    return content;
}

Outcome<FileContent> save(const QString &root, const QString &path, const std::optional<QString> &text,
                          const std::optional<QString> &version, bool force, const QString &home)
{
    auto resolved = resolve(root, path, home);
    if (!resolved)
        return resolved.error();
    const QString &relative = resolved->relative;
    // Both the path as asked and where it really leads: a link or another letter case must
    // not reach into a repository's own files either.
    if (hasGitComponent(relative) || hasGitComponent(resolved->target))
        return fail(Kind::protectedPath, relative);
    if (!text)
        return fail(Kind::noText, relative);

    struct stat info;
    auto opened = openRegular(resolved->target, relative, info);
    if (!opened)
        return opened.error();
    {
        const Fd fd(*opened);
        if (version && !force) {
            // A version is only ever given out for text read whole, so a file now past the
            // text limit has changed since.
            auto current = readUpTo(fd.get(), textByteLimit, relative);
            if (!current)
                return current.error();
            if (!current->whole || contentVersion(current->data) != *version)
                return fail(Kind::conflict, relative);
        } else if (!version) {
            // Without a version the client may hold only the first 2 MiB of the file.
            auto current = readUpTo(fd.get(), textByteLimit, relative);
            if (!current)
                return current.error();
            if (!current->whole)
                return fail(Kind::cutShort, relative);
        }
    }
    // Replacing the file would leave its other names holding the old content.
    if (info.st_nlink > 1)
        return fail(Kind::hardLinked, relative);

    // The new content goes to a temporary file beside the target, then replaces it in one
    // rename: a reader, or a crash, sees the old file or the new one, never half of either.
    const QString target = resolved->target;
    const qsizetype slash = target.lastIndexOf(u'/');
    QByteArray pattern = nativePath(target.left(slash + 1) + u'.' + target.mid(slash + 1) + QStringLiteral(".kestrel-XXXXXX"));
    const int tmp = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (tmp < 0)
        return systemFailure(relative, errno);
    const Fd tmpFd(tmp);
    const auto abandon = [&](int error) {
        ::unlink(pattern.constData());
        return systemFailure(relative, error);
    };
    if (!writeAll(tmpFd.get(), text->toUtf8()))
        return abandon(errno);
    // Owner first: a change of owner may clear the set-id bits the mode then restores.
    if (::fchown(tmpFd.get(), info.st_uid, info.st_gid) != 0)
        (void)::fchown(tmpFd.get(), uid_t(-1), info.st_gid); // another user's file: keep at least its group if we may
    if (::fchmod(tmpFd.get(), info.st_mode & 07777) != 0)
        return abandon(errno);
    if (::fsync(tmpFd.get()) != 0)
        return abandon(errno);
    // Replaced underneath since the check (by the agent, say): theirs wins, as with a stale version.
    struct stat now;
    if (::lstat(nativePath(target).constData(), &now) != 0 || now.st_ino != info.st_ino || now.st_dev != info.st_dev) {
        ::unlink(pattern.constData());
        return fail(Kind::conflict, relative);
    }
    if (::rename(pattern.constData(), nativePath(target).constData()) != 0)
        return abandon(errno);
    const Fd dirFd(::open(nativePath(target.left(std::max<qsizetype>(slash, 1))).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.valid())
        ::fsync(dirFd.get());
    return read(root, relative, home);
}

Outcome<FileIndex> fileIndex(const QString &root, const QString &home, const GitTool &git)
{
    auto resolved = resolve(root, QString(), home);
    if (!resolved)
        return resolved.error();
    // Only whether this is a working copy matters here, so no status run.
    if (ProjectGit::insideWorkTree(resolved->root)) {
        if (auto paths = ProjectGit::lsFiles(git, resolved->root, ProjectGit::fileIndexLimit + 1)) {
            FileIndex index;
            index.truncated = paths->size() > ProjectGit::fileIndexLimit;
            if (index.truncated)
                paths->resize(ProjectGit::fileIndexLimit);
            index.paths = std::move(*paths);
            return index;
        }
    }
    return enumerateFiles(resolved->root);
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

FileIndex enumerateFiles(const QString &folder)
{
    FileIndex index;
    // Iterative, on raw names: a walk of a large tree should cost what reading its folders costs.
    std::vector<QByteArray> pending{QByteArray()};
    const QByteArray base = nativePath(folder);
    while (!pending.empty()) {
        const QByteArray relative = std::move(pending.back());
        pending.pop_back();
        const QByteArray full = relative.isEmpty() ? base : base + '/' + relative;
        DIR *dir = ::opendir(full.constData());
        if (!dir)
            continue;
        const int dirFd = ::dirfd(dir);
        while (const dirent *item = ::readdir(dir)) {
            const char *name = item->d_name;
            if (name[0] == '.' || walkSkipNames().contains(QByteArray::fromRawData(name, qsizetype(std::strlen(name)))))
                continue;
            bool folderEntry = item->d_type == DT_DIR;
            if (item->d_type == DT_UNKNOWN) {
                struct stat info;
                folderEntry = ::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
            }
            const QByteArray path = relative.isEmpty() ? QByteArray(name) : relative + '/' + name;
            if (folderEntry) {
                pending.push_back(path);
                continue;
            }
            index.paths.append(QFile::decodeName(path));
            if (index.paths.size() >= ProjectGit::fileIndexLimit) {
                ::closedir(dir);
                index.truncated = true;
                return index;
            }
        }
        ::closedir(dir);
    }
    return index;
}

} // namespace kestrel::ProjectFileServer
