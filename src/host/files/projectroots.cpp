#include "host/files/projectroots.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/model/project.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace kestrel {

using ProjectFileServer::Failure;
using ProjectFileServer::HeldRoot;

namespace {

// A record file past this is not ours to read: thousands of roots take a fraction of it.
constexpr qint64 maxRecordFile = 16 * 1024 * 1024;

// The birth time and file system id of what `statx` and `statfs` looked at; a zero of either
// means the file system does not keep it.
void addWhatTellsFileSystemsApart(ProjectRoots::Identity &identity, const struct statx &info, const struct statfs &fs)
{
    if ((info.stx_mask & STATX_BTIME) && (info.stx_btime.tv_sec != 0 || info.stx_btime.tv_nsec != 0))
        identity.born = qint64(info.stx_btime.tv_sec) * 1000000000 + info.stx_btime.tv_nsec;
    int words[2];
    static_assert(sizeof words == sizeof fs.f_fsid);
    std::memcpy(words, &fs.f_fsid, sizeof words);
    const quint64 id = (quint64(quint32(words[0])) << 32) | quint32(words[1]);
    if (id != 0)
        identity.fileSystem = id;
}

std::optional<ProjectRoots::Identity> identityOf(int at, const char *path, int flags)
{
    struct statx info;
    if (::statx(at, path, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 || !S_ISDIR(info.stx_mode))
        return std::nullopt;
    ProjectRoots::Identity identity;
    identity.device = quint64(makedev(info.stx_dev_major, info.stx_dev_minor));
    identity.inode = info.stx_ino;
    struct statfs fs;
    const int found = (flags & AT_EMPTY_PATH) ? ::fstatfs(at, &fs) : ::statfs(path, &fs);
    if (found == 0)
        addWhatTellsFileSystemsApart(identity, info, fs);
    return identity;
}

// "device:inode", as the record file keeps a working copy's top or a repository.
QString fileIdText(const ProjectRoot::FileId &id)
{
    return QString::number(id.device) + u':' + QString::number(id.inode);
}

std::optional<ProjectRoot::FileId> fileIdFrom(const QJsonValue &value)
{
    const QStringList parts = value.toString().split(u':');
    bool deviceOk = false;
    bool inodeOk = false;
    if (parts.size() != 2)
        return std::nullopt;
    const ProjectRoot::FileId id{parts[0].toULongLong(&deviceOk), parts[1].toULongLong(&inodeOk)};
    if (!deviceOk || !inodeOk)
        return std::nullopt;
    return id;
}

// Said once per refusal in the log, with where the repository now lies.
Failure repositoryChanged(const QString &sent, const std::optional<ProjectRoots::Identity> &now)
{
    const QString where = now && now->repository ? now->repository->gitDirPath : QString();
    qCWarning(lcServer, "a project's folder lies in another git repository than when it was added (%s); refused",
              where.isEmpty() ? "none" : qUtf8Printable(where));
    return Failure{Failure::Kind::repositoryChanged, sent, {}};
}

} // namespace

bool ProjectRoots::Identity::sameFolder(const Identity &found) const
{
    if (inode != found.inode)
        return false;
    // What either side does not know decides nothing; what both know must agree.
    const bool bornKnown = born && found.born;
    const bool fileSystemKnown = fileSystem && found.fileSystem;
    if ((bornKnown && *born != *found.born) || (fileSystemKnown && *fileSystem != *found.fileSystem))
        return false;
    // Another device number is a remount only where something tells it is the same file system.
    return device == found.device || bornKnown || fileSystemKnown;
}

bool ProjectRoots::Identity::sameRepository(const Identity &found) const
{
    if (!repository || !found.repository)
        return true;
    // A remount gives the file system another device number, the root's and the repository's alike.
    const bool remounted = device != found.device;
    const auto same = [&](const std::optional<ProjectRoot::FileId> &was, const std::optional<ProjectRoot::FileId> &now) {
        if (was.has_value() != now.has_value())
            return false;
        return !was || (was->inode == now->inode && (was->device == now->device || remounted));
    };
    return same(repository->top, found.repository->top) && same(repository->gitDir, found.repository->gitDir);
}

ProjectRoots::ProjectRoots(QString recordFile) : m_recordFile(std::move(recordFile))
{
    load();
}

std::optional<ProjectRoots::Identity> ProjectRoots::identify(const QString &path)
{
    if (path.isEmpty())
        return std::nullopt;
    auto identity = identityOf(AT_FDCWD, QFile::encodeName(path).constData(), 0);
    if (!identity)
        return std::nullopt;
    identity->real = QFileInfo(path).canonicalFilePath();
    if (identity->real.isEmpty())
        return std::nullopt;
    const Fd folder(::open(QFile::encodeName(identity->real).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        identity->repository = ProjectRoot::repositoryOf(folder.get());
    return identity;
}

std::optional<ProjectRoots::Identity> ProjectRoots::identify(int folder)
{
    auto identity = identityOf(folder, "", AT_EMPTY_PATH);
    if (identity)
        identity->repository = ProjectRoot::repositoryOf(folder);
    return identity;
}

ProjectFileServer::Outcome<HeldRoot> ProjectRoots::root(const QString &listed, const QString &sent,
                                                        const QString &home)
{
    const QString key = ProjectFileServer::expandRoot(listed, home);
    std::optional<HeldRoot> held;
    std::optional<Identity> record;
    {
        const std::lock_guard lock(m_mutex);
        if (const auto it = m_roots.constFind(key); it != m_roots.cend())
            held = *it;
        if (const auto it = m_records.constFind(key); it != m_records.cend())
            record = *it;
    }
    const Failure replaced{Failure::Kind::replaced, sent, {}};
    if (held) {
        // Where the root's path leads now, links followed, against the folder held. The
        // request is served beneath the held folder either way; this only tells a client why
        // the project's path no longer reaches it.
        struct stat now;
        struct stat was;
        if (::fstat(held->held->fd(), &was) != 0)
            return Failure{Failure::Kind::system, sent, QString::fromLocal8Bit(std::strerror(errno))};
        const bool found = ::stat(QFile::encodeName(key).constData(), &now) == 0;
        const int error = found ? 0 : errno;
        // Where the folder lies counts as much as what the path leads to: moved into another
        // repository and linked back from here, it would be served from that repository.
        if (found && now.st_dev == was.st_dev && now.st_ino == was.st_ino) {
            if (ProjectRoot::pathOf(held->held->fd()) != held->real)
                return replaced;
            if (record) {
                const auto here = identify(held->held->fd());
                if (!here || !record->sameRepository(*here))
                    return repositoryChanged(sent, here);
            }
            return *held;
        }
        if (was.st_nlink > 0) {
            if (error == ENOENT)
                return Failure{Failure::Kind::missing, sent, {}};
            return replaced;
        }
        // Deleted: the folder made at its path since is the project's now.
        std::optional<Snapshot> snapshot;
        {
            const std::lock_guard lock(m_mutex);
            if (const auto it = m_roots.constFind(key); it != m_roots.cend() && it->held == held->held) {
                m_roots.erase(it);
                m_records.remove(key);
                snapshot = changed();
            }
        }
        if (snapshot)
            save(*snapshot);
        record.reset();
    }
    auto fresh = ProjectFileServer::holdRoot(key, home);
    if (!fresh) {
        Failure failure = fresh.error();
        failure.path = sent;
        return failure;
    }
    // What was opened is compared, not what the path named a moment before: a swap in between
    // is seen.
    auto opened = identify(fresh->held->fd());
    if (!opened)
        return Failure{Failure::Kind::system, sent, QString::fromLocal8Bit(std::strerror(errno))};
    opened->real = fresh->real;
    if (record && (!record->sameFolder(*opened) || fresh->real != record->real)) {
        qCInfo(lcServer, "a project root's folder is not the one recorded when it was listed; refused");
        return replaced;
    }
    if (record && !record->sameRepository(*opened))
        return repositoryChanged(sent, opened);
    std::optional<Snapshot> snapshot;
    {
        const std::lock_guard lock(m_mutex);
        // Two first requests at once: the root held first is the one every request is served from.
        const auto it = m_roots.constFind(key);
        if (it != m_roots.cend())
            return *it;
        // Recorded now, or brought up to date: a remount's device number, what an earlier
        // version did not record.
        const auto known = m_records.constFind(key);
        if (known == m_records.cend() || *known != *opened) {
            m_records.insert(key, *opened);
            snapshot = changed();
        }
        m_roots.insert(key, *fresh);
    }
    if (snapshot)
        save(*snapshot);
    return *fresh;
}

std::optional<Failure> ProjectRoots::refusal(const QString &directory, const QString &home)
{
    if (directory.contains(QChar(0)))
        return Failure{Failure::Kind::zeroByte, directory, {}};
    // A folder not named from the top would be read against whatever folder git or OpenCode
    // happens to be in.
    const QString key = ProjectFileServer::expandRoot(directory, home);
    if (key.isEmpty())
        return Failure{Failure::Kind::unknownRoot, directory, {}};
    // The folder itself, or the nearest folder above it that is a project of the list.
    QString entry;
    {
        const std::lock_guard lock(m_mutex);
        for (QString at = key; !at.isEmpty(); at = at.left(std::max<qsizetype>(at.lastIndexOf(u'/'), 0))) {
            if (m_records.contains(at) || m_listedKeys.contains(at)) {
                entry = at;
                break;
            }
            if (at == u"/")
                break;
        }
    }
    if (entry.isEmpty()) {
        // The Chats conversations run in Kestrel's own scratch folder, on the list or not yet.
        const QString chats = Project::chatsFolder();
        if (key == chats || key.startsWith(chats + u'/'))
            return std::nullopt;
        // Nowhere there is nothing to read or run, as for a project's folder that is gone, unless
        // it would lie in a repository: OpenCode, handed such a folder, takes the repository its
        // ".git" marks above it as a project of its own, and the list would then hold it.
        struct stat there;
        if (::stat(QFile::encodeName(key).constData(), &there) != 0 && errno == ENOENT) {
            bool inARepository = false;
            for (QString at = key; at.size() > 1 && !inARepository;) {
                at = at.left(std::max<qsizetype>(at.lastIndexOf(u'/'), 1));
                inARepository = ::lstat(QFile::encodeName(at + QStringLiteral("/.git")).constData(), &there) == 0;
            }
            if (!inARepository)
                return std::nullopt;
        }
        return Failure{Failure::Kind::unknownRoot, directory, {}};
    }
    const auto held = root(entry, entry == key ? directory : entry, home);
    if (!held) {
        const Failure::Kind kind = held.error().kind;
        if (kind == Failure::Kind::replaced || kind == Failure::Kind::repositoryChanged || kind == Failure::Kind::zeroByte)
            return held.error();
        return std::nullopt;
    }
    if (entry == key)
        return std::nullopt;
    // A folder inside is resolved beneath the held root as a file read would be: a link that
    // leads out of the project hands nothing outside to git or OpenCode.
    const QByteArray relative = QFile::encodeName(key.mid(entry == u"/" ? 1 : entry.size() + 1));
    const auto opened = held->held->open(relative, O_PATH | O_DIRECTORY);
    if (!opened && opened.error().refusal == ProjectRoot::Refusal::outside)
        return Failure{Failure::Kind::outside, directory, {}};
    if (!opened)
        return std::nullopt;
    // A working copy of its own inside the project (a nested clone, a submodule) is the
    // project's, as long as its repository lies in the project or in the project's repository:
    // a ".git" file there naming one elsewhere would run that one's configuration.
    const ProjectRoot::Repository here = ProjectRoot::repositoryOf(opened->fd.get());
    const ProjectRoot::Repository &rootRepository = held->held->repositoryWhenHeld();
    if (here.top == rootRepository.top)
        return std::nullopt;
    const auto within = [&](const QString &folder) {
        return !folder.isEmpty() && (here.gitDirPath == folder || here.gitDirPath.startsWith(folder + u'/'));
    };
    if (!here.gitDir || !(within(held->real) || within(rootRepository.gitDirPath))) {
        qCWarning(lcServer, "a folder in a project uses a repository outside it; refused");
        return Failure{Failure::Kind::repositoryChanged, directory, {}};
    }
    return std::nullopt;
}

void ProjectRoots::keepOnly(const QStringList &listed, const QString &home)
{
    {
        const std::lock_guard lock(m_mutex);
        // The list may hold thousands of worktrees and seldom changes between requests.
        if (listed == m_lastListed)
            return;
    }
    QSet<QString> keys;
    keys.reserve(listed.size());
    for (const QString &entry : listed) {
        const QString key = ProjectFileServer::expandRoot(entry, home);
        if (!key.isEmpty())
            keys.insert(key);
    }
    QStringList fresh;
    {
        const std::lock_guard lock(m_mutex);
        for (const QString &key : std::as_const(keys)) {
            if (!m_records.contains(key))
                fresh.append(key);
        }
    }
    // Looked at without the lock: a request of another root need not wait for thousands of stats.
    QHash<QString, Identity> found;
    for (const QString &key : std::as_const(fresh)) {
        if (const auto identity = identify(key))
            found.insert(key, *identity);
    }
    std::optional<Snapshot> snapshot;
    {
        const std::lock_guard lock(m_mutex);
        bool fresher = false;
        for (auto it = found.cbegin(); it != found.cend(); ++it) {
            if (!m_records.contains(it.key())) {
                m_records.insert(it.key(), it.value());
                fresher = true;
            }
        }
        m_roots.removeIf([&](const auto &it) { return !keys.contains(it.key()); });
        fresher = m_records.removeIf([&](const auto &it) { return !keys.contains(it.key()); }) > 0 || fresher;
        m_lastListed = listed;
        m_listedKeys = keys;
        if (fresher)
            snapshot = changed();
    }
    if (snapshot)
        save(*snapshot);
}

void ProjectRoots::renew(const QString &entry, const QString &home)
{
    const QString key = ProjectFileServer::expandRoot(entry, home);
    if (key.isEmpty())
        return;
    const auto identity = identify(key);
    Snapshot snapshot;
    {
        const std::lock_guard lock(m_mutex);
        m_roots.remove(key);
        m_records.remove(key);
        if (identity)
            m_records.insert(key, *identity);
        // The next list is looked at afresh, this entry in it or not.
        m_lastListed.clear();
        m_listedKeys.remove(key);
        snapshot = changed();
    }
    save(snapshot);
}

qsizetype ProjectRoots::heldCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_roots.size();
}

std::optional<ProjectRoots::Identity> ProjectRoots::recorded(const QString &entry, const QString &home) const
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_records.constFind(ProjectFileServer::expandRoot(entry, home));
    if (it == m_records.cend())
        return std::nullopt;
    return *it;
}

void ProjectRoots::load()
{
    if (m_recordFile.isEmpty())
        return;
    QFile file(m_recordFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (file.size() > maxRecordFile) {
        qCWarning(lcServer, "the project roots' record file is too large to be ours; its records are made afresh");
        return;
    }
    const QJsonArray roots = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("roots")).toArray();
    for (const QJsonValue &value : roots) {
        const QJsonObject one = value.toObject();
        const QString key = one.value(QStringLiteral("path")).toString();
        bool deviceOk = false;
        bool inodeOk = false;
        Identity identity{one.value(QStringLiteral("device")).toString().toULongLong(&deviceOk),
                          one.value(QStringLiteral("inode")).toString().toULongLong(&inodeOk),
                          one.value(QStringLiteral("real")).toString(), std::nullopt, std::nullopt};
        // A broken record is dropped: the entry is recorded afresh when next listed.
        if (key.isEmpty() || !deviceOk || !inodeOk || identity.real.isEmpty())
            continue;
        // Absent from an earlier version's records, and from a file system that keeps none.
        bool ok = false;
        if (const qint64 born = one.value(QStringLiteral("born")).toString().toLongLong(&ok); ok)
            identity.born = born;
        if (const quint64 id = one.value(QStringLiteral("fileSystem")).toString().toULongLong(&ok); ok)
            identity.fileSystem = id;
        if (one.contains(QStringLiteral("repository"))) {
            const QJsonObject repository = one.value(QStringLiteral("repository")).toObject();
            identity.repository = ProjectRoot::Repository{fileIdFrom(repository.value(QStringLiteral("top"))),
                                                          fileIdFrom(repository.value(QStringLiteral("gitDir"))),
                                                          repository.value(QStringLiteral("gitDirPath")).toString()};
        }
        m_records.insert(key, identity);
    }
}

ProjectRoots::Snapshot ProjectRoots::changed()
{
    return Snapshot{m_records, ++m_generation};
}

void ProjectRoots::save(const Snapshot &snapshot)
{
    if (m_recordFile.isEmpty())
        return;
    // Every request waits on m_mutex; none waits on a write and its fsync.
    const std::lock_guard saving(m_saving);
    if (snapshot.generation <= m_saved)
        return;
    QStringList keys = snapshot.records.keys();
    std::sort(keys.begin(), keys.end());
    QJsonArray roots;
    for (const QString &key : std::as_const(keys)) {
        const Identity &identity = snapshot.records[key];
        QJsonObject one{{QStringLiteral("path"), key},
                        {QStringLiteral("device"), QString::number(identity.device)},
                        {QStringLiteral("inode"), QString::number(identity.inode)},
                        {QStringLiteral("real"), identity.real}};
        if (identity.born)
            one.insert(QStringLiteral("born"), QString::number(*identity.born));
        if (identity.fileSystem)
            one.insert(QStringLiteral("fileSystem"), QString::number(*identity.fileSystem));
        if (identity.repository) {
            QJsonObject repository;
            if (identity.repository->top)
                repository.insert(QStringLiteral("top"), fileIdText(*identity.repository->top));
            if (identity.repository->gitDir)
                repository.insert(QStringLiteral("gitDir"), fileIdText(*identity.repository->gitDir));
            if (!identity.repository->gitDirPath.isEmpty())
                repository.insert(QStringLiteral("gitDirPath"), identity.repository->gitDirPath);
            one.insert(QStringLiteral("repository"), repository);
        }
        roots.append(one);
    }
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("roots"), roots}}).toJson(QJsonDocument::Compact);
    if (auto written = files::writeFile(m_recordFile, text); !written)
        qCWarning(lcServer, "cannot keep the project roots' records");
    m_saved = snapshot.generation;
}

} // namespace kestrel
