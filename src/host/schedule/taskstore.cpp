/*
 * Keeps each scheduled task in its own numbered JSON file and settles competing changes by
 * generation. A write or removal takes its key's next generation under m_mutex, then goes to disk
 * under m_disk, where a change older than the one already made is dropped. Direct callers do both
 * steps themselves and get the result; writeLater parks the change in m_pending for a single
 * worker thread. The two mutexes are not held together, so slow disk work doesn't block handing
 * over more writes.
 */
#include "host/schedule/taskstore.h"

#include "kit/core/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace kestrel {

using namespace Qt::Literals::StringLiterals;

TaskStore::TaskStore(QString folder) : m_folder(std::move(folder)) {}

TaskStore::~TaskStore()
{
    {
        const std::lock_guard lock(m_mutex);
        // Set under the mutex, so the worker can't test its condition, miss the flag and then
        // sleep through the notification.
        m_stopping = true;
    }
    m_wake.notify_all();
    // The thread exists only once writeLater was called, and joining one that never started would
    // throw.
    if (m_thread.joinable())
        m_thread.join();
}

QString TaskStore::folderBeside(const QString &settingsFile)
{
    return QFileInfo(settingsFile).dir().filePath(u"scheduled-tasks"_s);
}

QString TaskStore::pathOf(qint64 key) const { return m_folder + u'/' + QString::number(key) + u".json"_s; }

QList<qint64> TaskStore::keys() const
{
    QList<qint64> found;
    const QStringList names = QDir(m_folder).entryList({u"*.json"_s}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        bool ok = false;
        const qint64 key = name.chopped(5).toLongLong(&ok);
        // Only the names this store gives: "7.json", not "07.json" or "-1.json".
        if (ok && key >= 0 && QString::number(key) + u".json"_s == name)
            found.append(key);
    }
    // The folder lists names as text, with "10.json" before "9.json". Sorting the numbers gives
    // key order and lets nextKey take the last as the highest.
    std::sort(found.begin(), found.end());
    return found;
}

QList<TaskStore::Entry> TaskStore::read() const
{
    files::removeStrayTemporaries(m_folder + u"/*.json"_s);
    QList<Entry> entries;
    for (const qint64 key : keys()) {
        Entry entry{key, {}};
        QFile file(pathOf(key));
        if (file.size() > maxFileBytes) {
            qCWarning(lcScheduler, "%s is too large to be a scheduled task; it is left as it is", qPrintable(file.fileName()));
            entry.problem = u"it is larger than %1 MB"_s.arg(maxFileBytes / (1024 * 1024));
        } else if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcScheduler, "%s can't be read: %s", qPrintable(file.fileName()), qPrintable(file.errorString()));
            entry.problem = file.errorString();
        } else {
            entry.bytes = file.readAll();
        }
        entries.append(std::move(entry));
    }
    return entries;
}

qint64 TaskStore::nextKey() const
{
    const QList<qint64> all = keys();
    // Gaps are not filled: keys 0, 1 and 7 give 8. Only files on disk count, so a key handed to
    // writeLater counts once its write is made.
    return all.isEmpty() ? 0 : all.last() + 1;
}

TaskStore::Change TaskStore::issue(qint64 key, std::optional<QByteArray> bytes)
{
    const std::lock_guard lock(m_mutex);
    // A key not seen before starts from 0, so its first change is generation 1, above the 0 that
    // apply assumes for a key with nothing made.
    return Change{++m_issued[key], std::move(bytes)};
}

Status<files::FileError> TaskStore::apply(qint64 key, const Change &change)
{
    const std::lock_guard lock(m_disk);
    // If writeLater took generation 1 and a remove then made generation 2, the worker arrives late
    // with 1 and stops here. Without this the deleted task's file would come back.
    if (m_made.value(key) >= change.generation)
        return Ok{};
    if (change.bytes) {
        if (auto written = files::writeFile(pathOf(key), *change.bytes); !written)
            return written;
    } else {
        const QByteArray path = QFile::encodeName(pathOf(key));
        if (::unlink(path.constData()) != 0 && errno != ENOENT) {
            // Saved first, because the calls that build the message may change errno.
            const int code = errno;
            return files::FileError{code, QString::fromLocal8Bit(std::strerror(code))};
        }
    }
    // Recorded only after success, so a failed change doesn't shut out an older one still on its
    // way.
    m_made[key] = change.generation;
    return Ok{};
}

Status<files::FileError> TaskStore::write(qint64 key, const QByteArray &bytes) { return apply(key, issue(key, bytes)); }

Status<files::FileError> TaskStore::remove(qint64 key) { return apply(key, issue(key, std::nullopt)); }

void TaskStore::writeLater(qint64 key, QByteArray bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        // Replaces a change of the same key still waiting: three calls before the worker gets
        // there cost one file write, with the last bytes.
        m_pending[key] = Change{++m_issued[key], std::move(bytes)};
        if (!m_thread.joinable())
            m_thread = std::thread([this] { work(); });
    }
    m_wake.notify_one();
}

void TaskStore::waitForWrites()
{
    std::unique_lock lock(m_mutex);
    // The worker takes a change out of the map before making it, so an empty map alone doesn't
    // mean the last write is done.
    m_idle.wait(lock, [this] { return m_pending.empty() && !m_working; });
}

void TaskStore::work()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        // Tested instead of m_stopping, so a stop still works through what is left in the map.
        if (m_pending.empty()) {
            // Stopping, with everything handed over made.
            return;
        }
        const auto first = m_pending.begin();
        const qint64 key = first->first;
        const Change change = std::move(first->second);
        m_pending.erase(first);
        m_working = true;
        lock.unlock();
        if (auto made = apply(key, change); !made)
            qCWarning(lcScheduler, "scheduled task %lld could not be written to %s: %s", key, qPrintable(m_folder),
                      qPrintable(made.error().message));
        lock.lock();
        m_working = false;
        if (m_pending.empty())
            m_idle.notify_all();
    }
}

} // namespace kestrel
