// Kestrel as a program: launched, launched again, quit. The desktop runs on the offscreen
// platform, where there is no tray, with the stand-in OpenCode and a server on a free port.
#include "app/application.h"
#include "host/files/projectfolders.h"
#include "host/link/remoteserver.h"
#include "host/mcp/mcpregistry.h"
#include "host/opencode/opencodepidfile.h"
#include "host/opencode/opencodeprocess.h"
#include "kit/core/filemodes.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/core/keychain.h"
#include "kit/core/paths.h"
#include "kit/core/settings.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"
#include "kit/pairing/pairingcloud.h"
#include "support/await.h"
#include "support/freeport.h"
#include "support/logcapture.h"
#include "support/settle.h"
#include "support/wiretestclient.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QMap>
#include <QElapsedTimer>
#include <QTest>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdio>
#include <sys/time.h>

namespace kestrel::test {
namespace {

constexpr int waitMs = 20000;

// Kestrel in a child process, its log read as it comes.
class Launch {
public:
    using Environment = std::function<void(QProcessEnvironment &)>;

    explicit Launch(QStringList arguments, const QString &program = QStringLiteral(KESTREL_BINARY),
                    const Environment &change = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KESTREL_FAKE_OPENCODE_SCENARIO"), QStringLiteral("healthy"));
        if (change)
            change(env);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
    }
    ~Launch()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // Waits until the log holds the text; false when the program ended or time ran out first.
    bool waitFor(const QByteArray &text)
    {
        QDeadlineTimer deadline(waitMs);
        while (!m_output.contains(text)) {
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
                return false;
            m_process.waitForReadyRead(100);
            m_output += m_process.readAll();
        }
        return true;
    }
    int finish()
    {
        m_process.waitForFinished(waitMs);
        m_output += m_process.readAll();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    const QByteArray &output() const { return m_output; }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Settings settings(paths::configDir() + QStringLiteral("/settings.ini"));
        settings.setString(QStringLiteral("OpenCodeBinary"), QStringLiteral(KESTREL_FAKE_OPENCODE));
        settings.setInteger(QString(RemoteServer::portKey), 0);
        settings.setInteger(QString(McpRegistry::toolServerPortKey), freeLoopbackPort());
    }
    // A service loop cancelled as the application went (the scheduler's) ends when the event
    // loop resumes it; let it, rather than leave it parked at exit.
    void TearDown() override { test::settle(); }
};

TEST_F(LaunchTest, ASecondLaunchShowsTheFirstAndExits)
{
    Launch first({QStringLiteral("--login-item")});
    ASSERT_TRUE(first.waitFor("desktop ready")) << first.output().toStdString();
    // Started at login: no window.
    EXPECT_FALSE(first.output().contains("Workspace window opened"));

    Launch second({});
    EXPECT_EQ(second.finish(), 0) << second.output().toStdString();
    EXPECT_TRUE(first.waitFor("Workspace window opened")) << first.output().toStdString();
    // Only the first ever started services.
    EXPECT_FALSE(second.output().contains("started"));

    // A headless launch beside it says what runs and how to quit it, and fails.
    Launch headless({QStringLiteral("--headless")});
    EXPECT_EQ(headless.finish(), 1);
    const QByteArray pid = QByteArray::number(first.process().processId());
    EXPECT_TRUE(headless.output().contains(QByteArray("kestrel: Kestrel is already running with its windows (process " + pid + ")")))
        << headless.output().toStdString();
    EXPECT_TRUE(headless.output().contains(QByteArray("kill " + pid))) << headless.output().toStdString();
}

// Qt, given no display, ends a program with an abort: the desktop program asks first. With no
// display named it says so in one line and serves as the headless program does; with one named
// that cannot be opened it names it and --headless, and ends.
TEST_F(LaunchTest, WithoutADisplayItSaysSoInsteadOfAborting)
{
    const auto withDisplay = [](std::optional<QString> display) {
        return [display](QProcessEnvironment &env) {
            // The session's kind picks Qt's platform: left out, Qt goes by X11 alone.
            for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
                env.remove(QString::fromLatin1(name));
            if (display)
                env.insert(QStringLiteral("DISPLAY"), *display);
        };
    };
    {
        Launch none({}, QStringLiteral(KESTREL_BINARY), withDisplay(std::nullopt));
        ASSERT_TRUE(none.waitFor("serving on ")) << none.output().toStdString();
        EXPECT_TRUE(none.output().startsWith("kestrel: no display to open a window on (DISPLAY and WAYLAND_DISPLAY "
                                             "are unset): running OpenCode and the server without windows"))
            << none.output().toStdString();
        // The same process, handed over to the program that maps no desktop library.
        EXPECT_TRUE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(none.process().processId()))
                        .symLinkTarget()
                        .endsWith(QStringLiteral("/kestrel-headless")));
        ::kill(pid_t(none.process().processId()), SIGTERM);
        EXPECT_EQ(none.finish(), 0) << none.output().toStdString();
    }
    Launch closed({}, QStringLiteral(KESTREL_BINARY), withDisplay(QStringLiteral(":6399")));
    EXPECT_EQ(closed.finish(), 1) << closed.output().toStdString();
    EXPECT_TRUE(closed.output().startsWith("kestrel: cannot open the display ':6399'")) << closed.output().toStdString();
    EXPECT_TRUE(closed.output().contains("kestrel --headless")) << closed.output().toStdString();
    EXPECT_EQ(closed.output().count('\n'), 1) << closed.output().toStdString();
    // Only a Wayland display named, and none there: the line names it too, not DISPLAY alone.
    Launch wayland({}, QStringLiteral(KESTREL_BINARY), [](QProcessEnvironment &env) {
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-kestrel-none"));
    });
    EXPECT_EQ(wayland.finish(), 1) << wayland.output().toStdString();
    EXPECT_TRUE(wayland.output().startsWith("kestrel: cannot open an X11 window")) << wayland.output().toStdString();
    EXPECT_TRUE(wayland.output().contains("the Wayland display 'wayland-kestrel-none' that WAYLAND_DISPLAY names"))
        << wayland.output().toStdString();
    EXPECT_EQ(wayland.output().count('\n'), 1) << wayland.output().toStdString();
}

