#include "host/server/projectroots.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kestrel {

using ProjectFileServer::Failure;
using ProjectFileServer::HeldRoot;

namespace {

// A record file past this is not ours to read: thousands of roots take a fraction of it.
constexpr qint64 maxRecordFile = 16 * 1024 * 1024;

bool sameFolder(const struct stat &info, const ProjectRoots::Identity &identity)
{
    return quint64(info.st_dev) == identity.device && quint64(info.st_ino) == identity.inode;
}

} // namespace

ProjectRoots::ProjectRoots(QString recordFile) : m_recordFile(std::move(recordFile))
{
    load();
}

std::optional<ProjectRoots::Identity> ProjectRoots::identify(const QString &path)
{
    struct stat info;
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    return Identity{quint64(info.st_dev), quint64(info.st_ino), real};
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
        if (found && now.st_dev == was.st_dev && now.st_ino == was.st_ino)
            return *held;
        if (was.st_nlink > 0) {
            if (error == ENOENT)
                return Failure{Failure::Kind::missing, sent, {}};
            return replaced;
        }
        // Deleted: the folder made at its path since is the project's now.
        const std::lock_guard lock(m_mutex);
        if (const auto it = m_roots.constFind(key); it != m_roots.cend() && it->held == held->held) {
            m_roots.erase(it);
            m_records.remove(key);
            save();
        }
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
    struct stat opened;
    if (::fstat(fresh->held->fd(), &opened) != 0)
        return Failure{Failure::Kind::system, sent, QString::fromLocal8Bit(std::strerror(errno))};
    if (record && (!sameFolder(opened, *record) || fresh->real != record->real)) {
        qCInfo(lcServer, "a project root's folder is not the one recorded when it was listed; refused");
        return replaced;
    }
    const std::lock_guard lock(m_mutex);
    // Two first requests at once: the root held first is the one every request is served from.
    const auto it = m_roots.constFind(key);
    if (it != m_roots.cend())
        return *it;
    if (!m_records.contains(key)) {
        m_records.insert(key, Identity{quint64(opened.st_dev), quint64(opened.st_ino), fresh->real});
        save();
    }
    m_roots.insert(key, *fresh);
    return *fresh;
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
    const std::lock_guard lock(m_mutex);
    bool changed = false;
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        if (!m_records.contains(it.key())) {
            m_records.insert(it.key(), it.value());
            changed = true;
        }
    }
    m_roots.removeIf([&](const auto &it) { return !keys.contains(it.key()); });
    changed = m_records.removeIf([&](const auto &it) { return !keys.contains(it.key()); }) > 0 || changed;
    m_lastListed = listed;
    if (changed)
        save();
}

void ProjectRoots::renew(const QString &entry, const QString &home)
{
    const QString key = ProjectFileServer::expandRoot(entry, home);
    if (key.isEmpty())
        return;
    const auto identity = identify(key);
    const std::lock_guard lock(m_mutex);
    m_roots.remove(key);
    m_records.remove(key);
    if (identity)
        m_records.insert(key, *identity);
    // The next list is looked at afresh, this entry in it or not.
    m_lastListed.clear();
    save();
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
                          one.value(QStringLiteral("real")).toString()};
        // A broken record is dropped: the entry is recorded afresh when next listed.
        if (key.isEmpty() || !deviceOk || !inodeOk || identity.real.isEmpty())
            continue;
        m_records.insert(key, identity);
    }
}

void ProjectRoots::save() const
{
    if (m_recordFile.isEmpty())
        return;
    QStringList keys = m_records.keys();
    std::sort(keys.begin(), keys.end());
    QJsonArray roots;
    for (const QString &key : std::as_const(keys)) {
        const Identity &identity = m_records[key];
        roots.append(QJsonObject{{QStringLiteral("path"), key},
                                 {QStringLiteral("device"), QString::number(identity.device)},
                                 {QStringLiteral("inode"), QString::number(identity.inode)},
                                 {QStringLiteral("real"), identity.real}});
    }
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("roots"), roots}}).toJson(QJsonDocument::Compact);
    if (auto written = files::writeFile(m_recordFile, text); !written)
        qCWarning(lcServer, "cannot keep the project roots' records");
}

} // namespace kestrel
