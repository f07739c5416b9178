#include "host/opencode/opencodepidfile.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrel {

namespace {

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4096) : QByteArray();
}

// The value of the mark in a process's environment as it was started; empty when it has none
// or it is not ours to read.
QByteArray markOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray prefix = QByteArray(OpenCodePidFile::markVariable.data(), OpenCodePidFile::markVariable.size()) + '=';
    // Environments past this are not ours: Kestrel's own is small.
    const QByteArray environ = file.read(1 << 20);
    for (qsizetype start = 0; start < environ.size();) {
        qsizetype end = environ.indexOf('\0', start);
        if (end < 0)
            end = environ.size();
        const QByteArrayView entry = QByteArrayView(environ).sliced(start, end - start);
        if (entry.startsWith(prefix))
            return entry.sliced(prefix.size()).toByteArray();
        start = end + 1;
    }
    return {};
}

// Sends `signal` to the process only if it still carries `mark`: the process is held by a
// pidfd before its environment is read, so an id reused in between is never signalled.
bool signalMarked(qint64 pid, const QByteArray &mark, int signal)
{
    const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (pidfd < 0)
        return false;
    bool sent = false;
    if (markOf(pid) == mark)
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

} // namespace

QByteArray OpenCodePidFile::newMark()
{
    std::array<quint32, 4> bits{};
    QRandomGenerator::system()->generate(bits.begin(), bits.end());
    return QByteArray(reinterpret_cast<const char *>(bits.data()), sizeof bits).toHex();
}

const QStringList &OpenCodePidFile::serveArguments()
{
    static const QStringList arguments{QStringLiteral("serve"), QStringLiteral("--hostname"),
                                       QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0")};
    return arguments;
}

void OpenCodePidFile::write(qint64 pid, const QByteArray &mark) const
{
    Record record{pid, std::nullopt, bootId(), mark};
    if (const auto own = member(pid))
        record.started = own->started;
    std::ignore = files::writeFile(m_path, format(record));
}

void OpenCodePidFile::remove() const { QFile::remove(m_path); }

std::optional<OpenCodePidFile::Record> OpenCodePidFile::parse(const QByteArray &text)
{
    const QList<QByteArray> words = text.simplified().split(' ');
    if (words.isEmpty() || words.size() > 4)
        return std::nullopt;
    Record record;
    bool ok = false;
    record.pid = QString::fromUtf8(words[0]).toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    if (words.size() == 1)
        return record;
    const quint64 started = words[1].toULongLong(&ok, 10);
    if (!ok || words.size() < 3)
        return std::nullopt;
    record.started = started;
    record.boot = words[2];
    if (words.size() == 4)
        record.mark = words[3];
    return record;
}

QByteArray OpenCodePidFile::format(const Record &record)
{
    QByteArray text = QByteArray::number(record.pid);
    if (record.started && !record.boot.isEmpty()) {
        text += ' ' + QByteArray::number(*record.started) + ' ' + record.boot;
        if (!record.mark.isEmpty())
            text += ' ' + record.mark;
    }
    return text;
}

QList<qint64> OpenCodePidFile::ours(const Record &record, const QList<Member> &members)
{
    QList<qint64> out;
    if (record.mark.isEmpty())
        return out;
    for (const Member &one : members) {
        if ((one.group == record.pid || one.pid == record.pid) && one.mark == record.mark)
            out.append(one.pid);
    }
    return out;
}

std::optional<OpenCodePidFile::Member> OpenCodePidFile::member(qint64 pid)
{
    const QByteArray stat = readSmallFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime ...": the name may hold
    // spaces and parentheses, so the fields are counted from its last ")".
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 20)
        return std::nullopt;
    bool groupOk = false;
    bool startOk = false;
    Member out{pid, fields[2].toLongLong(&groupOk), fields[19].toULongLong(&startOk), {}};
    // A zombie has let go of everything; signals reach it no more.
    if (!groupOk || !startOk || fields[0] == "Z")
        return std::nullopt;
    out.mark = markOf(pid);
    return out;
}

QList<OpenCodePidFile::Member> OpenCodePidFile::groupMembers(qint64 group)
{
    QList<Member> members;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return members;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long long pid = std::strtoll(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        if (const auto one = member(pid); one && one->group == group)
            members.append(*one);
    }
    ::closedir(proc);
    return members;
}

QByteArray OpenCodePidFile::bootId()
{
    return readSmallFile(QStringLiteral("/proc/sys/kernel/random/boot_id")).trimmed();
}

void OpenCodePidFile::reapOrphan(std::chrono::milliseconds grace) const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray text = file.read(4096).trimmed();
    file.close();
    if (text.isEmpty())
        return;
    const auto record = parse(text);
    if (!record)
        return;
    remove();
    // Never init, never ourselves, never our own group.
    if (record->pid <= 1 || record->pid == ::getpid() || record->pid == ::getpgrp())
        return;
    if (record->mark.isEmpty()) {
        qCInfo(lcOpenCode,
               "the pid file names process %lld without a mark; nothing tells its processes from others', "
               "left alone",
               qlonglong(record->pid));
        return;
    }
    // Nothing of an earlier boot lives on.
    if (record->boot != bootId())
        return;
    const auto living = [&] {
        QList<Member> members = groupMembers(record->pid);
        // The very child, in a group not its own.
        if (const auto child = member(record->pid); child && child->group != record->pid)
            members.append(*child);
        return ours(*record, members);
    };
    const QList<qint64> marked = living();
    if (marked.isEmpty()) {
        qCInfo(lcOpenCode, "nothing of process group %lld carries opencode serve's mark; left alone",
               qlonglong(record->pid));
        return;
    }
    qCInfo(lcOpenCode, "killing orphaned opencode serve (pid %lld)", qlonglong(record->pid));
    qCDebug(lcOpenCode, "%lld of its processes are left", qlonglong(marked.size()));
    for (const qint64 pid : marked)
        signalMarked(pid, record->mark, SIGTERM);
    QDeadlineTimer deadline(grace);
    while (!deadline.hasExpired() && !living().isEmpty())
        QThread::msleep(20);
    for (const qint64 pid : living())
        signalMarked(pid, record->mark, SIGKILL);
}

} // namespace kestrel
