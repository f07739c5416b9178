#include "support/childprocesses.h"

#include "support/fakeopencodeserver.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace kestrel::test {

QList<qint64> runningChildren()
{
    QList<qint64> out;
    const qint64 self = ::getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last ")".
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toLongLong() != self)
            continue;
        // The web engine's own helpers (code highlighting, previews) live as long as the
        // application does and are ended with it.
        const QByteArray name = line.mid(line.indexOf('(') + 1, line.lastIndexOf(')') - line.indexOf('(') - 1);
        if (name.startsWith("QtWebEngineProc"))
            continue;
        if (fields[0] != "Z" && fields[0] != "X")
            out.append(pid);
    }
    return out;
}

QList<qint64> waitForNoChildren(std::chrono::milliseconds timeout)
{
    FakeOpenCodeServer::waitUntil([] { return runningChildren().isEmpty(); }, timeout);
    return runningChildren();
}

void NoChildrenLeft::TearDown()
{
    const QList<qint64> left = waitForNoChildren();
    QStringList pids;
    for (qint64 pid : left)
        pids.append(QString::number(pid));
    EXPECT_TRUE(left.isEmpty()) << "child processes left running: " << pids.join(u' ').toStdString();
}

} // namespace kestrel::test
