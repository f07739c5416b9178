/*
 * Drives the supervisor of an OpenCode child process against a fake server program, whose
 * behaviour is picked by a scenario variable in the environment. Children really start, answer and
 * exit, and waitUntil waits for them, while start-up deadlines, probe delays and restart delays
 * sit on manual timers that move when a test advances them. So a test sets its scenario, launches,
 * waits for an event, advances the timers, then checks the state, the pid file and the running
 * children. The process environment and this process's list of children are shared between tests,
 * so a test must leave neither changed. The tests at the end need no supervisor and call the pid
 * file, lookup and parsing helpers directly.
 */
#include "host/opencode/opencodelocator.h"
#include "host/opencode/opencodeprocess.h"

#include "kit/core/procfs.h"
#include "kit/core/settings.h"
#include "support/await.h"
#include "support/childprocesses.h"
#include "support/fakeopencodeserver.h"
#include "support/logcapture.h"
#include "support/manualtimers.h"
#include "support/raisedlimit.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using test::FakeOpenCodeServer;
using State = OpenCodeProcess::State;
using Kind = OpenCodeProcess::State::Kind;

// The build passes the path in as a macro. Some tests reach the same program through links, where
// the name or the folder it is found under matters.
const QString fakeOpenCode = QStringLiteral(KESTREL_FAKE_OPENCODE);

// Doesn't advance the fixture's timers: waiting here for something that follows a probe, restart
// or start-up delay times out unless the test calls timers.advance first.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 10s)
{
    return FakeOpenCodeServer::waitUntil(condition, timeout);
}

// ASSERT_TRUE needs a function returning void and leaves this helper alone, not the test that
// called it: after a failed open the caller goes on without its script.
void writeScript(const QString &path, const QByteArray &body)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body + "\n");
    file.close();
    // Without the execute bit the lookup would refuse the script as "not an executable file", and
    // the case would no longer test what the script does.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Holds what one supervisor needs to run apart from the machine's own installation. Tests call
// make(), possibly several times, and reach the current supervisor through the reference it
// returns or through the helpers below.
class OpenCodeProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the lookup find the fake at its first step, so a test that isn't about the lookup
        // needs no further set-up.
        settings.setString(u"OpenCodeBinary"_s, fakeOpenCode);
        scenario("healthy");
    }

    void TearDown() override
    {
        // Has to come before the child check: a supervisor still alive may still be running its
        // child, which would then count as a leak.
        supervisor.reset();
        qunsetenv("KESTREL_FAKE_OPENCODE_SCENARIO");
        EXPECT_TRUE(test::waitForNoChildren().isEmpty()) << "a child outlived its test";
    }

    // Changes this process's own environment, which a child gets when it is launched. A new
    // scenario therefore has no effect on a child already running; it shows at the next launch or
    // restart.
    static void scenario(const char *name) { qputenv("KESTREL_FAKE_OPENCODE_SCENARIO", name); }

    // Closes the other ways to an executable: the inherited path and the search list are empty and
    // the login shell is a file that doesn't exist. An OpenCode installed on the machine thus
    // can't be picked up, and a test opens just the way it wants to try.
    OpenCodeProcess::Environment environment()
    {
        OpenCodeProcess::Environment env;
        env.timers = &timers;
        env.settings = &settings;
        env.pidFile = dir.filePath(u"data/kestrel/opencode.pid"_s);
        env.path = QString();
        env.searchList = QStringList{};
        env.loginShell = dir.filePath(u"no-shell"_s);
        // willTerminate() has to be done with the child when it returns, with no timer advanced,
        // so this wait passes in real time. A child that ignores the terminate request costs a
        // test the whole of it.
        env.quitWait = 300ms;
        return env;
    }

    // The new supervisor is built before the assignment destroys the old one, so both exist for a
    // moment. A reference from an earlier call dangles from then on.
    OpenCodeProcess &make(OpenCodeProcess::Environment env)
    {
        supervisor = std::make_unique<OpenCodeProcess>(std::move(env));
        return *supervisor;
    }
    OpenCodeProcess &make() { return make(environment()); }

    // Looks at the current supervisor, so make() must have been called, and a later make() changes
    // whose state is read.
    bool waitForKind(Kind kind) { return waitUntil([&] { return supervisor->state().kind == kind; }); }

    // Launches the healthy stand-in and answers what it was started with (its arguments, its
    // environment, its descriptor limit); empty when it did not run.
    QJsonObject launchedWith()
    {
        scenario("healthy");
        OpenCodeProcess &p = make();
        p.launch();
        EXPECT_TRUE(waitForKind(Kind::running)) << p.state().text().toStdString();
        if (!p.adapter())
            return {};
        // The child reports what it received, so the tests check what really arrived and not what
        // the supervisor meant to pass. The child is left running; the caller stops it.
        const auto launch = test::await(p.adapter()->request("GET", u"/fake/launch"_s));
        EXPECT_TRUE(launch.ok()) << launch.error().description().toStdString();
        return launch.ok() ? launch->toObject() : QJsonObject();
    }

    // The pending waits other than start-up deadlines, which every launch leaves behind.
    std::vector<std::chrono::milliseconds> shortWaits() const
    {
        // Children that have ended take their own pending waits with them once deleted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<std::chrono::milliseconds> out;
        for (auto delay : timers.pendingDelays()) {
            // Told apart by length alone: a 60 s wait with another purpose would be dropped from
            // the list as well.
            if (delay != 60s)
                out.push_back(delay);
        }
        return out;
    }

    // Empty both for a missing file and for an empty one; pidFileExists() tells these two apart.
    QByteArray pidFileText() const
    {
        QFile file(dir.filePath(u"data/kestrel/opencode.pid"_s));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool pidFileExists() const { return QFile::exists(dir.filePath(u"data/kestrel/opencode.pid"_s)); }

    // Declared first because the settings and the pid file live in it: members are built in this
    // order and destroyed in reverse, so the folder outlasts whatever uses it.
    QTemporaryDir dir;
    Settings settings{dir.filePath(u"settings.ini"_s)};
    test::ManualTimers timers;
    // Declared last, so it is destroyed first: it holds plain pointers to the timers and the
    // settings above.
    std::unique_ptr<OpenCodeProcess> supervisor;
};

