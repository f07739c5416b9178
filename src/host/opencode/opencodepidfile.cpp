/*
 * Records the launched server in a small text file and later finds and signals the processes that
 * carry its mark. write() goes through format(), and reapOrphan() reads the file back through
 * parse(). Finding processes means scanning /proc through userProcesses() and comparing marks;
 * each signal then goes through signalMarkedProcess(), which checks the mark once more. No process
 * list is kept between scans, so each scan also sees processes started since the last.
 */
#include "host/opencode/opencodepidfile.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"
#include "kit/core/procfs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <array>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrel {

namespace {

// The value of the mark in a process's environment as it was started; empty when it has none
// or it is not ours to read.
QByteArray markOf(qint64 pid)
{
    const QByteArray variable(OpenCodePidFile::markVariable.data(), OpenCodePidFile::markVariable.size());
    return ProcFs().environmentValue(pid, variable).value_or(QByteArray());
}

// Sends `signal` to the process only if it still carries `mark`: the process is held by a
// pidfd before its environment is read, so an id reused in between is never signalled.
bool signalMarkedProcess(qint64 pid, const QByteArray &mark, int signal)
{
    // Fails when the process has already gone, which counts as not reached.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (pidfd < 0)
        return false;
    bool sent = false;
    // The caller's scan is older than the pidfd: if the id has since passed to another process,
    // the pidfd holds that one, and its environment lacks the mark.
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
    // Four 32-bit numbers make 16 bytes, or 32 hex digits; without spaces, the mark stays one word
    // in the file.
    return QByteArray(reinterpret_cast<const char *>(bits.data()), sizeof bits).toHex();
}

const QStringList &OpenCodePidFile::serveArguments()
{
    // Port 0 lets the system pick a free port, so the real one has to be read from the server's
    // output.
    static const QStringList arguments{QStringLiteral("serve"), QStringLiteral("--hostname"),
                                       QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0")};
    return arguments;
}

void OpenCodePidFile::write(qint64 pid, const QByteArray &mark) const
{
    // If the process has already gone, the start time stays absent and format() writes the id
    // alone. Such a file has no mark, so reapOrphan() will not act on it.
    Record record{pid, std::nullopt, bootId(), mark};
    if (const auto own = member(pid))
        record.started = own->started;
    std::ignore = files::writeFile(m_path, format(record));
}

void OpenCodePidFile::remove() const { QFile::remove(m_path); }

std::optional<OpenCodePidFile::Record> OpenCodePidFile::parse(const QByteArray &text)
{
    const QList<QByteArray> words = text.simplified().split(' ');
    // One word is an id alone, three add start time and boot id, four add the mark; two or more
    // than four are refused. Empty text still gives one empty word, which fails as a number below.
    if (words.isEmpty() || words.size() > 4)
        return std::nullopt;
    Record record;
    bool ok = false;
    // toInt() also refuses an id too large for an int.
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
    // parse() tells the words apart by position, so the start time and boot id are written
    // together or not at all, and the mark only after them.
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
    // An unmarked or unreadable process has an empty mark as well, so an empty recorded mark would
    // match them all.
    if (record.mark.isEmpty())
        return out;
    for (const Member &one : members) {
        if (one.mark == record.mark)
            out.append(one.pid);
    }
    return out;
}

std::optional<OpenCodePidFile::Member> OpenCodePidFile::member(qint64 pid)
{
    const auto stat = ProcFs().stat(pid);
    // A zombie has let go of everything; signals reach it no more.
    if (!stat || !stat->running())
        return std::nullopt;
    // The environment is read after the status; a process that ends in between gets an empty mark
    // and matches nothing.
    return Member{pid, stat->group, stat->started, markOf(pid)};
}

QList<OpenCodePidFile::Member> OpenCodePidFile::userProcesses()
{
    QList<Member> members;
    const qint64 own = ::getpid();
    // Another user's process is never ours, whatever its environment says.
    for (const qint64 pid : ProcFs().processes(::geteuid())) {
        // Kestrel itself is left out, so a signal to a mark can never reach the sender.
        if (pid <= 1 || pid == own)
            continue;
        if (const auto one = member(pid))
            members.append(*one);
    }
    return members;
}

int OpenCodePidFile::signalMarked(const QByteArray &mark, int signal)
{
    // An empty mark would match every process without one, and signal them all.
    if (mark.isEmpty())
        return 0;
    int reached = 0;
    for (const Member &one : userProcesses()) {
        // The scan's mark narrows the candidates; only a signal actually sent is counted.
        if (one.mark == mark && signalMarkedProcess(one.pid, mark, signal))
            ++reached;
    }
    return reached;
}

bool OpenCodePidFile::anyMarked(const QByteArray &mark)
{
    if (mark.isEmpty())
        return false;
    const QList<Member> all = userProcesses();
    return std::any_of(all.cbegin(), all.cend(), [&](const Member &one) { return one.mark == mark; });
}

QByteArray OpenCodePidFile::bootId()
{
    // Without its line end, the id fits the file as one word and compares equal to what parse()
    // returns.
    return ProcFs().read(QStringLiteral("sys/kernel/random/boot_id")).trimmed();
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
    // The file goes before anything is signalled, so each later return leaves it forgotten too.
    // One that can't be parsed has returned above and stays.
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
    // Scans afresh on every call: a child forked while the others are ending inherits the mark and
    // is found by the next scan.
    const auto living = [&] { return ours(*record, userProcesses()); };
    const QList<qint64> marked = living();
    if (marked.isEmpty()) {
        qCInfo(lcOpenCode, "nothing carries the mark of the opencode serve launched as process %lld; left alone",
               qlonglong(record->pid));
        return;
    }
    qCInfo(lcOpenCode, "killing orphaned opencode serve (pid %lld)", qlonglong(record->pid));
    qCDebug(lcOpenCode, "%lld of its processes are left", qlonglong(marked.size()));
    for (const qint64 pid : marked)
        signalMarkedProcess(pid, record->mark, SIGTERM);
    // This blocks the calling thread, looking every 20 ms, and ends early once no marked process
    // is left.
    QDeadlineTimer deadline(grace);
    while (!deadline.hasExpired() && !living().isEmpty())
        QThread::msleep(20);
    // Scanned again rather than taken from `marked`, so SIGKILL goes to what is left now,
    // including processes started during the grace.
    for (const qint64 pid : living())
        signalMarkedProcess(pid, record->mark, SIGKILL);
}

} // namespace kestrel