// A desktop launch beside a headless Kestrel on the same data finds no window to show: it says
// what runs and how to end it, and fails.
TEST_F(LaunchTest, ADesktopLaunchBesideAHeadlessOneSaysWhatToDo)
{
    Launch headless({QStringLiteral("--headless")});
    ASSERT_TRUE(headless.waitFor("serving on ")) << headless.output().toStdString();
    Launch desktop({});
    EXPECT_EQ(desktop.finish(), 1) << desktop.output().toStdString();
    const QByteArray pid = QByteArray::number(headless.process().processId());
    EXPECT_TRUE(desktop.output().contains(QByteArray("Kestrel is already running without a window (process " + pid + ")")))
        << desktop.output().toStdString();
    EXPECT_TRUE(desktop.output().contains(QByteArray("kill " + pid))) << desktop.output().toStdString();
    EXPECT_FALSE(desktop.output().contains("started"));
}

TEST_F(LaunchTest, HeadlessOnATakenPortSaysSoAndLaunchesNoOpenCode)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    {
        Settings settings(paths::configDir() + QStringLiteral("/settings.ini"));
        settings.setInteger(QString(RemoteServer::portKey), holder.serverPort());
        settings.remove(QStringLiteral("kestrelapp.deviceID")); // as in a new home
    }
    // Every file of the homes Kestrel writes to, with its content.
    const auto homes = [] {
        QMap<QString, QByteArray> files;
        for (const QString &root : {paths::configDir(), paths::xdgDataHome(), paths::xdgCacheHome()}) {
            QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile file(it.next());
                files.insert(file.fileName(), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?"));
            }
        }
        return files;
    };
    const QMap<QString, QByteArray> before = homes();

    Launch headless({QStringLiteral("--headless")});
    EXPECT_EQ(headless.finish(), 1) << headless.output().toStdString();
    // A start that ends writes nothing: no device id, no file of any kind.
    EXPECT_FALSE(headless.output().contains("made device id")) << headless.output().toStdString();
    const QMap<QString, QByteArray> after = homes();
    EXPECT_EQ(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
    // The holder is this test's process, which the line names, with where to choose another port.
    QFile comm(QStringLiteral("/proc/self/comm"));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    const QByteArray line = "kestrel: port " + QByteArray::number(holder.serverPort()) + " is in use by " +
                            comm.readLine().trimmed() + " (process " +
                            QByteArray::number(QCoreApplication::applicationPid()) +
                            "); quit it, or choose another port with ServerPort in " +
                            QFile::encodeName(paths::configDir()) + "/settings.ini\n";
    EXPECT_TRUE(headless.output().contains(line)) << headless.output().toStdString();
    // Nothing was written for a start that ends: not the tool server's entry in OpenCode's file.
    EXPECT_FALSE(headless.output().contains("registered the tool server")) << headless.output().toStdString();
    // The supervisor records every child it launches; none was.
    EXPECT_FALSE(QFile::exists(paths::xdgDataHome() + QStringLiteral("/kestrel/opencode.pid")));
}