TEST_F(OpenCodeProcessTest, LaunchesProbesAndServes)
{
    const struct {
        const char *scenario;
        OpenCodeAdapter::API api;
        QString version;
    } cases[] = {
        {"healthy", OpenCodeAdapter::API::v1, u"1.19.5-fake"_s},
        {"stderr", OpenCodeAdapter::API::v1, u"1.19.5-fake"_s},
        {"v2", OpenCodeAdapter::API::v2, u"2.0.0-fake"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        scenario(c.scenario);
        OpenCodeProcess &p = make();
        // Connected before launch(), so that the change to starting is counted too.
        QSignalSpy states(&p, &OpenCodeProcess::stateChanged);
        EXPECT_EQ(p.state(), State::stopped());
        EXPECT_EQ(p.state().text(), u"OpenCode stopped"_s);
        p.launch();
        // launch() must show starting before the event loop runs again, and there is no adapter to
        // hand out until the port and the API are known.
        EXPECT_EQ(p.state(), State::starting());
        EXPECT_EQ(p.state().text(), u"Starting OpenCode…"_s);
        EXPECT_FALSE(p.adapter());
        ASSERT_TRUE(waitForKind(Kind::running)) << p.state().text().toStdString();
        EXPECT_EQ(p.state().version, c.version);
        EXPECT_EQ(p.state().text(), u"OpenCode "_s + c.version + u" · port "_s + QString::number(p.state().port));
        EXPECT_EQ(p.api(), c.api);
        // Stopped to starting, then starting to running. A third signal would mean that a change
        // was announced twice or that an extra state was passed through.
        EXPECT_EQ(states.count(), 2);
        // The child by its pid (its group's too), with its start time, the boot and the mark its
        // environment carries.
        const auto recorded = OpenCodePidFile::parse(pidFileText());
        ASSERT_TRUE(recorded) << pidFileText().toStdString();
        EXPECT_EQ(recorded->pid, p.childPid());
        // A pid alone can be taken over by another process later. Together with the start time and
        // the boot it names this one child.
        EXPECT_EQ(recorded->started, OpenCodePidFile::member(p.childPid()).value().started);
        EXPECT_EQ(recorded->boot, OpenCodePidFile::bootId());
        EXPECT_EQ(recorded->mark.size(), 32);
        EXPECT_EQ(OpenCodePidFile::member(p.childPid()).value().mark, recorded->mark);

        const std::optional<OpenCodeAdapter> adapter = p.adapter();
        ASSERT_TRUE(adapter);
        EXPECT_EQ(adapter->port(), p.state().port);
        EXPECT_EQ(adapter->api(), c.api);
        const auto launch = test::await(adapter->request("GET", u"/fake/launch"_s));
        ASSERT_TRUE(launch.ok()) << launch.error().description().toStdString();
        const QJsonObject env = launch->toObject().value(u"environment").toObject();
        // Port 0 lets the system choose a free port, so the real one isn't known from the
        // arguments; the state's port has to come from the child.
        EXPECT_EQ(launch->toObject().value(u"arguments").toArray(),
                  QJsonArray({u"serve"_s, u"--hostname"_s, u"127.0.0.1"_s, u"--port"_s, u"0"_s}));
        // The same password goes out under both names, and it must be the one the adapter sends,
        // or the supervisor's own requests would be turned away.
        EXPECT_EQ(env.value(u"OPENCODE_SERVER_PASSWORD").toString(), *adapter->password());
        EXPECT_EQ(env.value(u"OPENCODE_PASSWORD").toString(), *adapter->password());
        EXPECT_EQ(env.value(u"OPENCODE_SERVER_USERNAME").toString(), u"opencode"_s);
        const QString path = env.value(u"PATH").toString();
        EXPECT_TRUE(path.startsWith(u"/usr/local/bin:/usr/bin:/bin:"_s + QDir::homePath() + u"/.local/bin"_s))
            << path.toStdString();
        // The inherited path is empty here, so joining it on blindly would leave a colon at the
        // end. An empty PATH entry stands for the current folder.
        EXPECT_FALSE(path.endsWith(u':'));

        // The password really protects the server.
        const auto anonymous = test::await(OpenCodeAdapter(p.state().port).request("GET", u"/global/health"_s));
        ASSERT_FALSE(anonymous.ok());
        EXPECT_EQ(anonymous.error().status, 401);

        p.stop();
        EXPECT_EQ(p.state(), State::stopped());
        EXPECT_FALSE(p.adapter());
        EXPECT_FALSE(pidFileExists());
        EXPECT_TRUE(test::waitForNoChildren().isEmpty());
        // The launch's start-up deadline, when it comes, finds nothing to do.
        timers.advance(60s);
        EXPECT_EQ(p.state(), State::stopped());
    }
}

TEST_F(OpenCodeProcessTest, OpenCodeIsNotToldWhichRepositoryToUse)
{
    // Kestrel started from a shell inside some repository, or by a hook git runs: the agent's
    // git must still find each project's own repository.
    const struct {
        const char *name;
        // Variables that point git at a repository or feed it configuration must not get through.
        // Those that say how to connect or who the author is are the user's own choice and stay.
        bool kept;
    } variables[] = {
        {"GIT_DIR", false},         {"GIT_WORK_TREE", false},    {"GIT_INDEX_FILE", false},
        {"GIT_COMMON_DIR", false},  {"GIT_OBJECT_DIRECTORY", false}, {"GIT_CONFIG_COUNT", false},
        {"GIT_CONFIG_KEY_0", false}, {"GIT_CONFIG_VALUE_0", false}, {"GIT_CONFIG_PARAMETERS", false},
        {"GIT_NAMESPACE", false},   {"GIT_SSH_COMMAND", true},   {"GIT_AUTHOR_NAME", true},
    };
    for (const auto &variable : variables)
        qputenv(variable.name, dir.filePath(u"elsewhere/.git"_s).toLocal8Bit());
    // A guard, since the ASSERT below may leave the test early and the variables would otherwise
    // reach the children that later tests launch.
    const auto restore = qScopeGuard([&] {
        for (const auto &variable : variables)
            qunsetenv(variable.name);
    });
    const QJsonObject env = launchedWith().value(u"environment").toObject();
    // An empty object contains no variable at all, so without this the checks for the dropped ones
    // would pass though no child had answered.
    ASSERT_FALSE(env.isEmpty());
    for (const auto &variable : variables) {
        SCOPED_TRACE(variable.name);
        EXPECT_EQ(env.contains(QLatin1StringView(variable.name)), variable.kept);
    }
    supervisor->stop();
}

TEST_F(OpenCodeProcessTest, OpenCodeGetsTheDescriptorLimitKestrelWasGivenNotTheOneItRaised)
{
    test::RaisedFromLowLimit limit;
    if (limit.low() == 0)
        GTEST_SKIP() << "the hard limit on open descriptors leaves no room to lower the soft one";
    // The child reports its own limit. Had it inherited the raised one, the number would be larger
    // than low().
    EXPECT_EQ(launchedWith().value(u"descriptorLimit").toInteger(), limit.low());
    supervisor->stop();
    EXPECT_TRUE(test::waitForNoChildren().isEmpty());
}

TEST_F(OpenCodeProcessTest, EveryLaunchHasAFreshPassword)
{
    OpenCodeProcess &p = make();
    p.launch();
    ASSERT_TRUE(waitForKind(Kind::running));
    // Copied out before the restart, because the adapter belongs to one launch; the one fetched
    // afterwards carries the new password.
    const QString first = *p.adapter()->password();
    p.restart();
    ASSERT_TRUE(waitForKind(Kind::running));
    const QString second = *p.adapter()->password();
    EXPECT_NE(first, second);
    EXPECT_EQ(second.size(), 43);

    // A launch over a running child replaces it rather than leaving it unsupervised.
    p.launch();
    ASSERT_TRUE(waitForKind(Kind::running));
    // Compared with the whole list, so a replaced child that lives on fails the test as surely as
    // a missing new one. Waits, because the old child may take a moment to exit.
    EXPECT_TRUE(waitUntil([&] { return test::runningChildren() == QList<qint64>{p.childPid()}; }));
}

TEST_F(OpenCodeProcessTest, FindsTheExecutable)
{
    const QString home = QDir::homePath();
    const QString linked = dir.filePath(u"bin/opencode"_s);
    QDir().mkpath(dir.filePath(u"bin"_s));
    ASSERT_TRUE(QFile::link(fakeOpenCode, linked));
    const QString notExecutable = dir.filePath(u"plain-file"_s);
    {
        QFile f(notExecutable);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QDir().mkpath(home + u"/tools"_s);
    // The home folder isn't this test's temporary one, so a link from an earlier run may still be
    // there, and QFile::link doesn't replace an existing file.
    QFile::remove(home + u"/tools/opencode"_s);
    ASSERT_TRUE(QFile::link(fakeOpenCode, home + u"/tools/opencode"_s));

    const QString noisyShell = dir.filePath(u"noisy-shell"_s);
    // Prints a greeting before the path, as a chatty profile would. Taking the first line or the
    // whole output as the path would fail.
    writeScript(noisyShell, "echo 'welcome to your profile'\necho '" + linked.toUtf8() + "'");
    const QString wrongShell = dir.filePath(u"wrong-shell"_s);
    writeScript(wrongShell, "echo '" + notExecutable.toUtf8() + "'");
    const QString relativeShell = dir.filePath(u"relative-shell"_s);
    writeScript(relativeShell, "echo 'opencode'");
    const QString slowShell = dir.filePath(u"slow-shell"_s);
    // exec makes the shell itself become the sleep, so ending the one process ends it all and no
    // sleep is left behind for 30 s.
    writeScript(slowShell, "exec sleep 30");
    // Found first, it would never become healthy.
    const QString failing = dir.filePath(u"failing/opencode"_s);
    QDir().mkpath(dir.filePath(u"failing"_s));
    writeScript(failing, "exit 3");

    const QString notInstalled = u"OpenCode isn't installed. Install it with: npm install -g opencode-ai"_s;
    const struct {
        const char *name;
        QString setting;
        QStringList searchList;
        QString shell;
        std::optional<QString> failure; // absent: it runs
        QString path = {};
    } cases[] = {
        {"the setting", fakeOpenCode, {}, {}, std::nullopt},
        {"the setting with ~", u"~/tools/opencode"_s, {}, {}, std::nullopt},
        {"a setting naming a plain file is skipped", notExecutable, {notExecutable, linked}, {}, std::nullopt},
        {"the search list in order", {}, {dir.filePath(u"missing"_s), linked}, {}, std::nullopt},
        {"the inherited PATH before the search list", {}, {failing}, {}, std::nullopt,
         u"relative:"_s + dir.filePath(u"missing"_s) + u"::"_s + dir.filePath(u"bin"_s)},
        {"the setting before the inherited PATH", fakeOpenCode, {}, {}, std::nullopt, dir.filePath(u"failing"_s)},
        {"the login shell's last line", {}, {}, noisyShell, std::nullopt},
        {"a shell answer that isn't executable", {}, {}, wrongShell, notInstalled},
        {"a shell answer that isn't a path", {}, {}, relativeShell, notInstalled},
        {"a shell that takes too long", {}, {}, slowShell, notInstalled},
        {"no shell at all", {}, {}, dir.filePath(u"missing-shell"_s), notInstalled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.setString(u"OpenCodeBinary"_s, c.setting);
        OpenCodeProcess::Environment env = environment();
        env.searchList = c.searchList;
        // In the inherited PATH case the lookup has to get past a relative entry, a folder that
        // doesn't exist and an empty entry before it reaches bin with the link. The search list
        // holds the failing script, so trying that list first would never reach running.
        env.path = c.path;
        // A case that names no shell keeps the fixture's missing one, so the user's real login
        // shell isn't asked.
        if (!c.shell.isEmpty())
            env.loginShell = c.shell;
        // No timer is advanced in this test, so this passes in real time: the shell that sleeps 30
        // s is given up after 300 ms, well within the 10 s of waitForKind.
        env.loginShellTimeout = 300ms;
        OpenCodeProcess &p = make(env);
        p.launch();
        if (c.failure) {
            // Attached after launch() has returned, so the failure must be logged later, from the
            // event loop. Logged inside launch() it would be missed and the count below would be
            // 0.
            test::LogCapture log;
            ASSERT_TRUE(waitForKind(Kind::failed));
            EXPECT_EQ(p.state().text(), *c.failure);
            // Said once in the log, since every request now answers with it.
            EXPECT_EQ(log.messages(u"kestrel.opencode"_s).filter(*c.failure).size(), 1);
            EXPECT_EQ(p.childPid(), 0);
            EXPECT_FALSE(pidFileExists());
        } else {
            ASSERT_TRUE(waitForKind(Kind::running)) << p.state().text().toStdString();
            p.stop();
        }
        // Covers the login shells as well: one that was given up on must have been ended, not just
        // ignored.
        EXPECT_TRUE(test::waitForNoChildren().isEmpty());
    }
}

// A setting naming a missing file says which path and which setting, and correcting it is tried
// without a restart of Kestrel, also when the correction comes from an edit of the file.
TEST_F(OpenCodeProcessTest, AMissingConfiguredBinaryIsNamedAndACorrectionIsTriedAtOnce)
{
    const QString missing = dir.filePath(u"nowhere/opencode"_s);
    settings.setString(u"OpenCodeBinary"_s, missing);
    test::LogCapture log;
    OpenCodeProcess &p = make();
    p.launch();
    ASSERT_TRUE(waitForKind(Kind::failed));
    // The settings' own line names the value and why; the supervisor's says only what it leaves.
    const QStringList said = log.messages(u"kestrel.opencode"_s);
    EXPECT_TRUE(said.filter(missing).isEmpty()) << said.join(u'\n').toStdString();
    EXPECT_EQ(said.filter(u"OpenCode can't run: it wasn't found anywhere but in the OpenCodeBinary setting"_s).size(), 1)
        << said.join(u'\n').toStdString();
    EXPECT_TRUE(p.state().text().contains(missing)) << p.state().text().toStdString();
    EXPECT_TRUE(p.state().text().contains(u"OpenCodeBinary setting in "_s + settings.filePath()))
        << p.state().text().toStdString();
    EXPECT_TRUE(p.state().text().contains(u") names no file, and OpenCode wasn't found anywhere else"_s))
        << p.state().text().toStdString();
    // A file that is there but no program is called what it is.
    const QString plain = dir.filePath(u"plain"_s);
    {
        QFile f(plain);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(OpenCodeProcess::whyNotRunnable(plain), u"is not an executable file"_s);
    EXPECT_EQ(OpenCodeProcess::whyNotRunnable(dir.path()), u"is a folder, not an executable file"_s);

    // A person edits the file while Kestrel runs.
    settings.followFile();
    // The missing path has to be in the file before another object edits it, so that a late write
    // of the old value can't undo the correction.
    ASSERT_TRUE(settings.sync());
    {
        // A separate object stands for the editor and shares nothing with the first but the path,
        // so the supervisor's settings can learn of the change from the file alone.
        Settings editor(settings.filePath());
        editor.setString(u"OpenCodeBinary"_s, fakeOpenCode);
    }
    // Neither launch() nor restart() is called in between: the changed setting must start the new
    // attempt by itself.
    ASSERT_TRUE(waitForKind(Kind::running)) << p.state().text().toStdString();
    p.stop();
}

TEST_F(OpenCodeProcessTest, AnExecutableThatCannotStart)
{
    const QString broken = dir.filePath(u"broken"_s);
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Begins like a real ELF program and has the execute bit, so the lookup accepts it and it
        // fails only when it is run. The literal is split because E is a hex digit and would be
        // read as part of the \x escape.
        f.write("\x7f" "ELF garbage");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    }
    settings.setString(u"OpenCodeBinary"_s, broken);
    OpenCodeProcess &p = make();
    p.launch();
    ASSERT_TRUE(waitForKind(Kind::failed));
    EXPECT_TRUE(p.state().message.startsWith(u"Couldn't start OpenCode: "_s)) << p.state().message.toStdString();
    // A program that can't be started isn't treated as a crash: no restart is scheduled, as trying
    // the same file again would end the same way.
    EXPECT_TRUE(shortWaits().empty());
}

TEST_F(OpenCodeProcessTest, NeverHealthyProbesTwentyTimesThenRestarts)
{
    scenario("unhealthy");
    OpenCodeProcess &p = make();
    p.launch();
    std::vector<std::chrono::milliseconds> sleeps;
    while (p.state().kind == Kind::starting) {
        // Either the supervisor has scheduled its next probe or it has given up. Waiting for the
        // first alone would hang for 10 s after the last probe.
        if (!waitUntil([&] { return !shortWaits().empty() || p.state().kind != Kind::starting; }))
            break;
        if (p.state().kind != Kind::starting)
            break;
        sleeps.push_back(shortWaits().front());
        // Advances by exactly the wait just recorded, so one turn of the loop sets off one probe
        // and no delay is skipped.
        timers.advance(shortWaits().front());
    }
    std::vector<std::chrono::milliseconds> expected;
    // The waits grow from 250 ms to 5 s and add up to 250 ms × 210 = 52.5 s. That stays below the
    // 60 s start-up deadline, so it is the probes running out that ends the launch, not the
    // deadline.
    for (int k = 1; k <= 20; ++k)
        expected.push_back(250ms * k);
    EXPECT_EQ(sleeps, expected);
    EXPECT_EQ(p.state(), State::failed(u"OpenCode started but never became healthy."_s));
    // The child was asked to stop; its exit counts as a crash.
    ASSERT_TRUE(waitUntil([&] { return p.state().kind == Kind::starting; }));
    // The same first delay as in the crash loop: giving up on an unhealthy child counts as restart
    // attempt 1.
    EXPECT_EQ(shortWaits(), std::vector<std::chrono::milliseconds>{2s});
    EXPECT_EQ(p.restartAttempts(), 1);
    p.stop();
}

TEST_F(OpenCodeProcessTest, NoAddressWithinTheDeadline)
{
    scenario("silent");
    OpenCodeProcess &p = make();
    p.launch();
    // The state says starting before there is a child, so the pid file is what shows that one was
    // really started.
    ASSERT_TRUE(waitUntil([&] { return pidFileExists(); }));
    // One millisecond short of the 60 s deadline; the next advance of 1 ms lands exactly on it.
    timers.advance(59999ms);
    EXPECT_EQ(p.state(), State::starting());
    EXPECT_NE(p.childPid(), 0);
    timers.advance(1ms);
    EXPECT_EQ(p.state(),
              State::failed(u"OpenCode didn't finish starting. Run \"opencode serve\" in Terminal to see why."_s));
    EXPECT_FALSE(pidFileExists());
    EXPECT_TRUE(test::waitForNoChildren().isEmpty());
    // Stopped on purpose: no restart follows.
    EXPECT_TRUE(waitUntil([&] { return shortWaits().empty(); }));
    EXPECT_EQ(p.state().kind, Kind::failed);
}

TEST_F(OpenCodeProcessTest, CrashLoopGivesUpAfterFiveRestarts)
{
    scenario("crash");
    OpenCodeProcess &p = make();
    p.launch();
    // The delay is 2 s times the number of the attempt. All five add up to 30 s, so no launch's 60
    // s start-up deadline comes due in this test.
    for (auto delay : {2s, 4s, 6s, 8s, 10s}) {
        SCOPED_TRACE(delay.count());
        ASSERT_TRUE(waitUntil([&] { return !shortWaits().empty(); }));
        // Exactly one wait: a crash reported twice would schedule two relaunches.
        EXPECT_EQ(shortWaits(), std::vector<std::chrono::milliseconds>{delay});
        EXPECT_EQ(p.state(), State::starting());
        EXPECT_FALSE(p.adapter());
        timers.advance(delay - 1ms);
        EXPECT_EQ(p.childPid(), 0); // not relaunched early
        timers.advance(1ms);
    }
    ASSERT_TRUE(waitForKind(Kind::failed));
    EXPECT_EQ(p.state().text(), u"OpenCode keeps crashing — check its logs."_s);
    EXPECT_TRUE(shortWaits().empty());
    // One launch and five restarts make six crashes. The sixth is still counted, but finds the
    // limit passed and schedules nothing.
    EXPECT_EQ(p.restartAttempts(), 6);
}

TEST_F(OpenCodeProcessTest, StopAndRestartDuringARestartDelay)
{
    scenario("crash");
    OpenCodeProcess &p = make();
    p.launch();
    ASSERT_TRUE(waitUntil([&] { return !shortWaits().empty(); }));
    p.stop();
    // As long as the first restart delay, so a relaunch that stop() failed to call off would
    // happen here.
    timers.advance(2s);
    EXPECT_EQ(p.state(), State::stopped());
    EXPECT_EQ(p.childPid(), 0);

    p.launch();
    ASSERT_TRUE(waitUntil([&] { return !shortWaits().empty(); }));
    scenario("healthy");
    p.restart();
    // Read before the new child has run: a restart by request clears the count at once and doesn't
    // wait for a healthy start.
    EXPECT_EQ(p.restartAttempts(), 0);
    ASSERT_TRUE(waitForKind(Kind::running));
    const qint64 child = p.childPid();
    // The relaunch the crash had scheduled belongs to an older launch and does nothing.
    timers.advance(2s);
    // Gives a relaunch made by mistake 200 ms of real time to show up. The answer is ignored,
    // since the healthy child is meant to be still running.
    test::waitForNoChildren(200ms);
    EXPECT_EQ(p.childPid(), child);
    EXPECT_EQ(test::runningChildren(), QList<qint64>{child});
    EXPECT_EQ(p.state().kind, Kind::running);
}

TEST_F(OpenCodeProcessTest, QuitStopsTheChild)
{
    for (const char *name : {"healthy", "stubborn"}) {
        SCOPED_TRACE(name);
        scenario(name);
        OpenCodeProcess &p = make();
        p.launch();
        ASSERT_TRUE(waitForKind(Kind::running));
        const State before = p.state();
        p.willTerminate();
        // Checked without waiting: the program is about to exit and its event loop may not run
        // again, so willTerminate() must not return before even the stubborn child is gone.
        EXPECT_TRUE(test::runningChildren().isEmpty());
        EXPECT_FALSE(pidFileExists());
        // Quitting isn't shown as a stop; the state stays as it was.
        EXPECT_EQ(p.state(), before);
        // Nothing restarts it.
        timers.advance(60s);
        EXPECT_TRUE(test::runningChildren().isEmpty());
    }
}

// Whether a process runs (a zombie awaiting its reaper does not count).
bool processRuns(qint64 pid)
{
    // A pid that no longer exists gives no stat and counts as not running.
    const auto stat = ProcFs().stat(pid);
    return stat && stat->running();
}

TEST_F(OpenCodeProcessTest, EndingOpenCodeEndsWhatItStarted)
{
    const QString helperPidFile = dir.filePath(u"helper.pid"_s);
    qputenv("KESTREL_FAKE_OPENCODE_HELPER_PIDFILE", helperPidFile.toUtf8());
    // Gives 0 while the file is missing or still empty, so callers wait for a number above 0.
    auto helperPid = [&]() -> qint64 {
        QFile file(helperPidFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toLongLong() : 0;
    };
    const struct {
        const char *name;
        bool quit;           // at quit, else stopped (a restart's first half)
        bool stubbornHelper; // the helper ignores the terminate request
    } cases[] = {
        {"quit", true, false},
        {"quit, a helper that ignores the terminate request", true, true},
        {"stop", false, false},
        {"stop, a helper that ignores the terminate request", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A pid left from the case before would be taken for the new helper's, and the wait below
        // would end too early.
        QFile::remove(helperPidFile);
        scenario(c.stubbornHelper ? "helper-stubborn" : "helper");
        OpenCodeProcess &p = make();
        p.launch();
        ASSERT_TRUE(waitForKind(Kind::running));
        // Running means that the server answers; its helper may not have written its pid yet.
        ASSERT_TRUE(waitUntil([&] { return helperPid() > 0; }));
        const qint64 helper = helperPid();
        ASSERT_TRUE(processRuns(helper));
        if (c.quit) {
            p.willTerminate();
        } else {
            p.stop();
            if (c.stubbornHelper) {
                // OpenCode itself goes at once; its helper lasts until the grace runs out.
                ASSERT_TRUE(test::waitForNoChildren().isEmpty());
                // The helper is the child's child, so the wait for no children ended without it,
                // and it has to be looked up by its pid.
                EXPECT_TRUE(processRuns(helper));
                // When stopping, the grace is on the manual timers, unlike the wait at quit. Until
                // it is advanced the helper isn't killed, and after it the whole group must go.
                timers.advance(5s);
            }
        }
        EXPECT_TRUE(waitUntil([&] { return !processRuns(helper); }, 3s)) << "helper " << helper << " left running";
        supervisor.reset();
        // Only reached with a live helper when the check above has failed; it keeps a failing run
        // from leaving a process behind.
        if (processRuns(helper))
            ::kill(pid_t(helper), SIGKILL);
    }
    qunsetenv("KESTREL_FAKE_OPENCODE_HELPER_PIDFILE");
}

TEST_F(OpenCodeProcessTest, ReapingAnOrphanEndsWhatItStarted)
{
    const QString helperPidFile = dir.filePath(u"helper.pid"_s);
    QDir().mkpath(dir.filePath(u"orphans"_s));
    const QString asOpenCode = dir.filePath(u"orphans/opencode"_s);
    ASSERT_TRUE(QFile::link(fakeOpenCode, asOpenCode));
    QProcess orphan;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"KESTREL_FAKE_OPENCODE_SCENARIO"_s, u"helper"_s);
    environment.insert(u"KESTREL_FAKE_OPENCODE_HELPER_PIDFILE"_s, helperPidFile);
    const QByteArray mark = OpenCodePidFile::newMark();
    environment.insert(OpenCodePidFile::markVariable, QString::fromLatin1(mark));
    orphan.setProcessEnvironment(environment);
    // As an earlier Kestrel started it: leading a group of its own, marked.
    orphan.setChildProcessModifier([] { ::setsid(); });
    // Started by the test and not by a supervisor, so the one made below knows of it through the
    // pid file alone.
    orphan.start(asOpenCode, {u"serve"_s, u"--hostname"_s, u"127.0.0.1"_s, u"--port"_s, u"0"_s});
    ASSERT_TRUE(orphan.waitForStarted());
    qint64 helper = 0;
    ASSERT_TRUE(waitUntil([&] {
        QFile file(helperPidFile);
        helper = file.open(QIODevice::ReadOnly) ? file.readAll().toLongLong() : 0;
        return helper > 0;
    }));
    // Must name the same mark the process was started with, as the mark is what proves the process
    // to be Kestrel's.
    OpenCodePidFile(dir.filePath(u"data/kestrel/opencode.pid"_s)).write(orphan.processId(), mark);

    make().reapOrphan();
    // The orphan is this test's own child, so QProcess has to collect it; a process that has ended
    // but isn't collected stays as a zombie.
    EXPECT_TRUE(orphan.waitForFinished(5000));
    EXPECT_TRUE(waitUntil([&] { return !processRuns(helper); }, 3s)) << "helper " << helper << " left running";
    if (processRuns(helper))
        ::kill(pid_t(helper), SIGKILL);
}

TEST_F(OpenCodeProcessTest, ReapsOnlyAnOrphanedServer)
{
    QDir().mkpath(dir.filePath(u"orphans"_s));
    const QString asOpenCode = dir.filePath(u"orphans/opencode"_s);
    const QString asOther = dir.filePath(u"orphans/other"_s);
    ASSERT_TRUE(QFile::link(fakeOpenCode, asOpenCode));
    ASSERT_TRUE(QFile::link(fakeOpenCode, asOther));
    const QStringList serve{u"serve"_s, u"--hostname"_s, u"127.0.0.1"_s, u"--port"_s, u"0"_s};
    scenario("silent");

    // A file with the pid alone (an earlier version's) cannot tell our server from another
    // Kestrel's, or from a program that took over the id: it is acted on by the mark alone.
    const struct {
        const char *name;
        QString program; // spawned; its pid goes into the file unless text is set
        QStringList arguments;
        QByteArray text;
        bool marked; // started with a mark, which the file records
        bool killed;
        // A file that holds a number is used up and removed, even if nothing was ended: "-5" goes.
        // Text that can't be read as a pid, such as "12ab", is left where it is.
        bool fileKept;
    } cases[] = {
        {"our server, marked", asOpenCode, serve, {}, true, true, false},
        {"our server, named by its pid alone", asOpenCode, serve, {}, false, false, false},
        {"another program, named by its pid alone", asOther, serve, {}, false, false, false},
        {"text that is no number", {}, {}, "12ab", false, false, true},
        {"white space only", {}, {}, " \n", false, false, true},
        {"init", {}, {}, "1", false, false, false},
        {"a negative number", {}, {}, "-5", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OpenCodeProcess &p = make();
        QProcess orphan;
        QByteArray text = c.text;
        const QByteArray mark = OpenCodePidFile::newMark();
        if (!c.program.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            if (c.marked)
                environment.insert(OpenCodePidFile::markVariable, QString::fromLatin1(mark));
            orphan.setProcessEnvironment(environment);
            orphan.setChildProcessModifier([] { ::setsid(); });
            orphan.start(c.program, c.arguments);
            ASSERT_TRUE(orphan.waitForStarted());
            text = QByteArray::number(orphan.processId());
            // An orphan has long been running; wait until this one shows its own command line.
            ASSERT_TRUE(waitUntil([&] {
                // Between fork and exec the new process still shows the test program's command
                // line, and a check made then would judge the wrong program.
                return ProcFs().commandLine(orphan.processId()).value(0) == c.program.toUtf8();
            }));
            if (c.marked) {
                const auto own = OpenCodePidFile::member(orphan.processId());
                ASSERT_TRUE(own);
                // Replaces the bare pid with the full record: pid, start time, boot and mark, all
                // of which fit the running process.
                text = OpenCodePidFile::format({orphan.processId(), own->started, OpenCodePidFile::bootId(), mark});
            }
        }
        QDir().mkpath(dir.filePath(u"data/kestrel"_s));
        QFile file(dir.filePath(u"data/kestrel/opencode.pid"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();

        // For kill() a negative number means a process group, and -1 everything it may signal. So
        // neither "-5" nor "1" turned into a group may ever get as far as a signal.
        p.reapOrphan();
        EXPECT_EQ(pidFileExists(), c.fileKept);
        if (!c.program.isEmpty()) {
            // A process that must survive is watched for 300 ms, and the expected answer is then
            // false; one that must end gets up to 5 s.
            EXPECT_EQ(orphan.waitForFinished(c.killed ? 5000 : 300), c.killed);
            if (c.killed) {
                // CrashExit is how QProcess reports an end by signal, so the orphan was ended from
                // outside and didn't finish by itself.
                EXPECT_EQ(orphan.exitStatus(), QProcess::CrashExit);
            } else {
                orphan.kill();
                orphan.waitForFinished();
            }
        }
        QFile::remove(dir.filePath(u"data/kestrel/opencode.pid"_s));
    }
}

TEST(OpenCodeProcessParts, ThePidFileIsOwnerOnlyWhateverTheUmask)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("opencode.pid"));
    // With a umask of 0 nothing is taken off the permissions asked for, so 0600 can come from
    // write() alone. The mask holds for the whole process and is put back before the first ASSERT
    // can leave the test.
    const mode_t oldMask = ::umask(0);
    OpenCodePidFile(path).write(4242, OpenCodePidFile::newMark());
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The program started directly from a checkout's build folder finds the release the run
// command installed there, and only that.
TEST(OpenCodeProcessParts, TheReleaseInstalledIntoTheCheckout)
{
    QTemporaryDir checkout;
    const QString program = checkout.filePath(u"build/src"_s);
    QDir().mkpath(program);
    // Tried three times as the file comes into being: absent, there but not executable, then
    // executable. Only the last is an answer.
    EXPECT_EQ(OpenCodeLocator::inCheckout(program), std::nullopt);
    const QString installed = checkout.filePath(u".tools/node_modules/opencode-linux-x64/bin/opencode"_s);
    QDir().mkpath(QFileInfo(installed).absolutePath());
    {
        QFile f(installed);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
    }
    EXPECT_EQ(OpenCodeLocator::inCheckout(program), std::nullopt) << "not executable";
    QFile(installed).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(OpenCodeLocator::inCheckout(program), installed);
    // Two folders up from where the build puts the programs, and nowhere else: not from the
    // tests' or the benchmarks' folders.
    QDir().mkpath(checkout.filePath(u"build/tests"_s));
    EXPECT_EQ(OpenCodeLocator::inCheckout(checkout.filePath(u"build/tests"_s)), std::nullopt);
    // From build itself, two folders up would lie outside the checkout.
    EXPECT_EQ(OpenCodeLocator::inCheckout(checkout.filePath(u"build"_s)), std::nullopt);
}

TEST(OpenCodeProcessParts, ChildPath)
{
    // The fixed folders come first and the inherited path follows, so a program of the same name
    // there doesn't hide the system's. In the last case the empty entries at the start, middle and
    // end of ":/a::/b:" drop out and "/a:/b" remains.
    const QString prefix = u"/usr/local/bin:/usr/bin:/bin:/home/u/.local/bin"_s;
    EXPECT_EQ(OpenCodeProcess::childPath({}, u"/home/u"_s), prefix);
    EXPECT_EQ(OpenCodeProcess::childPath(u"/opt/x/bin"_s, u"/home/u"_s), prefix + u":/opt/x/bin"_s);
    // Empty entries would put the current folder on the path.
    EXPECT_EQ(OpenCodeProcess::childPath(u":/a::/b:"_s, u"/home/u"_s), prefix + u":/a:/b"_s);
}

TEST(OpenCodeProcessParts, ListeningLine)
{
    const struct {
        QString line;
        // Absent means that the line isn't the announcement: wrong scheme, no digits, or a capital
        // L. 0 means that it is, but the port can't be used: 99999 is above the highest port,
        // 65535.
        std::optional<int> port;
    } cases[] = {
        {u"opencode server listening on http://127.0.0.1:4096"_s, 4096},
        {u"listening on https://localhost:8443/ now"_s, 8443},
        {u"listening on http://[::1]:5000"_s, 5000},
        {u"listening on http://127.0.0.1:99999"_s, 0},
        {u"listening on http://127.0.0.1:"_s, std::nullopt},
        {u"listening on ftp://127.0.0.1:21"_s, std::nullopt},
        {u"Listening on http://127.0.0.1:1"_s, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(OpenCodeProcess::listeningPort(c.line), c.port);
    }
}

TEST(OpenCodeProcessParts, PasswordsAreFreshAndUrlSafe)
{
    const QString a = OpenCodeProcess::newPassword();
    const QString b = OpenCodeProcess::newPassword();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 43);
    // Letters, digits, - and _ need no escaping in a URL.
    for (QChar c : a)
        EXPECT_TRUE(c.isLetterOrNumber() || c == u'-' || c == u'_') << int(c.unicode());
}

// Equality takes in the values a state carries, not just its kind: a change of port, version or
// message makes a different state.
TEST(OpenCodeProcessParts, StatesCompareByWhatTheyShow)
{
    EXPECT_EQ(State::running(1, u"a"_s), State::running(1, u"a"_s));
    EXPECT_NE(State::running(1, u"a"_s), State::running(2, u"a"_s));
    EXPECT_NE(State::running(1, u"a"_s), State::running(1, u"b"_s));
    EXPECT_EQ(State::failed(u"x"_s), State::failed(u"x"_s));
    EXPECT_NE(State::failed(u"x"_s), State::failed(u"y"_s));
    EXPECT_NE(State::starting(), State::stopped());
    EXPECT_EQ(State::failed(u"Boom"_s).text(), u"Boom"_s);
}

} // namespace
} // namespace kestrel
