#pragma once

#include "kit/core/filemodes.h"
#include "kit/core/result.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrel {

// The scheduled tasks on disk: one file per task ("<key>.json", the task's JSON as the wire
// carries it) in a folder of their own, in the order of their keys. A change of one task
// writes that task alone, whatever the others hold. Files it cannot read are left as they are,
// and their keys are never given again.
//
// A write is made at once (the caller learns whether it held) or handed to the store's own
// thread (the caller goes on at once: a thousand runs starting write a thousand files). Either
// way the newest bytes given for a key are what the key's file ends with.
class TaskStore {
public:
    // What one file holds; `bytes` is empty, and `problem` says why, when the file could not
    // be read.
    struct Entry {
        qint64 key = 0;
        QByteArray bytes;
        QString problem;
    };

    // A file larger than this is left unread: no task of Kestrel's comes near it.
    static constexpr qint64 maxFileBytes = qint64(64) * 1024 * 1024;

    explicit TaskStore(QString folder);
    // Finishes every write handed over before it.
    ~TaskStore();
    TaskStore(const TaskStore &) = delete;
    TaskStore &operator=(const TaskStore &) = delete;

    // The folder beside a settings file: "<its folder>/scheduled-tasks".
    static QString folderBeside(const QString &settingsFile);

    const QString &folder() const { return m_folder; }

    // Every entry in key order. Also clears what interrupted writes left behind.
    QList<Entry> read() const;
    // The key after every one the folder holds, readable or not.
    qint64 nextKey() const;

    Status<files::FileError> write(qint64 key, const QByteArray &bytes);
    Status<files::FileError> remove(qint64 key);
    // The same write made on the store's thread; a failure is logged there.
    void writeLater(qint64 key, QByteArray bytes);
    // Returns once every write handed over so far is made.
    void waitForWrites();

private:
    // A file's bytes, or its removal, as of one moment.
    struct Change {
        quint64 generation = 0;
        std::optional<QByteArray> bytes; // none: the file goes
    };

    QString pathOf(qint64 key) const;
    QList<qint64> keys() const;
    Change issue(qint64 key, std::optional<QByteArray> bytes);
    // Makes the change unless a newer one of the key is already made.
    Status<files::FileError> apply(qint64 key, const Change &change);
    void work();

    QString m_folder;

    std::mutex m_disk; // one change on disk at a time; guards m_made
    QHash<qint64, quint64> m_made;

    std::mutex m_mutex; // guards what follows
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    QHash<qint64, quint64> m_issued;
    std::map<qint64, Change> m_pending; // the newest change of each key not yet taken up
    bool m_working = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kestrel