// The file names of the libraries a process maps.
QStringList mappedLibraries(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const qsizetype slash = line.indexOf('/');
        const QString name = slash < 0 ? QString() : QString::fromLocal8Bit(line.mid(slash)).section(u'/', -1);
        if (name.contains(QStringLiteral(".so")) && !names.contains(name))
            names.append(name);
    }
    return names;
}

// `kestrel --headless` becomes the headless program beside it, in the same process: a server
// maps none of the desktop's libraries.
TEST_F(LaunchTest, HeadlessMapsNoneOfTheDesktopsLibraries)
{
    Launch headless({QStringLiteral("--headless")});
    ASSERT_TRUE(headless.waitFor("serving on ")) << headless.output().toStdString();
    const QStringList libraries = mappedLibraries(headless.process().processId());
    // The maps were read: the server's own network library is among them.
    ASSERT_TRUE(std::any_of(libraries.cbegin(), libraries.cend(),
                            [](const QString &name) { return name.startsWith(QStringLiteral("libQt6Network")); }))
        << libraries.join(u' ').toStdString();
    for (const char *heavy : {"libQt6Widgets", "libQt6Svg", "libQt6WebEngine", "libQt6Pdf", "libQt6Multimedia",
                              "libQt6Quick", "libQt6Qml", "libQt6PrintSupport"}) {
        SCOPED_TRACE(heavy);
        for (const QString &name : libraries)
            EXPECT_FALSE(name.startsWith(QLatin1StringView(heavy))) << name.toStdString();
    }
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(headless.process().processId())).symLinkTarget();
    EXPECT_EQ(QFileInfo(exe).fileName(), QStringLiteral("kestrel-headless"));
}

// The desktop loads the web, PDF and media engines when a preview first needs one: its window on
// screen, it maps none of them. What the web engine must know before it starts goes to the engine
// alone: the OpenCode the desktop launched inherits none of the engine's variables, not even one
// the person set for the engine.
TEST_F(LaunchTest, TheDesktopMapsNoEngineBeforeAPreviewAndOpenCodeInheritsNoneOfTheirVariables)
{
    Launch desktop({}, QStringLiteral(KESTREL_BINARY), [](QProcessEnvironment &env) {
        env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--disable-gpu"));
    });
    ASSERT_TRUE(desktop.waitFor("Workspace window opened")) << desktop.output().toStdString();
    ASSERT_TRUE(desktop.waitFor("launched ")) << desktop.output().toStdString();
    const QStringList libraries = mappedLibraries(desktop.process().processId());
    ASSERT_TRUE(std::any_of(libraries.cbegin(), libraries.cend(),
                            [](const QString &name) { return name.startsWith(QStringLiteral("libQt6Widgets")); }))
        << libraries.join(u' ').toStdString();
    for (const char *engine : {"libkestrel_previews", "libQt6WebEngine", "libQt6Pdf", "libQt6Multimedia", "libQt6Quick",
                               "libQt6Qml", "libgst"}) {
        SCOPED_TRACE(engine);
        for (const QString &name : libraries)
            EXPECT_FALSE(name.startsWith(QLatin1StringView(engine))) << name.toStdString();
    }

    QFile pidFile(paths::xdgDataHome() + QStringLiteral("/kestrel/opencode.pid"));
    QDeadlineTimer deadline(waitMs);
    std::optional<OpenCodePidFile::Record> child;
    while (!child && !deadline.hasExpired()) {
        if (pidFile.open(QIODevice::ReadOnly)) {
            child = OpenCodePidFile::parse(pidFile.readAll());
            pidFile.close();
        }
        if (!child)
            QTest::qWait(50);
    }
    ASSERT_TRUE(child);
    QFile environ(QStringLiteral("/proc/%1/environ").arg(child->pid));
    ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
    const QList<QByteArray> variables = environ.readAll().split('\0');
    // The environment was read: the mark the supervisor gives its child is in it.
    ASSERT_TRUE(std::any_of(variables.cbegin(), variables.cend(), [](const QByteArray &v) {
        return v.startsWith(QByteArray(OpenCodePidFile::markVariable.data()).append('='));
    }));
    for (const QByteArray &variable : variables)
        EXPECT_FALSE(variable.startsWith("QTWEBENGINE_")) << variable.toStdString();
}

