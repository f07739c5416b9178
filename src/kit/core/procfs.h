#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace kestrel {

// What the proc file system tells of this machine's processes. The kernel makes each file as
// it is read, so a process that is gone meanwhile, or is not ours to look into, gives nothing
// rather than an error. `root` is where the file system is mounted: /proc, but for tests.
class ProcFs {
public:
    // The fields of a process's stat line that Kestrel uses.
    struct Stat {
        QByteArray name;  // the program's name as the kernel keeps it
        char state = '?'; // 'R', 'S', 'Z' for a zombie, ...
        qint64 parent = 0;
        qint64 group = 0;
        quint64 started = 0; // clock ticks since boot
        // Neither a zombie nor dead: it still runs, and signals still reach it.
        bool running() const { return state != 'Z' && state != 'X'; }
        bool operator==(const Stat &) const = default;
    };

    // An environment past this is read no further.
    static constexpr qsizetype environmentLimit = 1 << 20;

    explicit ProcFs(QString root = QStringLiteral("/proc"));

    // The processes listed; with `owner`, only that user's.
    QList<qint64> processes(std::optional<uint> owner = std::nullopt) const;
    std::optional<Stat> stat(qint64 pid) const;
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime ...".
    static std::optional<Stat> parseStat(QByteArrayView line);
    // The program's name from its comm file; empty when unreadable.
    QByteArray name(qint64 pid) const;
    // The value of `variable` in the process's environment as it was started.
    std::optional<QByteArray> environmentValue(qint64 pid, QByteArrayView variable) const;
    // Its arguments, the program first; none for a kernel thread or a zombie.
    QList<QByteArray> commandLine(qint64 pid) const;
    // Where each of its open descriptors leads: a path, "socket:[inode]", "pipe:[inode]". None
    // for another user's process: its folder of descriptors does not open.
    QList<QByteArray> descriptorTargets(qint64 pid) const;
    // How many descriptors it has open, the one this count opens left out; nothing when its
    // folder of descriptors does not open. Reads no link, so it stays cheap for a crowd.
    std::optional<qint64> descriptorCount(qint64 pid) const;
    // A file below the root ("sys/kernel/random/boot_id"), at most `limit` bytes of it.
    QByteArray read(const QString &path, qsizetype limit = 4096) const;

private:
    QString processFile(qint64 pid, QStringView file) const;

    QString m_root;
};

} // namespace kestrel
