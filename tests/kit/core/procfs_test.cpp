#include "kit/core/procfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

bool waitFor(const std::function<bool()> &condition)
{
    for (int i = 0; i < 500 && !condition(); ++i)
        QThread::msleep(10);
    return condition();
}

// The name comes between the first "(" and the last ")", whatever it holds; the fields after it
// are counted from there.
TEST(ProcFs, ReadsAStatLine)
{
    // session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime priority
    // nice threads itrealvalue starttime vsize rss
    const QByteArray tail = " 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 987654 1000 200";
    struct Case {
        const char *what;
        QByteArray line;
        std::optional<ProcFs::Stat> expected;
    };
    const Case cases[] = {
        {"plain", "123 (sleep) S 45 67" + tail, ProcFs::Stat{"sleep", 'S', 45, 67, 987654}},
        {"a name with blanks and parentheses", "9 (a) b (c)) Z 1 9" + tail, ProcFs::Stat{"a) b (c)", 'Z', 1, 9, 987654}},
        {"an empty name", "9 () R 1 9" + tail, ProcFs::Stat{"", 'R', 1, 9, 987654}},
        {"cut short before the start time", "123 (sleep) S 45 67 0 0 0 0", std::nullopt},
        {"no name", "123 sleep S 45 67" + tail, std::nullopt},
        {"a parent that is no number", "123 (sleep) S x 67" + tail, std::nullopt},
        {"a state of two letters", "123 (sleep) SS 45 67" + tail, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ProcFs::parseStat(c.line), c.expected);
    }
    EXPECT_TRUE((ProcFs::Stat{"", 'S'}).running());
    EXPECT_FALSE((ProcFs::Stat{"", 'Z'}).running());
    EXPECT_FALSE((ProcFs::Stat{"", 'X'}).running());
}

// A child as the real /proc tells it: its parent, its group, its environment as it was started
// (a variable whose name only begins the same is another), its arguments, and a zombie once it
// has died and before it is collected.
TEST(ProcFs, TellsOfAChild)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KESTREL_PROCFS_PROBE_LONGER"_s, u"other"_s);
    environment.insert(u"KESTREL_PROCFS_PROBE"_s, u"a=b c"_s);
    environment.insert(u"KESTREL_PROCFS_EMPTY"_s, QString());
    child.setProcessEnvironment(environment);
    child.setChildProcessModifier([] { ::setpgid(0, 0); });
    // The shell waits for a line that never comes, so it is there until it is killed.
    child.start(u"sh"_s, {u"-c"_s, u"read line"_s, u"sh"_s, u"two words"_s});
    ASSERT_TRUE(child.waitForStarted());
    const qint64 pid = child.processId();
    const ProcFs proc;
    // Until exec the child is a copy of this process.
    ASSERT_TRUE(waitFor([&] { return proc.commandLine(pid).value(0).endsWith("sh"); }));

    EXPECT_EQ(proc.commandLine(pid).mid(1), (QList<QByteArray>{"-c", "read line", "sh", "two words"}));
    const auto stat = proc.stat(pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, "sh");
    EXPECT_EQ(proc.name(pid), "sh");
    EXPECT_EQ(stat->parent, ::getpid());
    EXPECT_EQ(stat->group, pid);
    EXPECT_TRUE(stat->running());
    EXPECT_GE(stat->started, proc.stat(::getpid())->started);
    EXPECT_EQ(proc.environmentValue(pid, "KESTREL_PROCFS_PROBE"), QByteArray("a=b c"));
    EXPECT_EQ(proc.environmentValue(pid, "KESTREL_PROCFS_EMPTY"), QByteArray(""));
    EXPECT_EQ(proc.environmentValue(pid, "KESTREL_PROCFS"), std::nullopt);
    EXPECT_EQ(proc.environmentValue(pid, "KESTREL_PROCFS_PROBE_LONGER"), QByteArray("other"));
    EXPECT_TRUE(proc.processes().contains(pid));
    EXPECT_TRUE(proc.processes(::geteuid()).contains(pid));
    EXPECT_FALSE(proc.processes(::geteuid() + 1).contains(pid));

    ::kill(pid_t(pid), SIGKILL);
    EXPECT_TRUE(waitFor([&] { return proc.stat(pid) && !proc.stat(pid)->running(); }))
        << "a dead child not yet collected is a zombie";
    EXPECT_TRUE(proc.commandLine(pid).isEmpty());
    ASSERT_TRUE(child.waitForFinished());
    EXPECT_FALSE(proc.stat(pid));
    EXPECT_FALSE(proc.environmentValue(pid, "KESTREL_PROCFS_PROBE"));
}

// This process's own descriptors: a file opened is among them and counted once, and the walk
// that counts or lists them leaves its own descriptor out.
TEST(ProcFs, ListsAndCountsDescriptors)
{
    const ProcFs proc;
    const qint64 self = ::getpid();
    const auto before = proc.descriptorCount(self);
    ASSERT_TRUE(before);
    EXPECT_EQ(qint64(proc.descriptorTargets(self).size()), *before);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(u"opened"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(proc.descriptorCount(self), *before + 1);
    const QList<QByteArray> targets = proc.descriptorTargets(self);
    EXPECT_EQ(qint64(targets.size()), *before + 1);
    EXPECT_TRUE(targets.contains(QFile::encodeName(QFileInfo(file.fileName()).canonicalFilePath())));
    EXPECT_FALSE(targets.contains(QFile::encodeName(u"/proc/%1/fd"_s.arg(self))));

    EXPECT_FALSE(proc.descriptorCount(0));
    EXPECT_TRUE(proc.descriptorTargets(0).isEmpty());
}

// Only the numbered folders of the root are processes; a root laid out by hand is read as the
// real one.
TEST(ProcFs, ReadsARootOfItsOwn)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto write = [&](const QString &path, const QByteArray &text) {
        QDir(root.path()).mkpath(QFileInfo(root.filePath(path)).path());
        QFile file(root.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write(u"42/stat"_s, "42 (server) S 1 42 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 555 0 0");
    write(u"42/comm"_s, "server\n");
    write(u"7/environ"_s, QByteArray("A=1\0B=2\0", 8));
    write(u"self/stat"_s, "1 (self) S 1 1 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0");
    write(u"12x/stat"_s, "");
    write(u"sys/kernel/random/boot_id"_s, "abc\n");
    QDir(root.path()).mkpath(u"net"_s);

    const ProcFs proc(root.path());
    const QList<qint64> listed = proc.processes();
    EXPECT_EQ(QSet<qint64>(listed.begin(), listed.end()), (QSet<qint64>{7, 42}));
    EXPECT_EQ(proc.stat(42), (ProcFs::Stat{"server", 'S', 1, 42, 555}));
    EXPECT_EQ(proc.name(42), "server");
    EXPECT_FALSE(proc.stat(7));
    EXPECT_EQ(proc.environmentValue(7, "B"), QByteArray("2"));
    EXPECT_EQ(proc.read(u"sys/kernel/random/boot_id"_s), "abc\n");
    EXPECT_EQ(proc.read(u"sys/kernel/random/boot_id"_s, 2), "ab");
    EXPECT_TRUE(proc.read(u"missing"_s).isEmpty());
}

} // namespace
} // namespace kestrel