// Where the headless program is missing, `kestrel --headless` says so and serves all the same.
TEST_F(LaunchTest, HeadlessWithoutItsProgramServesFromTheDesktopProgram)
{
    QTemporaryDir folder;
    const QString alone = folder.filePath(QStringLiteral("kestrel"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KESTREL_BINARY), alone));
    Launch headless({QStringLiteral("--headless")}, alone);
    ASSERT_TRUE(headless.waitFor("serving on ")) << headless.output().toStdString();
    const QByteArray missing = "cannot start " + QFile::encodeName(folder.filePath(QStringLiteral("kestrel-headless")));
    EXPECT_TRUE(headless.output().contains(missing)) << headless.output().toStdString();
}

// An OpenCode an earlier run left behind: a copy of the stand-in named like the real one,
// started with the arguments Kestrel gives its own.
class Orphan {
public:
    explicit Orphan(const QString &folder)
    {
        const QString executable = folder + QStringLiteral("/opencode");
        QFile::copy(QStringLiteral(KESTREL_FAKE_OPENCODE), executable);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(OpenCodePidFile::markVariable, QString::fromLatin1(m_mark));
        m_process.setProcessEnvironment(environment);
        m_process.start(executable, OpenCodePidFile::serveArguments());
        m_process.waitForStarted();
    }
    ~Orphan()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QProcess &process() { return m_process; }
    const QByteArray &mark() const { return m_mark; }

private:
    QByteArray m_mark = OpenCodePidFile::newMark();
    QProcess m_process;
};

