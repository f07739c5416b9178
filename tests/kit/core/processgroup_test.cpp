#include "kit/core/processgroup.h"

#include "kit/core/procfs.h"

#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

// The processes of a group that still run.
QList<qint64> runningIn(qint64 group)
{
    QList<qint64> out;
    const ProcFs proc;
    for (const qint64 pid : proc.processes()) {
        const auto stat = proc.stat(pid);
        if (stat && stat->group == group && stat->running())
            out.append(pid);
    }
    return out;
}

// A signal to a child's group reaches what the child started too, not only the child.
TEST(ProcessGroup, ASignalReachesWhatTheLeaderStarted)
{
    QProcess leader;
    leader.setChildProcessModifier([] { ::setpgid(0, 0); });
    leader.start(u"sh"_s, {u"-c"_s, u"sleep 30 & wait"_s});
    ASSERT_TRUE(leader.waitForStarted());
    const qint64 group = leader.processId();
    for (int i = 0; i < 500 && runningIn(group).size() < 2; ++i)
        QThread::msleep(10);
    const QList<qint64> members = runningIn(group);
    ASSERT_EQ(members.size(), 2) << "the shell and its sleep";
    EXPECT_TRUE(ProcessGroup::lives(group));

    EXPECT_TRUE(ProcessGroup::signal(group, SIGTERM));
    EXPECT_TRUE(leader.waitForFinished(5000));
    for (int i = 0; i < 500 && !runningIn(group).isEmpty(); ++i)
        QThread::msleep(10);
    EXPECT_TRUE(runningIn(group).isEmpty()) << "the sleep outlived its group's signal";
    for (const qint64 pid : members)
        ::kill(pid_t(pid), SIGKILL);
}

// An id of init or below is no group of a child's: kill() would take it as this process's own
// group or as every process there is. The probe (signal 0) shows what a real signal would reach.
TEST(ProcessGroup, RefusesWhatIsNoChildsGroup)
{
    for (const qint64 leader : {qint64(-1), qint64(0), qint64(1)}) {
        SCOPED_TRACE(leader);
        EXPECT_FALSE(ProcessGroup::signal(leader, 0));
        EXPECT_FALSE(ProcessGroup::lives(leader));
    }
}

} // namespace
} // namespace kestrel
