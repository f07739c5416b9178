/*
 * Reads process state from files below m_root, opening them anew on each call and keeping nothing
 * between calls. The per-process readers build their path through processFile(); stat() passes the
 * line it reads to parseStat(), which touches no file itself. What does not open gives an empty
 * result or nullopt. Two calls with one pid may therefore meet different processes, since the
 * kernel reuses ids.
 */
#include "kit/core/procfs.h"

#include <QFile>

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

namespace {

// The entries of a NUL-separated list (environ, cmdline).
QList<QByteArray> nulSeparated(const QByteArray &text)
{
    QList<QByteArray> entries = text.split('\0');
    // The closing NUL leaves an empty last piece: "ls\0-l\0" splits into "ls", "-l" and "". Only
    // that one goes, so empty arguments before it keep their place.
    if (!entries.isEmpty() && entries.last().isEmpty())
        entries.removeLast();
    return entries;
}

} // namespace

ProcFs::ProcFs(QString root) : m_root(std::move(root)) {}

QString ProcFs::processFile(qint64 pid, QStringView file) const
{
    return m_root + u'/' + QString::number(pid) + u'/' + file;
}

QByteArray ProcFs::read(const QString &path, qsizetype limit) const
{
    QFile file(m_root + u'/' + path);
    return file.open(QIODevice::ReadOnly) ? file.read(limit) : QByteArray();
}

QList<qint64> ProcFs::processes(std::optional<uint> owner) const
{
    QList<qint64> out;
    DIR *proc = ::opendir(QFile::encodeName(m_root).constData());
    if (!proc)
        return out;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long long pid = std::strtoll(entry->d_name, &end, 10);
        // Names that are not numbers convert to 0 ("self") or stop early ("12ab"), and both are
        // skipped.
        if (pid <= 0 || *end != '\0')
            continue;
        struct stat folder;
        // A process that ended since it was listed fails fstatat() and counts as not the owner's.
        // Without `owner` there is no such call.
        if (owner && (::fstatat(::dirfd(proc), entry->d_name, &folder, 0) != 0 || folder.st_uid != *owner))
            continue;
        out.append(pid);
    }
    ::closedir(proc);
    return out;
}

std::optional<ProcFs::Stat> ProcFs::parseStat(QByteArrayView line)
{
    // The name may hold spaces and parentheses, so the fields are counted from its last ")".
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    const QList<QByteArray> fields = line.sliced(close + 1).toByteArray().simplified().split(' ');
    // The state is field 3 of the line and index 0 here, so the start time, field 22, is index 19
    // and takes at least 20 fields.
    if (fields.size() < 20 || fields[0].size() != 1)
        return std::nullopt;
    bool parentOk = false;
    bool groupOk = false;
    bool startOk = false;
    Stat out{line.sliced(open + 1, close - open - 1).toByteArray(), fields[0][0], fields[1].toLongLong(&parentOk),
             fields[2].toLongLong(&groupOk), fields[19].toULongLong(&startOk)};
    if (!parentOk || !groupOk || !startOk)
        return std::nullopt;
    return out;
}

std::optional<ProcFs::Stat> ProcFs::stat(qint64 pid) const
{
    QFile file(processFile(pid, u"stat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parseStat(file.read(4096));
}

QByteArray ProcFs::name(qint64 pid) const
{
    QFile comm(processFile(pid, u"comm"));
    // Trimming drops the newline, and also blanks at either end of the name, which parseStat()
    // keeps.
    return comm.open(QIODevice::ReadOnly) ? comm.readLine(256).trimmed() : QByteArray();
}

std::optional<QByteArray> ProcFs::environmentValue(qint64 pid, QByteArrayView variable) const
{
    QFile file(processFile(pid, u"environ"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray environ = file.read(environmentLimit);
    for (qsizetype start = 0; start < environ.size();) {
        qsizetype end = environ.indexOf('\0', start);
        if (end < 0)
            end = environ.size();
        const QByteArrayView entry = QByteArrayView(environ).sliced(start, end - start);
        // The "=" must follow at once, so "HOME" does not match "HOMEDIR=/x"; "HOME=" gives an
        // empty value, not nullopt.
        if (entry.size() > variable.size() && entry.startsWith(variable) && entry[variable.size()] == '=')
            return entry.sliced(variable.size() + 1).toByteArray();
        start = end + 1;
    }
    return std::nullopt;
}

QList<QByteArray> ProcFs::commandLine(qint64 pid) const
{
    QFile file(processFile(pid, u"cmdline"));
    return file.open(QIODevice::ReadOnly) ? nulSeparated(file.read(environmentLimit)) : QList<QByteArray>{};
}

QList<QByteArray> ProcFs::descriptorTargets(qint64 pid) const
{
    QList<QByteArray> out;
    const QByteArray folder = QFile::encodeName(processFile(pid, u"fd"));
    DIR *fds = ::opendir(folder.constData());
    if (!fds)
        return out;
    const int own = ::dirfd(fds);
    const bool self = pid == ::getpid();
    while (const dirent *entry = ::readdir(fds)) {
        // Listing our own folder shows the descriptor opendir() made. In another process the same
        // number is one of its own, hence the check on `self`.
        if (entry->d_name[0] == '.' || (self && std::atoi(entry->d_name) == own))
            continue;
        char target[4096];
        const ssize_t length = ::readlinkat(own, entry->d_name, target, sizeof target);
        // readlinkat() adds no NUL, so the length bounds the text; a descriptor closed meanwhile
        // gives -1 and is left out.
        if (length > 0)
            out.append(QByteArray(target, length));
    }
    ::closedir(fds);
    return out;
}

std::optional<qint64> ProcFs::descriptorCount(qint64 pid) const
{
    DIR *fds = ::opendir(QFile::encodeName(processFile(pid, u"fd")).constData());
    if (!fds)
        return std::nullopt;
    qint64 open = 0;
    while (const dirent *entry = ::readdir(fds))
        open += entry->d_name[0] != '.';
    ::closedir(fds);
    // The walk's own descriptor is among this process's.
    if (pid == ::getpid())
        --open;
    return open;
}

} // namespace kestrel