// SIGTERM while a file request's git sits in a clean filter that sleeps: Kestrel ends at once
// (git, the filter, the pool and the refresher no reason to wait) and nothing is left running.
TEST_F(LaunchTest, AQuitWhileGitRunsEndsGitAndItsFilter)
{
    QTemporaryDir folder;
    const QString repo = folder.filePath(QStringLiteral("repo"));
    const QString filterPid = folder.filePath(QStringLiteral("filter.pid"));
    QDir().mkpath(repo);
    const auto git = [&](const QStringList &arguments) {
        QProcess run;
        run.setWorkingDirectory(repo);
        run.start(QStringLiteral("git"), QStringList{QStringLiteral("-c"), QStringLiteral("user.name=T"),
                                                     QStringLiteral("-c"), QStringLiteral("user.email=t@example.invalid"),
                                                     QStringLiteral("-c"), QStringLiteral("commit.gpgsign=false")}
                                             + arguments);
        return run.waitForFinished(60000) && run.exitCode() == 0;
    };
    QFile file(repo + QStringLiteral("/a.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("a\n");
    file.close();
    ASSERT_TRUE(git({QStringLiteral("init"), QStringLiteral("-q")}));
    ASSERT_TRUE(git({QStringLiteral("add"), QStringLiteral(".")}));
    ASSERT_TRUE(git({QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("a")}));
    ASSERT_TRUE(git({QStringLiteral("config"), QStringLiteral("filter.slow.clean"),
                     QStringLiteral("echo $$ > '") + filterPid + QStringLiteral("'; exec sleep 25")}));
    QFile attributes(repo + QStringLiteral("/.gitattributes"));
    ASSERT_TRUE(attributes.open(QIODevice::WriteOnly));
    attributes.write("* filter=slow\n");
    attributes.close();
    ASSERT_EQ(::utimes(QFile::encodeName(file.fileName()).constData(), nullptr), 0);

    // The folder in the project list, and a phone paired, as the program finds them.
    Settings settings(paths::configDir() + QStringLiteral("/settings.ini"));
    ASSERT_TRUE(ProjectFolders(settings, QDir::homePath()).add(repo));
    MemoryKeychain phoneKeychain;
    DeviceIdentity phone(phoneKeychain);
    PairingStore(settings, DeviceIdentity::shared())
        .add(PairedPeer{QStringLiteral("PHONE-1"), QStringLiteral("Phone"), DeviceRole::phone,
                        phone.agreementKey().value().publicKey(), Date::now(), false});
    const QByteArray key = phone.channelKey(DeviceIdentity::shared().agreementKey().value().publicKey()).value();

    Launch headless({QStringLiteral("--headless")});
    ASSERT_TRUE(headless.waitFor("serving on ")) << headless.output().toStdString();
    const QByteArray output = headless.output();
    const qsizetype at = output.indexOf("serving on ") + 11;
    const quint16 port = quint16(output.mid(at, output.indexOf(',', at) - at).toUInt());
    ASSERT_GT(port, 0);

    WireTestClient client(port, key, QStringLiteral("Phone"));
    Wire::Request listing(Wire::RequestKind::files);
    listing.project = repo;
    client.request = listing;
    client.start();
    qint64 filter = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QFile pid(filterPid);
            filter = pid.open(QIODevice::ReadOnly) ? pid.readAll().trimmed().toLongLong() : 0;
            return filter > 0;
        },
        waitMs))
        << "git's filter never ran";

    QElapsedTimer quitting;
    quitting.start();
    ::kill(pid_t(headless.process().processId()), SIGTERM);
    EXPECT_EQ(headless.finish(), 0) << headless.output().toStdString();
    std::printf("quit took %lld ms with git's filter asleep\n", qlonglong(quitting.elapsed()));
    // Killed with git's group and collected once orphaned: never left asleep.
    EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid_t(filter), 0) != 0; }, 2000)) << "the filter outlived the quit";
}

