// The pid file's reaping of what an earlier run left behind: the group of the OpenCode child,
// leader or not, and never a group that only took over its id.
#include "host/opencode/opencodepidfile.h"
#include "support/fakeopencodeserver.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using Member = OpenCodePidFile::Member;
using Record = OpenCodePidFile::Record;

bool alive(qint64 pid) { return OpenCodePidFile::member(pid).has_value(); }

TEST(OrphanGroup, TheFileReadsBackAndKeepsAnEarlierVersionsForm)
{
    const struct {
        QByteArray text;
        std::optional<Record> record;
    } cases[] = {
        {"4242", Record{4242, std::nullopt, {}}},
        {" 4242\n", Record{4242, std::nullopt, {}}},
        {"4242 81234 0f1e2d3c-aaaa", Record{4242, 81234, "0f1e2d3c-aaaa"}},
        {"-5", Record{-5, std::nullopt, {}}},
        {"12ab", std::nullopt},
        {"4242 81234", std::nullopt},
        {"4242 soon 0f1e", std::nullopt},
        {"4242 81234 0f1e extra", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(OpenCodePidFile::parse(c.text), c.record);
        if (c.record) {
            EXPECT_EQ(OpenCodePidFile::parse(OpenCodePidFile::format(*c.record)), c.record);
        }
    }
}

TEST(OrphanGroup, OnlyTheGroupTheChildMadeIsOurs)
{
    const Record ours{500, 1000, "boot"};
    const struct {
        const char *name;
        Record record;
        QList<Member> members;
        bool ours;
    } cases[] = {
        {"the child and what it started", ours, {{500, 500, 1000}, {510, 500, 1200}}, true},
        {"what it started, the child gone", ours, {{510, 500, 1200}, {530, 500, 1000}}, true},
        {"the id taken by a later process", ours, {{500, 500, 1300}, {510, 500, 1400}}, false},
        {"the leader gone, a member older than the child", ours, {{510, 500, 999}}, false},
        {"a member of another group", ours, {{510, 500, 1200}, {520, 77, 1200}}, false},
        {"nothing left", ours, {}, false},
        {"a file with no start time", Record{500, std::nullopt, {}}, {{510, 500, 1200}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenCodePidFile::isOurGroup(c.record, c.members), c.ours);
    }
}

// Real process groups, made as the supervisor makes OpenCode's: a leader of its own group that
// starts a child, then perhaps ends while the child lives on.
TEST(OrphanGroup, ReapsTheGroupItRecordedAndLeavesAnotherAlone)
{
    const struct {
        const char *name;
        bool leaderStays;
        qint64 startShift; // added to the leader's start time as recorded
        bool sameBoot;
        bool reaped;
    } cases[] = {
        {"the leader gone, what it started left", false, 0, true, true},
        {"the leader and what it started", true, 0, true, true},
        {"the id taken over by a later group, its leader alive", true, -1, true, false},
        {"the id taken over by a group older than the child", false, 100000, true, false},
        {"a group of an earlier boot", false, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QProcess leader;
        leader.setChildProcessModifier([] { ::setsid(); });
        leader.start(u"/bin/sh"_s, {u"-c"_s, u"sleep 600 & echo $!; read line"_s});
        ASSERT_TRUE(leader.waitForStarted());
        ASSERT_TRUE(leader.waitForReadyRead(5000));
        const qint64 group = leader.processId();
        const qint64 started = leader.readLine().trimmed().toLongLong();
        ASSERT_GT(started, 0);
        const auto leaderStat = OpenCodePidFile::member(group);
        ASSERT_TRUE(leaderStat);
        ASSERT_EQ(leaderStat->group, group);
        if (!c.leaderStays) {
            leader.closeWriteChannel();
            ASSERT_TRUE(leader.waitForFinished(5000));
        }
        ASSERT_TRUE(alive(started));
        ASSERT_EQ(OpenCodePidFile::member(started)->group, group);

        const Record record{group, leaderStat->started + quint64(c.startShift),
                            c.sameBoot ? OpenCodePidFile::bootId() : QByteArray("another-boot")};
        const OpenCodePidFile file(dir.filePath(u"opencode.pid"_s));
        QFile written(file.path());
        ASSERT_TRUE(written.open(QIODevice::WriteOnly));
        written.write(OpenCodePidFile::format(record));
        written.close();

        file.reapOrphan(2s);
        EXPECT_FALSE(QFile::exists(file.path()));
        if (c.reaped) {
            EXPECT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return !alive(started); }, 5s));
            if (c.leaderStays) {
                EXPECT_TRUE(leader.waitForFinished(5000));
            }
        } else {
            QThread::msleep(200);
            EXPECT_TRUE(alive(started));
            if (c.leaderStays) {
                EXPECT_EQ(leader.state(), QProcess::Running);
            }
        }
        ::kill(-pid_t(group), SIGKILL);
        leader.waitForFinished(5000);
        test::FakeOpenCodeServer::waitUntil([&] { return !alive(started); }, 5s);
    }
}

} // namespace
} // namespace kestrel
