#include "kit/net/portholder.h"

#include "kit/core/procfs.h"

#include <QFile>
#include <QSet>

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
    const ProcFs processes(proc);
    for (const qint64 pid : processes.processes()) {
        for (const QByteArray &target : processes.descriptorTargets(pid)) {
            // "socket:[12345]"
            if (!target.startsWith("socket:[") || !inodes.contains(target.mid(8).chopped(1)))
                continue;
            QString name = QString::fromLocal8Bit(processes.name(pid));
            if (name.isEmpty())
                name = QStringLiteral("a program");
            return PortHolder{pid, name};
        }
    }
    return std::nullopt;
}

} // namespace kestrel
