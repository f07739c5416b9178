// The namespaces lab's sweep of what crashed runs left: only namespaces a lab's marker proves
// it made go, never one that merely looks like them. Runs as root only.
#include "kit/core/procfs.h"
#include "support/netlab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

bool namespaceExists(const QString &name) { return QFile::exists(u"/run/netns/"_s + name); }

quint64 inodeOf(const QString &name)
{
    struct stat info{};
    return ::stat(qPrintable(u"/run/netns/"_s + name), &info) == 0 ? quint64(info.st_ino) : 0;
}

int ipNetns(const QString &verb, const QString &name)
{
    return QProcess::execute(u"ip"_s, {u"netns"_s, verb, name});
}

TEST(NetLabTest, TheSweepRemovesOnlyNamespacesALabOfAGoneProcessProvedItMade)
{
    if (const auto why = NetLab::unavailable())
        GTEST_SKIP() << "cannot build network namespaces: " << qPrintable(*why);
    // A pid above the kernel's largest never runs; names shaped like a lab's of that pid, this
    // run's own pid at their end so that two runs at once do not meet.
    const QString gone = u"4194360"_s;
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QString made = u"kst"_s + gone + u"-natA"_s + self;    // named in a marker, untouched since
    const QString foreign = u"kst"_s + gone + u"-pub"_s + self;  // another program's, named by none
    const QString remade = u"kst"_s + gone + u"-hostB"_s + self; // named, but made again since by another
    const QString running = u"kst"_s + gone + u"-natB"_s + self; // named by a lab that still runs
    for (const QString &name : {made, foreign, remade, running}) {
        ipNetns(u"delete"_s, name);
        ASSERT_EQ(ipNetns(u"add"_s, name), 0) << qPrintable(name);
    }
    QTemporaryDir run;
    const auto write = [&](const QString &file, const QByteArray &text) {
        QFile marker(run.filePath(file));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.write(text);
    };
    const QByteArray remadeInode = QByteArray::number(inodeOf(remade));
    ipNetns(u"delete"_s, remade);
    ASSERT_EQ(ipNetns(u"add"_s, remade), 0);
    // The pid is gone, so any start time is another process's.
    write(u"kst"_s + gone + self + u".made"_s,
          gone.toLatin1() + " 12345\n" + made.toLatin1() + ' ' + QByteArray::number(inodeOf(made)) + '\n' +
              remade.toLatin1() + ' ' + remadeInode + '\n');
    // This very process owns the other marker: its lab runs.
    const auto own = ProcFs().stat(QCoreApplication::applicationPid());
    ASSERT_TRUE(own);
    const QByteArray start = QByteArray::number(own->started);
    write(u"kst%1.made"_s.arg(QCoreApplication::applicationPid()),
          QByteArray::number(QCoreApplication::applicationPid()) + ' ' + start + '\n' + running.toLatin1() + ' ' +
              QByteArray::number(inodeOf(running)) + '\n');
    // A file that does not name its owner proves nothing.
    write(u"broken.made"_s, foreign.toLatin1() + ' ' + QByteArray::number(inodeOf(foreign)) + '\n');

    NetLab::removeStale(run.path());

    EXPECT_FALSE(namespaceExists(made));
    EXPECT_TRUE(namespaceExists(foreign));
    EXPECT_TRUE(namespaceExists(remade));
    EXPECT_TRUE(namespaceExists(running));
    EXPECT_EQ(QDir(run.path()).entryList({u"*.made"_s}, QDir::Files).size(), 2); // the gone lab's marker went
    for (const QString &name : {made, foreign, remade, running})
        ipNetns(u"delete"_s, name);
}

} // namespace
} // namespace kestrel::test
