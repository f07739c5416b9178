// The pid file's reaping of what an earlier run left behind: what the OpenCode child started,
// leader or not, found by the mark it inherited, and never a process that only took over an id.
#include "host/opencode/opencodepidfile.h"
#include "kit/core/procfs.h"
#include "support/fakeopencodeserver.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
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

// A pid counts as alive while member() still finds a process for it, the same lookup that gives
// the tests its group, start and mark.
bool alive(qint64 pid) { return OpenCodePidFile::member(pid).has_value(); }

// The round trip compares records and not text, so " 4242\n" passes although format() need not
// give the spaces back. Refused texts have no record to format and are only parsed.
TEST(OrphanGroup, TheFileReadsBackAndKeepsAnEarlierVersionsForm)
{
    // The accepted forms have one, three or four fields: the pid alone, then start and boot id
    // together, then the mark. Two or five fields are refused, and so is a pid or start that is
    // not a number. "-5" does parse, so a record that was read is not yet proof of a usable pid.
    const struct {
        QByteArray text;
        std::optional<Record> record;
    } cases[] = {
        {"4242", Record{4242, std::nullopt, {}, {}}},
        {" 4242\n", Record{4242, std::nullopt, {}, {}}},
        {"4242 81234 0f1e2d3c-aaaa", Record{4242, 81234, "0f1e2d3c-aaaa", {}}},
        {"4242 81234 0f1e2d3c-aaaa 9c0ffee", Record{4242, 81234, "0f1e2d3c-aaaa", "9c0ffee"}},
        {"-5", Record{-5, std::nullopt, {}, {}}},
        {"12ab", std::nullopt},
        {"4242 81234", std::nullopt},
        {"4242 soon 0f1e", std::nullopt},
        {"4242 81234 0f1e 9c0ffee extra", std::nullopt},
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

TEST(OrphanGroup, OnlyWhatCarriesTheMarkIsOurs)
{
    // The child had pid 500 and start 1000. A member lists pid, group, start and mark, so {510,
    // 500, 1200, "m1"} is process 510 in group 500, started later with our mark.
    const Record ours{500, 1000, "boot", "m1"};
    const struct {
        const char *name;
        Record record;
        QList<Member> members;
        QList<qint64> signalled;
    } cases[] = {
        {"the child and what it started", ours, {{500, 500, 1000, "m1"}, {510, 500, 1200, "m1"}}, {500, 510}},
        {"what it started, the child gone", ours, {{510, 500, 1200, "m1"}}, {510}},
        {"the child in a group not its own", ours, {{500, 77, 1000, "m1"}}, {500}},
        {"the id reused by a group holding one of ours and one not", ours,
         {{500, 500, 1300, {}}, {510, 500, 1400, "m1"}, {520, 500, 1400, {}}}, {510}},
        {"the id reused by a group with no mark", ours, {{500, 500, 1300, {}}, {510, 500, 1400, {}}}, {}},
        {"another Kestrel's OpenCode", ours, {{500, 500, 1000, "m2"}}, {}},
        {"what it started in a session of its own", ours, {{520, 77, 1200, "m1"}}, {520}},
        {"nothing left", ours, {}, {}},
        {"a file with no mark", Record{500, 1000, "boot", {}}, {{500, 500, 1000, {}}, {510, 500, 1200, {}}}, {}},
        {"a file with the process alone", Record{500, std::nullopt, {}, {}}, {{500, 500, 1000, {}}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The choice rests on the mark, not on the group: with id 500 reused, 500 and 520 carry
        // none and only 510 is left, while 520 in group 77 is taken because it carries "m1". An
        // empty recorded mark must match nothing, even members whose own mark is empty too.
        EXPECT_EQ(OpenCodePidFile::ours(c.record, c.members), c.signalled);
    }
}

// Real process groups, made as the supervisor makes OpenCode's: a leader of its own group that
// starts a child and one that leaves for a session of its own (a server that daemonizes), then
// perhaps ends while they live on. Beside them in the group a process started without the
// mark, as when the group's id was reused by a stranger's daemon.
TEST(OrphanGroup, ReapsWhatCarriesTheMarkAndLeavesEveryOtherProcessAlone)
{
    // All rows share this mark. A row then varies whether the leader inherits it, what the file
    // records and which boot it names; reaping is expected only where all three agree.
    const QByteArray mark = OpenCodePidFile::newMark();
    const struct {
        const char *name;
        bool leaderStays;
        bool started; // the leader started with the mark
        QByteArray recorded;
        bool sameBoot;
        bool reaped;
    } cases[] = {
        {"the leader gone, what it started left", false, true, mark, true, true},
        {"the leader and what it started", true, true, mark, true, true},
        {"a reused group that holds nothing of ours", false, false, mark, true, false},
        {"a reused group, its leader alive", true, false, mark, true, false},
        {"another Kestrel's OpenCode", true, true, OpenCodePidFile::newMark(), true, false},
        {"a file without a mark", true, true, QByteArray(), true, false},
        {"a group of an earlier boot", false, true, mark, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QProcess leader;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (c.started)
            environment.insert(OpenCodePidFile::markVariable, QString::fromLatin1(mark));
        leader.setProcessEnvironment(environment);
        // Runs in the child before the shell starts and makes it leader of a new session and
        // group, so that its pid is also the group id.
        leader.setChildProcessModifier([] { ::setsid(); });
        // The shell prints three pids in a fixed order: a child that inherits the mark, one whose
        // mark env removes, and one that moves to its own session. It then blocks in read until
        // its input closes, which lets the test decide when the leader ends.
        leader.start(u"/bin/sh"_s,
                     {u"-c"_s, u"sleep 600 & echo $!; env -u %1 sleep 600 & echo $!; setsid sleep 600 & echo $!; "
                               u"read line"_s.arg(OpenCodePidFile::markVariable)});
        ASSERT_TRUE(leader.waitForStarted());
        QByteArray pids;
        // The pids may arrive in several pieces, so reading goes on until three line ends are in
        // or nothing comes for five seconds; the size check below catches a shortfall.
        while (pids.count('\n') < 3 && leader.waitForReadyRead(5000))
            pids += leader.readAll();
        const QList<QByteArray> lines = pids.trimmed().split('\n');
        ASSERT_EQ(lines.size(), 3);
        const qint64 group = leader.processId();
        const qint64 child = lines[0].trimmed().toLongLong();
        const qint64 stranger = lines[1].trimmed().toLongLong();
        const qint64 detached = lines[2].trimmed().toLongLong();
        // The detached process is outside the group, so the group kill at the end of the row
        // cannot reach it. The guard also runs when an ASSERT leaves the test early.
        const auto endDetached = qScopeGuard([&] { ::kill(pid_t(detached), SIGKILL); });
        // The shell prints the pid as soon as it has forked, possibly before setsid has taken
        // effect. Without this wait the row could run with the process still in the leader's
        // group.
        ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil(
            [&] {
                const auto one = OpenCodePidFile::member(detached);
                return one && one->group != group;
            },
            5s))
            << "the detached process never left the group";
        // Read while the leader still lives, because the record needs its start time and some rows
        // end it next.
        const auto leaderStat = OpenCodePidFile::member(group);
        ASSERT_TRUE(leaderStat);
        ASSERT_EQ(leaderStat->group, group);
        if (!c.leaderStays) {
            // End of input ends the shell's read and with it the shell, while the three sleeps
            // live on.
            leader.closeWriteChannel();
            ASSERT_TRUE(leader.waitForFinished(5000));
        }
        ASSERT_TRUE(alive(child));
        ASSERT_TRUE(alive(stranger));
        ASSERT_EQ(OpenCodePidFile::member(stranger)->group, group);
        // Until env has run sleep, the stranger is still a copy of the shell, mark and all.
        ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil(
            [&] {
                return ProcFs().commandLine(stranger).value(0) == "sleep";
            },
            5s));
        ASSERT_TRUE(OpenCodePidFile::member(stranger).value().mark.isEmpty());

        // In the earlier boot row the pid, start and mark all fit, so the boot id alone has to
        // hold the reaping back.
        const Record record{group, leaderStat->started,
                            c.sameBoot ? OpenCodePidFile::bootId() : QByteArray("another-boot"), c.recorded};
        const OpenCodePidFile file(dir.filePath(u"opencode.pid"_s));
        QFile written(file.path());
        ASSERT_TRUE(written.open(QIODevice::WriteOnly));
        written.write(OpenCodePidFile::format(record));
        // Closing writes out the buffered record before reapOrphan reads the file.
        written.close();

        file.reapOrphan(2s);
        // The file goes in every row, also where nothing was reaped.
        EXPECT_FALSE(QFile::exists(file.path()));
        if (c.reaped) {
            EXPECT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return !alive(child); }, 5s));
            EXPECT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return !alive(detached); }, 5s))
                << "what left the group for a session of its own was not reaped";
            if (c.leaderStays) {
                EXPECT_TRUE(leader.waitForFinished(5000));
            }
        } else {
            // There is no event to wait for when nothing should happen, so a wrongly sent signal
            // gets a moment to show.
            QThread::msleep(200);
            EXPECT_TRUE(alive(child));
            EXPECT_TRUE(alive(detached));
            if (c.leaderStays) {
                EXPECT_EQ(leader.state(), QProcess::Running);
            }
        }
        EXPECT_TRUE(alive(stranger)) << "a process Kestrel did not start was signalled";
        ::kill(-pid_t(group), SIGKILL);
        leader.waitForFinished(5000);
        test::FakeOpenCodeServer::waitUntil([&] { return !alive(child) && !alive(stranger); }, 5s);
    }
}

} // namespace
} // namespace kestrel
