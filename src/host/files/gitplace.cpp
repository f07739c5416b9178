#include "host/files/gitplace.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/paths.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrel::ProjectGit {

namespace {

// Where the pinned folders appear to git, below mountFolder().
constexpr char workName[] = "work";
constexpr char gitDirName[] = "gitdir";
constexpr char commonDirName[] = "common";

// A folder bound by its name and checked to be the one held: a repository kept outside the
// work tree (a linked worktree's, a submodule's), which no descriptor can carry into the
// namespace.
struct NamedBind {
    QByteArray source;
    QByteArray target;
    dev_t device = 0;
    ino_t inode = 0;
};

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The whole of `text` to a file of /proc, in the child: system calls only.
bool writeProcFile(const char *path, const QByteArray &text) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool whole = ::write(fd, text.constData(), size_t(text.size())) == ssize_t(text.size());
    ::close(fd);
    return whole;
}

QByteArray readSmall(int folder, const char *name)
{
    const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray text(4096, Qt::Uninitialized);
    const ssize_t got = ::read(fd, text.data(), size_t(text.size()));
    ::close(fd);
    text.truncate(got > 0 ? qsizetype(got) : 0);
    return text.trimmed();
}

// A repository folder named by a file of git's ("gitdir: …", "commondir"), relative to
// `from`: opened, never created.
Fd openNamed(int from, const QByteArray &name)
{
    if (name.isEmpty() || name.contains('\0'))
        return Fd();
    return Fd(::openat(from, name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The folder's path below `top`, made out by name and then walked link by link from `top`
// to the very folder; nothing when a rename meanwhile makes the two disagree.
std::optional<QByteArray> pathBelow(int top, int folder)
{
    struct stat want;
    struct stat topInfo;
    if (::fstat(folder, &want) != 0 || ::fstat(top, &topInfo) != 0)
        return std::nullopt;
    if (sameFile(want, topInfo))
        return QByteArray();
    const QByteArray topPath = QFile::encodeName(ProjectRoot::pathOf(top));
    const QByteArray folderPath = QFile::encodeName(ProjectRoot::pathOf(folder));
    if (topPath.isEmpty() || !folderPath.startsWith(QByteArray(topPath + '/')))
        return std::nullopt;
    const QByteArray below = folderPath.mid(topPath.size() + 1);
    Fd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    for (const QByteArray &piece : below.split('/')) {
        if (piece.isEmpty() || piece == "." || piece == "..")
            return std::nullopt;
        current = Fd(::openat(current.get(), piece.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!current.valid())
            return std::nullopt;
    }
    struct stat reached;
    if (::fstat(current.get(), &reached) != 0 || !sameFile(reached, want))
        return std::nullopt;
    return below;
}

QByteArray idMap(unsigned id) { return QByteArray::number(id) + ' ' + QByteArray::number(id) + " 1"; }

} // namespace

struct GitPlace::Held {
    Pinning pinning = Pinning::none;
    QString directory;
    // Unpinned: the folder, and where it lay when found.
    Fd folder;
    QByteArray folderPath;
    // Pinned: what the child binds, and how git is pointed there.
    Fd top;
    int unshareFlags = 0;
    // What the child writes to setgroups before its maps, made here: it may not allocate.
    QByteArray setgroups = QByteArrayLiteral("deny");
    QByteArray uidMap;
    QByteArray gidMap;
    QByteArray workTarget;
    std::optional<QString> prefix;
    std::vector<NamedBind> binds;
    QList<std::pair<QString, QString>> environment;
    QList<std::pair<QString, QString>> pinnedToReal;
};

namespace {

// The steps the child takes into its namespace; the probe takes the same.
bool enter(const GitPlace::Held &held) noexcept;

} // namespace

QString GitPlace::mountFolder()
{
    static const QString base = paths::cacheDir() + QStringLiteral("/git-mounts");
    // Made again whenever it is gone: a person may empty the cache folder while Kestrel runs,
    // and git would then find nothing to bind the working copy on.
    std::ignore = files::makeOwnFolder(base);
    for (const char *name : {workName, gitDirName, commonDirName})
        std::ignore = files::makeOwnFolder(base + u'/' + QLatin1StringView(name));
    return base;
}

std::optional<GitPlace> GitPlace::of(const ProjectRoot &root, Pinning pinning)
{
    const int folder = root.fd();
    Fd top = ProjectRoot::workTreeTop(folder);
    if (!top.valid())
        return std::nullopt;
    // Moved since it was held, the folder may lie in another repository now, whose
    // configuration git would run: the working copy must be the one it lay in then.
    struct stat topInfo;
    if (::fstat(top.get(), &topInfo) != 0 || root.topWhenHeld() != ProjectRoot::FileId{topInfo.st_dev, topInfo.st_ino})
        return std::nullopt;
    // Nor may its ".git" lead to another repository now (a folder swapped for a file naming one
    // elsewhere): git would run that one's configuration.
    struct stat gitDirInfo;
    const Fd gitDirNow = ProjectRoot::gitDirOf(top.get());
    if (!gitDirNow.valid() || ::fstat(gitDirNow.get(), &gitDirInfo) != 0
        || root.repositoryWhenHeld().gitDir != ProjectRoot::FileId{gitDirInfo.st_dev, gitDirInfo.st_ino})
        return std::nullopt;
    const QString topPath = ProjectRoot::pathOf(top.get());
    if (topPath.isEmpty())
        return std::nullopt;
    auto held = std::make_shared<Held>();
    held->pinning = pinning;
    if (pinning == Pinning::none) {
        held->folder = Fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        held->folderPath = QFile::encodeName(root.path());
        if (!held->folder.valid())
            return std::nullopt;
        // git is a process of its own: the folder is named through this process's table.
        held->directory = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(held->folder.get());
        // git finds its repository by name here; it is not to climb past the one found.
        const qsizetype slash = topPath.lastIndexOf(u'/');
        if (slash > 0)
            held->environment.append({QStringLiteral("GIT_CEILING_DIRECTORIES"), topPath.left(slash)});
        return GitPlace(std::move(held));
    }

    const auto below = pathBelow(top.get(), folder);
    if (!below)
        return std::nullopt;
    const QString base = mountFolder();
    const QString work = base + u'/' + QLatin1StringView(workName);
    held->workTarget = QFile::encodeName(work);
    held->directory = below->isEmpty() ? work : work + u'/' + QFile::decodeName(*below);
    // Decoded as git's output is, byte for byte.
    held->prefix = below->isEmpty() ? QString() : QString::fromUtf8(*below + '/');
    held->pinnedToReal.append({work, topPath});
    held->environment.append({QStringLiteral("GIT_WORK_TREE"), work});

    // The repository: the work tree's own ".git" folder, or one a ".git" file or link names
    // elsewhere, bound at a place of its own (and its common part, for a linked worktree).
    struct stat dotGit;
    if (::fstatat(top.get(), ".git", &dotGit, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    if (S_ISDIR(dotGit.st_mode)) {
        held->environment.append({QStringLiteral("GIT_DIR"), work + QStringLiteral("/.git")});
    } else {
        Fd gitDir;
        if (S_ISLNK(dotGit.st_mode)) {
            gitDir = openNamed(top.get(), ".git");
        } else {
            const QByteArray file = readSmall(top.get(), ".git");
            if (!file.startsWith("gitdir: "))
                return std::nullopt;
            gitDir = openNamed(top.get(), file.mid(8).trimmed());
        }
        if (!gitDir.valid())
            return std::nullopt;
        const auto bindAt = [&](int fd, const char *name) -> std::optional<QString> {
            struct stat info;
            const QString real = ProjectRoot::pathOf(fd);
            if (real.isEmpty() || ::fstat(fd, &info) != 0)
                return std::nullopt;
            const QString target = base + u'/' + QLatin1StringView(name);
            held->binds.push_back(NamedBind{QFile::encodeName(real), QFile::encodeName(target), info.st_dev, info.st_ino});
            held->pinnedToReal.append({target, real});
            return target;
        };
        const auto gitDirTarget = bindAt(gitDir.get(), gitDirName);
        if (!gitDirTarget)
            return std::nullopt;
        held->environment.append({QStringLiteral("GIT_DIR"), *gitDirTarget});
        const QByteArray common = readSmall(gitDir.get(), "commondir");
        if (!common.isEmpty()) {
            const Fd commonDir = openNamed(gitDir.get(), common);
            const auto commonTarget = commonDir.valid() ? bindAt(commonDir.get(), commonDirName) : std::nullopt;
            if (!commonTarget)
                return std::nullopt;
            held->environment.append({QStringLiteral("GIT_COMMON_DIR"), *commonTarget});
        }
    }
    held->unshareFlags = CLONE_NEWNS | (pinning == Pinning::userNamespace ? CLONE_NEWUSER : 0);
    held->uidMap = idMap(::geteuid());
    held->gidMap = idMap(::getegid());
    held->top = std::move(top);
    return GitPlace(std::move(held));
}

Pinning GitPlace::pinning() const { return m_held->pinning; }

const QString &GitPlace::directory() const { return m_held->directory; }

const std::optional<QString> &GitPlace::prefix() const { return m_held->prefix; }

void GitPlace::addTo(QProcessEnvironment &environment) const
{
    for (const auto &[name, value] : m_held->environment)
        environment.insert(name, value);
}

bool GitPlace::enterInChild() const noexcept { return m_held->pinning == Pinning::none || enter(*m_held); }

bool GitPlace::stillInPlace() const
{
    if (m_held->pinning != Pinning::none)
        return true;
    struct stat now;
    struct stat held;
    return ::stat(m_held->folderPath.constData(), &now) == 0 && ::fstat(m_held->folder.get(), &held) == 0
           && sameFile(now, held);
}

QString GitPlace::unpinned(const QString &path) const
{
    for (const auto &[pinned, real] : m_held->pinnedToReal) {
        if (path == pinned)
            return real;
        if (path.startsWith(pinned) && path.at(pinned.size()) == u'/')
            return real + path.mid(pinned.size());
    }
    return path;
}

namespace {

bool enter(const GitPlace::Held &held) noexcept
{
    // The working copy becomes the folder this process is in: a new namespace carries its
    // copy of the folder across with it, where a descriptor would still name the old one.
    if (::fchdir(held.top.get()) != 0 || ::unshare(held.unshareFlags) != 0)
        return false;
    if (held.unshareFlags & CLONE_NEWUSER) {
        // This user, mapped to itself: files keep their owners, and git its ownership checks.
        if (!writeProcFile("/proc/self/setgroups", held.setgroups) || !writeProcFile("/proc/self/uid_map", held.uidMap)
            || !writeProcFile("/proc/self/gid_map", held.gidMap))
            return false;
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // Made by root, the namespace would share its mounts back with the system's.
        return false;
    }
    if (::mount(".", held.workTarget.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    for (const NamedBind &bind : held.binds) {
        struct stat bound;
        if (::mount(bind.source.constData(), bind.target.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0
            || ::stat(bind.target.constData(), &bound) != 0 || bound.st_dev != bind.device || bound.st_ino != bind.inode)
            return false;
    }
    return true;
}

// Whether a child can take the steps git's children take, binding the mount folder itself.
bool childCanEnter(Pinning pinning)
{
    GitPlace::Held probe;
    probe.pinning = pinning;
    probe.top = Fd(::open(QFile::encodeName(GitPlace::mountFolder()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!probe.top.valid())
        return false;
    probe.unshareFlags = CLONE_NEWNS | (pinning == Pinning::userNamespace ? CLONE_NEWUSER : 0);
    probe.uidMap = idMap(::geteuid());
    probe.gidMap = idMap(::getegid());
    probe.workTarget = QFile::encodeName(GitPlace::mountFolder() + u'/' + QLatin1StringView(workName));
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0)
        ::_exit(enter(probe) ? 0 : 1);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool pinningWorks(Pinning pinning)
{
    static const bool direct = childCanEnter(Pinning::mountNamespace);
    static const bool inUserNamespace = childCanEnter(Pinning::userNamespace);
    switch (pinning) {
    case Pinning::mountNamespace:
        return direct;
    case Pinning::userNamespace:
        return inUserNamespace;
    case Pinning::none:
        break;
    }
    return true;
}

Pinning systemPinning()
{
    static const Pinning found = [] {
        if (::geteuid() == 0 && pinningWorks(Pinning::mountNamespace))
            return Pinning::mountNamespace;
        if (pinningWorks(Pinning::userNamespace))
            return Pinning::userNamespace;
        qCWarning(lcServer, "this system lets no process make a mount namespace of its own, so git runs on the "
                            "project's folder as held, and each run checks before and after that the folder's "
                            "path still leads to it");
        return Pinning::none;
    }();
    return found;
}

} // namespace kestrel::ProjectGit
