#include "support/childprocesses.h"

#include "kit/core/procfs.h"
#include "support/fakeopencodeserver.h"

#include <unistd.h>

namespace kestrel::test {

QList<qint64> runningChildren()
{
    QList<qint64> out;
    const qint64 self = ::getpid();
    const ProcFs proc;
    for (const qint64 pid : proc.processes()) {
        const auto stat = proc.stat(pid);
        // The web engine's own helpers (code highlighting, previews) live as long as the
        // application does and are ended with it.
        if (stat && stat->parent == self && stat->running() && !stat->name.startsWith("QtWebEngineProc"))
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
