#include "host/opencode/opencodepidfile.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace kestrel {

namespace {

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(4096) : QByteArray();
}

// A file of an earlier version names the process alone: it is ended when it is plainly our
// server, with its group when it still leads one.
void reapByCommandLine(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly) || !OpenCodePidFile::isOrphanCommandLine(cmdline.readAll()))
        return;
    qCInfo(lcOpenCode, "killing orphaned opencode serve (pid %lld)", qlonglong(pid));
    ::kill(::getpgid(pid_t(pid)) == pid ? -pid_t(pid) : pid_t(pid), SIGTERM);
}

} // namespace

const QStringList &OpenCodePidFile::serveArguments()
{
    static const QStringList arguments{QStringLiteral("serve"), QStringLiteral("--hostname"),
                                       QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0")};
    return arguments;
}

void OpenCodePidFile::write(qint64 pid) const
{
    Record record{pid, std::nullopt, bootId()};
    if (const auto own = member(pid))
        record.started = own->started;
    std::ignore = files::writeFile(m_path, format(record));
}

void OpenCodePidFile::remove() const { QFile::remove(m_path); }

bool OpenCodePidFile::isOrphanCommandLine(const QByteArray &procCmdline)
{
    QList<QByteArray> words = procCmdline.split('\0');
    if (!words.isEmpty() && words.last().isEmpty())
        words.removeLast();
    // "opencode serve --hostname 127.0.0.1 --port 0", or the same run through an interpreter
    // (npm's launcher is a script): the executable named opencode…, then exactly our arguments.
    const QStringList &arguments = serveArguments();
    const qsizetype n = arguments.size();
    if (words.size() != n + 1 && words.size() != n + 2)
        return false;
    for (qsizetype i = 0; i < n; ++i) {
        if (words[words.size() - n + i] != arguments[i].toUtf8())
            return false;
    }
    const QByteArray executable = words[words.size() - n - 1];
    return QFileInfo(QString::fromLocal8Bit(executable)).fileName().startsWith(u"opencode");
}

std::optional<OpenCodePidFile::Record> OpenCodePidFile::parse(const QByteArray &text)
{
    const QList<QByteArray> words = text.simplified().split(' ');
    if (words.isEmpty() || words.size() > 3)
        return std::nullopt;
    Record record;
    bool ok = false;
    record.pid = QString::fromUtf8(words[0]).toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    if (words.size() == 1)
        return record;
    const quint64 started = words[1].toULongLong(&ok, 10);
    if (!ok || words.size() != 3)
        return std::nullopt;
    record.started = started;
    record.boot = words[2];
    return record;
}

QByteArray OpenCodePidFile::format(const Record &record)
{
    QByteArray text = QByteArray::number(record.pid);
    if (record.started && !record.boot.isEmpty())
        text += ' ' + QByteArray::number(*record.started) + ' ' + record.boot;
    return text;
}

bool OpenCodePidFile::isOurGroup(const Record &record, const QList<Member> &members)
{
    if (!record.started || members.isEmpty())
        return false;
    for (const Member &one : members) {
        if (one.group != record.pid)
            return false;
        if (one.pid == record.pid ? one.started != *record.started : one.started < *record.started)
            return false;
    }
    return true;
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
    Member out{pid, fields[2].toLongLong(&groupOk), fields[19].toULongLong(&startOk)};
    // A zombie has let go of everything; signals reach it no more.
    if (!groupOk || !startOk || fields[0] == "Z")
        return std::nullopt;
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
    if (!record->started) {
        reapByCommandLine(record->pid);
        return;
    }
    // Nothing of an earlier boot lives on.
    if (record->boot != bootId())
        return;
    const QList<Member> members = groupMembers(record->pid);
    if (members.isEmpty()) {
        // The very child, but in a group not its own: it alone is ended.
        const auto child = member(record->pid);
        if (child && child->started == *record->started) {
            qCInfo(lcOpenCode, "killing orphaned opencode serve (pid %lld)", qlonglong(record->pid));
            ::kill(pid_t(record->pid), SIGTERM);
        }
        return;
    }
    if (!isOurGroup(*record, members)) {
        qCInfo(lcOpenCode, "process group %lld is no longer the one opencode serve left; left alone",
               qlonglong(record->pid));
        return;
    }
    qCInfo(lcOpenCode, "killing orphaned opencode serve (pid %lld)", qlonglong(record->pid));
    qCDebug(lcOpenCode, "its process group holds %lld processes", qlonglong(members.size()));
    // One signal reaches every member still alive, leader or not.
    ::kill(-pid_t(record->pid), SIGTERM);
    QDeadlineTimer deadline(grace);
    while (!deadline.hasExpired() && !groupMembers(record->pid).isEmpty())
        QThread::msleep(20);
    const QList<Member> left = groupMembers(record->pid);
    if (!left.isEmpty() && isOurGroup(*record, left))
        ::kill(-pid_t(record->pid), SIGKILL);
}

} // namespace kestrel
