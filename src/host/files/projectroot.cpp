/*
 * Holds folders open as descriptors and resolves paths relative to them, so that a later rename
 * cannot change what a request reaches. A root is first held from an absolute path, and its
 * repository is looked up at once from the new descriptor. Opening beneath it tries openat2 first
 * and falls back to a walk that follows links itself. Both entry points share one process-wide
 * flag, which sends them straight to the walk once the kernel lacks the call. Failures travel as
 * errno values, wrapped in a refusal when a relative path is opened.
 */
#include "host/files/projectroot.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrel {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int linkLimit = 40;

// Set once the kernel has said it has no openat2; the walk serves from then on.
std::atomic<bool> s_withoutOpenat2 = false;

int openat2(int folder, const char *path, int flags, quint64 resolve)
{
    // Zeroed because the kernel rejects a stray mode when nothing is being created. The call
    // returns -1 with errno set on failure, so the result can go straight into an Fd.
    open_how how{};
    how.flags = quint64(flags);
    how.resolve = resolve;
    return int(::syscall(SYS_openat2, folder, path, &how, sizeof how));
}

// Splits a path into names, dropping empty pieces and "." but keeping "..": "a//./b/../c" gives a,
// b, .., c. What ".." means is left to the caller.
QList<QByteArray> pieces(const QByteArray &path)
{
    QList<QByteArray> out;
    for (const QByteArray &piece : path.split('/')) {
        if (!piece.isEmpty() && piece != ".")
            out.append(piece);
    }
    return out;
}

std::optional<QByteArray> readLink(int folder, const QByteArray &name)
{
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t length = ::readlinkat(folder, name.constData(), target.data(), size_t(target.size()));
    if (length < 0)
        return std::nullopt;
    // readlinkat cuts a long target silently, so a completely filled buffer cannot be told from a
    // cut one and counts as too long.
    if (length >= target.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    target.truncate(length);
    return target;
}

ProjectRoot::Failure refused(ProjectRoot::Refusal refusal, int error = 0) { return {refusal, error}; }

} // namespace

void Fd::reset()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // With -1 stored, a second reset() or the destructor does not close a number the system may
    // have given to another file since.
    m_fd = -1;
}

// The repository is read through m_fd, not the moved-from parameter. This relies on m_fd being
// declared before m_repository, since members are initialised in declaration order.
ProjectRoot::ProjectRoot(Fd fd, QString path)
    : m_fd(std::move(fd)), m_path(std::move(path)), m_repository(repositoryOf(m_fd.get()))
{
}

