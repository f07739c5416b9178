#include "kit/net/portholder.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <unistd.h>

namespace kestrel {

namespace {

constexpr char listenState[] = "0A";
// A machine's socket tables run to some thousands of lines; beyond this the search stops.
constexpr int maxTableLines = 200000;

// The inodes of the sockets listening on `port`, from /proc/net/tcp and tcp6.
QSet<QByteArray> listeningInodes(quint16 port, const QString &proc)
{
    QSet<QByteArray> inodes;
    const QByteArray wanted = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        QFile file(proc + QLatin1StringView(table));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        file.readLine(); // the heading
        for (int lines = 0; !file.atEnd() && lines < maxTableLines; ++lines) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (fields.size() < 10 || fields[3] != listenState)
                continue;
            if (fields[1].mid(fields[1].lastIndexOf(':') + 1) == wanted)
                inodes.insert(fields[9]);
        }
    }
    inodes.remove("0");
    return inodes;
}

} // namespace

QString PortHolder::describe() const
{
    return name + QStringLiteral(" (process ") + QString::number(pid) + u')';
}

std::optional<PortHolder> PortHolder::find(quint16 port, const QString &proc)
{
    const QSet<QByteArray> inodes = listeningInodes(port, proc);
    if (inodes.isEmpty())
        return std::nullopt;
    const QStringList pids = QDir(proc).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        if (!number)
            continue;
        // Another user's descriptors are not listed: the folder does not open.
        const QDir fds(proc + u'/' + pid + QStringLiteral("/fd"));
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char link[64] = {};
            const ssize_t length = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), link, sizeof link - 1);
            const QByteArray target(link, length > 0 ? length : 0);
            // "socket:[12345]"
            if (!target.startsWith("socket:[") || !inodes.contains(target.mid(8).chopped(1)))
                continue;
            QFile comm(proc + u'/' + pid + QStringLiteral("/comm"));
            QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readLine(256).trimmed()) : QString();
            if (name.isEmpty())
                name = QStringLiteral("a program");
            return PortHolder{id, name};
        }
    }
    return std::nullopt;
}

} // namespace kestrel