TEST_F(LaunchTest, StartsInOrderAndQuitsClean)
{
    Settings::shared().setString(QStringLiteral("OpenCodeBinary"), QStringLiteral(KESTREL_FAKE_OPENCODE));
    Settings::shared().setInteger(QString(RemoteServer::portKey), 0);
    Settings::shared().setInteger(QString(McpRegistry::toolServerPortKey), freeLoopbackPort());
    qputenv("KESTREL_FAKE_OPENCODE_SCENARIO", "healthy");
    QTemporaryDir folder;
    Orphan orphan(folder.path());
    ASSERT_EQ(orphan.process().state(), QProcess::Running);
    const QString pidFile = paths::xdgDataHome() + QStringLiteral("/kestrel/opencode.pid");
    OpenCodePidFile(pidFile).write(orphan.process().processId(), orphan.mark());

    // What interrupted saves of an earlier run left beside the files Kestrel writes, and an
    // approval an earlier pairing attempt left standing.
    const QString config = McpRegistry::globalConfigPath();
    ASSERT_TRUE(Keychain::shared().write(QStringLiteral("test-service"), QStringLiteral("item"), "secret"));
    FolderCloudDatabase &cloud = FolderCloudDatabase::shared();
    PeerRecord own;
    own.deviceName = QStringLiteral("Desk");
    own.pubKeyAgreement = QByteArray(32, 'a');
    own.pubKeySigning = QByteArray(32, 's');
    own.approvedAt = Date{1};
    ASSERT_TRUE(await(PairingCloud(cloud, DeviceID::current()).publish(
        own, PeerRecord::Field::base | PeerRecord::Field::approval, false)));
    const QString record = cloud.folder() + QStringLiteral("/device-") + DeviceID::current() + QStringLiteral(".json");
    const QString configFolder = QFileInfo(config).absolutePath() + u'/';
    const QStringList strays{configFolder + files::temporaryName(QFileInfo(config).fileName()),
                             configFolder + files::temporaryName(QFileInfo(config).fileName() +
                                                                 QString(OpenCodeConfigFile::backupSuffix)),
                             Settings::shared().filePath() + QStringLiteral(".AbCdEf"),
                             paths::dataDir() + QStringLiteral("/keychain/test-service/item.GhIjKl"),
                             record + QStringLiteral(".ZyXwVu")};
    // Names a person gives beside their own files, or an earlier version did: they stay.
    const QStringList kept{config + QStringLiteral(".backup"), config + QStringLiteral(".QxWvRt")};
    QDir().mkpath(QFileInfo(config).absolutePath());
    for (const QString &path : strays + kept) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    }
    // A save from a device into a folder added by hand, killed an hour ago.
    QTemporaryDir added;
    ASSERT_TRUE(ProjectFolders::shared().add(added.path()).ok());
    const QString killedSave = added.path() + QStringLiteral("/src/") + files::temporaryName(QStringLiteral("main.c"));
    // A name a person gave, as old: it stays.
    const QString lookalike = added.path() + QStringLiteral("/src/main.kestrel-backup");
    QDir().mkpath(added.path() + QStringLiteral("/src"));
    for (const QString &path : {killedSave, lookalike}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const struct timeval hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), hourAgo), 0);
    }

    LogCapture log;
    Application app;
    QSignalSpy states(&app.opencode(), &OpenCodeProcess::stateChanged);
    app.startServices();
    for (const QString &path : strays)
        EXPECT_FALSE(QFile::exists(path)) << path.toStdString();
    for (const QString &path : kept)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    // The project folders are walked off the main thread.
    QDeadlineTimer walked(waitMs);
    while (QFile::exists(killedSave) && !walked.hasExpired())
        QTest::qWait(20);
    EXPECT_FALSE(QFile::exists(killedSave)) << "the temporary in the added folder stayed";
    EXPECT_TRUE(QFile::exists(lookalike)) << "a person's file went for its name";
    const auto withdrawn = cloud.fetchNow(QStringLiteral("device-") + DeviceID::current());
    ASSERT_TRUE(withdrawn);
    EXPECT_FALSE(withdrawn->date(QStringLiteral("approvedAt"))) << "the old approval is gone";
    QDeadlineTimer deadline(waitMs);
    while (app.opencode().state().kind != OpenCodeProcess::State::Kind::running && !deadline.hasExpired())
        states.wait(200);
    ASSERT_EQ(app.opencode().state().kind, OpenCodeProcess::State::Kind::running) << app.opencode().state().text().toStdString();
    EXPECT_FALSE(app.opencode().state().version.isEmpty());
    const qint64 child = app.opencode().childPid();
    ASSERT_GT(child, 0);
    EXPECT_NE(child, orphan.process().processId());
    EXPECT_TRUE(app.server().listening());
    orphan.process().waitForFinished(5000);
    EXPECT_EQ(orphan.process().state(), QProcess::NotRunning) << "the orphan outlived the start";

    // The tools served and then registered, reaped, launched, listening, then ready: each
    // step's first line, in the order they came.
    const QStringList steps{QStringLiteral("serving management tools on "),
                            QStringLiteral("registered the tool server"),
                            QStringLiteral("killing orphaned opencode serve"), QStringLiteral("launched "),
                            QStringLiteral("serving on "), QStringLiteral("API) on port")};
    QList<qsizetype> at;
    const auto lines = log.lines();
    for (const QString &step : steps) {
        qsizetype found = -1;
        for (qsizetype i = 0; i < lines.size() && found < 0; ++i) {
            if (lines[i].message.contains(step))
                found = i;
        }
        EXPECT_GE(found, 0) << "no line of " << step.toStdString();
        at.append(found);
    }
    EXPECT_TRUE(std::is_sorted(at.cbegin(), at.cend())) << testing::PrintToString(at);

    app.quit();
    EXPECT_EQ(app.opencode().state().kind, OpenCodeProcess::State::Kind::stopped);
    EXPECT_FALSE(QFile::exists(pidFile));
    // The child goes within its grace.
    deadline.setRemainingTime(5000);
    while (::kill(pid_t(child), 0) == 0 && !deadline.hasExpired())
        states.wait(50);
    EXPECT_NE(::kill(pid_t(child), 0), 0);
}

} // namespace
} // namespace kestrel::test