Fd ProjectRoot::gitDirOf(int top)
{
    struct stat dotGit;
    // The entry itself is examined, so a ".git" link is not a regular file and takes the
    // O_DIRECTORY open below, which follows it.
    if (::fstatat(top, ".git", &dotGit, AT_SYMLINK_NOFOLLOW) != 0)
        return Fd();
    if (!S_ISREG(dotGit.st_mode))
        return Fd(::openat(top, ".git", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A linked worktree's or a submodule's: "gitdir: <path>", relative to the top or absolute.
    const Fd file(::openat(top, ".git", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid())
        return Fd();
    QByteArray text(4096, Qt::Uninitialized);
    const ssize_t got = ::read(file.get(), text.data(), size_t(text.size()));
    // A failed read leaves an empty text, which the prefix test then turns away.
    text.truncate(got > 0 ? qsizetype(got) : 0);
    text = text.trimmed();
    if (!text.startsWith("gitdir: "))
        return Fd();
    // The prefix is 8 bytes long: "gitdir: ../.git/modules/x" leaves "../.git/modules/x". A zero
    // byte is refused because the open would stop reading the name there.
    const QByteArray named = text.mid(8).trimmed();
    if (named.isEmpty() || named.contains('\0'))
        return Fd();
    return Fd(::openat(top, named.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

ProjectRoot::Repository ProjectRoot::repositoryOf(int folder)
{
    Repository repository;
    const Fd top = workTreeTop(folder);
    struct stat info;
    if (!top.valid() || ::fstat(top.get(), &info) != 0)
        return repository;
    // Stored before the repository is looked for, as info is reused below. A top whose ".git"
    // leads nowhere is thus still reported, with gitDir empty.
    repository.top = FileId{info.st_dev, info.st_ino};
    const Fd gitDir = gitDirOf(top.get());
    if (gitDir.valid() && ::fstat(gitDir.get(), &info) == 0) {
        repository.gitDir = FileId{info.st_dev, info.st_ino};
        repository.gitDirPath = pathOf(gitDir.get());
    }
    return repository;
}

Fd ProjectRoot::workTreeTop(int folder)
{
    const auto same = [](const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; };
    // A duplicate, so the loop can close each folder as it climbs while the caller's descriptor
    // stays open.
    Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    while (current.valid()) {
        struct stat probe;
        // Tested before climbing, so the starting folder or a mount's root can itself be the top.
        // Whatever kind of entry ".git" is, its presence is enough.
        if (::fstatat(current.get(), ".git", &probe, AT_SYMLINK_NOFOLLOW) == 0)
            return current;
        Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat here;
        struct stat above;
        if (!parent.valid() || ::fstat(current.get(), &here) != 0 || ::fstat(parent.get(), &above) != 0)
            return Fd();
        // The system's root is its own parent; a mount's root has another device above it.
        if (same(here, above) || here.st_dev != above.st_dev)
            return Fd();
        current = std::move(parent);
    }
    return Fd();
}

Result<ProjectRoot, int> ProjectRoot::hold(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (!native.startsWith('/'))
        return EINVAL;
    if (!s_withoutOpenat2.load(std::memory_order_relaxed)) {
        Fd fd(openat2(AT_FDCWD, native.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
        if (fd.valid())
            return ProjectRoot(std::move(fd), path);
        // Only a missing system call leads on to the walk; another error is the answer.
        if (errno != ENOSYS)
            return errno;
        // The flag only ever goes from false to true, so relaxed reads suffice: a thread that sees
        // the old value makes one more failing call.
        s_withoutOpenat2 = true;
    }
    // Component by component from "/", none of them a link.
    Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return errno;
    for (const QByteArray &piece : pieces(native)) {
        if (piece == "..")
            return EINVAL;
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing, which lets the checks
        // below answer ELOOP for a link and ENOTDIR for a file.
        Fd next(::openat(current.get(), piece.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return errno;
        struct stat info;
        if (::fstat(next.get(), &info) != 0)
            return errno;
        if (S_ISLNK(info.st_mode))
            return ELOOP;
        if (!S_ISDIR(info.st_mode))
            return ENOTDIR;
        current = std::move(next);
    }
    return ProjectRoot(std::move(current), path);
}

ProjectRoot::Outcome<ProjectRoot::Opened> ProjectRoot::open(const QByteArray &relative, int flags) const
{
    if (!s_withoutOpenat2.load(std::memory_order_relaxed)) {
        // An empty path means the root itself and is passed as ".", since the kernel answers an
        // empty name with ENOENT.
        Fd fd(openat2(m_fd.get(), relative.isEmpty() ? "." : relative.constData(), flags | O_CLOEXEC,
                      RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
        if (fd.valid())
            return Opened{std::move(fd), Fd(), {}, {}};
        switch (errno) {
        case ENOSYS:
            s_withoutOpenat2 = true;
            break;
        // An absolute link (which RESOLVE_BENEATH never follows) or one that leaves; a rename
        // while ".." was resolved; a missing entry that may be a dangling link; a chain of
        // links. The walk tells these apart.
        case EXDEV:
        case EAGAIN:
        case ENOENT:
        case ELOOP:
            break;
        default:
            return refused(Refusal::system, errno);
        }
    }
    return walk(relative, flags);
}

// Keeps a queue of names still to resolve and a stack of folders entered. With "a/l/c", where l
// links to "../b", entering a and reading l leaves "..", "b", "c" in the queue; ".." pops a, and
// the entry opened is really "b/c".
ProjectRoot::Outcome<ProjectRoot::Opened> ProjectRoot::walk(const QByteArray &relative, int flags) const
{
    struct Piece {
        QByteArray name;
        bool fromLink = false; // part of a link's target: missing there means the link dangles
    };
    std::deque<Piece> pending;
    for (QByteArray &piece : pieces(relative))
        pending.push_back(Piece{std::move(piece), false});
    if (pending.empty())
        pending.push_back(Piece{".", false});

    // The folders entered below the root, and their names, as they really lie.
    std::vector<Fd> folders;
    std::vector<QByteArray> names;
    const QList<QByteArray> rootPieces = pieces(QFile::encodeName(m_path));
    int links = 0;

    while (!pending.empty()) {
        Piece piece = std::move(pending.front());
        pending.pop_front();
        if (piece.name == "..") {
            // The parent comes off the stack rather than from opening "..", so a folder moved
            // meanwhile cannot lead above the root.
            if (folders.empty())
                return refused(Refusal::outside);
            folders.pop_back();
            names.pop_back();
            continue;
        }
        const int at = folders.empty() ? m_fd.get() : folders.back().get();
        const bool last = pending.empty();
        if (piece.name == ".") {
            if (!last)
                continue;
            // Reopened with the caller's flags, because the folders on the stack were opened with
            // O_PATH and cannot be read.
            Fd fd(::openat(at, ".", flags | O_CLOEXEC));
            if (!fd.valid())
                return refused(Refusal::system, errno);
            QByteArray real;
            for (const QByteArray &name : names)
                real += (real.isEmpty() ? "" : "/") + name;
            return Opened{std::move(fd), Fd(), {}, real};
        }

        // Folders on the way get O_PATH, which needs no read permission on them; the caller's
        // flags apply to the last name alone.
        Fd fd(::openat(at, piece.name.constData(), (last ? flags : O_PATH) | O_NOFOLLOW | O_CLOEXEC));
        bool link = false;
        if (fd.valid()) {
            struct stat info;
            if (::fstat(fd.get(), &info) != 0)
                return refused(Refusal::system, errno);
            // Only an O_PATH open hands out the link itself.
            link = S_ISLNK(info.st_mode);
            if (!link && !last && !S_ISDIR(info.st_mode))
                return refused(Refusal::system, ENOTDIR);
        } else {
            const int error = errno;
            if (error == ENOENT)
                return refused(piece.fromLink ? Refusal::outside : Refusal::missing);
            // Refused for being a link (O_NOFOLLOW; with O_DIRECTORY the kernel says ENOTDIR).
            link = (error == ELOOP || error == ENOTDIR) && readLink(at, piece.name).has_value();
            if (!link)
                return refused(Refusal::system, error);
        }

        if (!link) {
            if (last) {
                // Duplicated because `at` belongs to the root or to the stack, which is closed on
                // return.
                const int folder = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
                if (folder < 0)
                    return refused(Refusal::system, errno);
                QByteArray real;
                for (const QByteArray &name : names)
                    real += name + '/';
                return Opened{std::move(fd), Fd(folder), piece.name, real + piece.name};
            }
            folders.push_back(std::move(fd));
            names.push_back(std::move(piece.name));
            continue;
        }

        // The 41st link fails. Retries after a replaced link count too, so an entry that keeps
        // changing cannot hold the loop forever.
        if (++links > linkLimit)
            return refused(Refusal::system, ELOOP);
        const auto target = readLink(at, piece.name);
        if (!target) {
            if (errno == EINVAL) {
                // No longer a link: replaced between the two looks. Look again.
                pending.push_front(std::move(piece));
                continue;
            }
            return refused(Refusal::system, errno);
        }
        if (target->isEmpty())
            return refused(Refusal::outside);
        QList<QByteArray> followed = pieces(*target);
        if (target->startsWith('/')) {
            // Absolute: it stays beneath only by naming the root's own path first.
            if (followed.size() < rootPieces.size())
                return refused(Refusal::outside);
            // Whole names are compared: for the root "/srv/app", the target "/srv/app/x" leaves
            // "x" to walk from the root, while "/srv/apple" is refused.
            for (qsizetype i = 0; i < rootPieces.size(); ++i) {
                if (followed[i] != rootPieces[i])
                    return refused(Refusal::outside);
            }
            followed.remove(0, rootPieces.size());
            folders.clear();
            names.clear();
        }
        // Pushed in reverse so the target's first name ends up at the front, ahead of what
        // remained of the path.
        for (auto it = followed.rbegin(); it != followed.rend(); ++it)
            pending.push_front(Piece{*it, true});
        // A link to the root itself, or to the folder it lies in.
        if (followed.isEmpty())
            pending.push_front(Piece{".", true});
    }
    return refused(Refusal::missing);
}

QString ProjectRoot::pathOf(int fd)
{
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const auto target = readLink(AT_FDCWD, link);
    // The kernel marks a removed entry with " (deleted)", and what has no path, such as a pipe,
    // does not start with "/". Neither is a place to report.
    if (!target || !target->startsWith('/') || target->endsWith(" (deleted)"))
        return {};
    return QFile::decodeName(*target);
}

} // namespace kestrel
