#include "host/opencode/opencodepidfile.h"

#include "kit/core/filemodes.h"
#include "kit/core/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <unistd.h>

namespace kestrel {

const QStringList &OpenCodePidFile::serveArguments()
{
    static const QStringList arguments{QStringLiteral("serve"), QStringLiteral("--hostname"),
                                       QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0")};
    return arguments;
}

void OpenCodePidFile::write(qint64 pid) const
{
    std::ignore = files::writeFile(m_path, QByteArray::number(pid));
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

void OpenCodePidFile::reapOrphan() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString text = QString::fromUtf8(file.readAll()).trimmed();
    file.close();
    if (text.isEmpty())
        return;
    bool ok = false;
    const int pid = text.toInt(&ok, 10);
    if (!ok)
        return;
    remove();
    // Only a process that is plainly our server: never init, never ourselves, never a recycled pid.
    if (pid <= 1 || pid == ::getpid())
        return;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly) || !isOrphanCommandLine(cmdline.readAll()))
        return;
    qCInfo(lcOpenCode, "killing orphaned opencode serve (pid %d)", pid);
    // A server Kestrel started leads a group of its own: what it started goes with it.
    ::kill(::getpgid(pid) == pid ? -pid : pid, SIGTERM);
}

} // namespace kestrel
