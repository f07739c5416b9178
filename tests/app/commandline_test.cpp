/*
 * Tests what a launch decides before any window opens: how its arguments are read, whether another
 * instance already runs under the same name, and whether a display can be reached. The argument
 * and text checks call plain functions. The instance checks let several SingleInstance objects
 * meet under one name inside this process, on one thread or, through RunningInstance, on two. The
 * display and data folder checks change the process's environment, so no other thread should read
 * it meanwhile.
 */
#include "app/commandline.h"
#include "app/singleinstance.h"
#include "app/startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestrel::test {
namespace {

using Action = CommandLine::Action;
using namespace Qt::StringLiterals;

TEST(CommandLineTest, Table)
{
    // A refused line still carries the flags read before the bad argument: "--headless x" is
    // refused with headless true, while "--bogus" alone leaves both flags false.
    struct Case {
        QStringList arguments;
        Action action;
        bool headless;
        bool loginItem;
        QString error;
    };
    const Case cases[] = {
        {{}, Action::run, false, false, {}},
        {{QStringLiteral("--headless")}, Action::run, true, false, {}},
        {{QStringLiteral("--login-item")}, Action::run, false, true, {}},
        {{QStringLiteral("--headless"), QStringLiteral("--login-item")}, Action::run, true, true, {}},
        {{QStringLiteral("--help")}, Action::help, false, false, {}},
        {{QStringLiteral("-h")}, Action::help, false, false, {}},
        {{QStringLiteral("--version")}, Action::version, false, false, {}},
        {{QStringLiteral("-v")}, Action::version, false, false, {}},
        // Help wins over whatever follows, as everywhere.
        {{QStringLiteral("--help"), QStringLiteral("--bogus")}, Action::help, false, false, {}},
        {{QStringLiteral("--bogus")}, Action::refuse, false, false, QStringLiteral("unknown option '--bogus'")},
        {{QStringLiteral("--headless"), QStringLiteral("x")}, Action::refuse, true, false,
         QStringLiteral("unexpected argument 'x'")},
        {{QStringLiteral("--Headless")}, Action::refuse, false, false, QStringLiteral("unknown option '--Headless'")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        const CommandLine line = CommandLine::parse(c.arguments);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.headless, c.headless);
        EXPECT_EQ(line.loginItem, c.loginItem);
        // A null and an empty QString compare equal, so rows with {} ask only that there be no
        // error text.
        EXPECT_EQ(line.error, c.error);
    }
    EXPECT_TRUE(CommandLine::usage().startsWith(QStringLiteral("Usage: kestrel [")));
    EXPECT_TRUE(CommandLine::headlessUsage().startsWith(QStringLiteral("Usage: kestrel-headless [")));
    // Both programs read the same line (kestrel hands its arguments over to kestrel-headless), so
    // each usage lists every option either takes.
    for (const QString &option : {u"--headless"_s, u"--login-item"_s, u"--help"_s, u"--version"_s}) {
        SCOPED_TRACE(option.toStdString());
        EXPECT_NE(CommandLine::parse({option}).action, Action::refuse);
        // The two spaces tie the match to the option's own entry in the list; "[--headless]" in
        // the first line would not satisfy it.
        EXPECT_TRUE(CommandLine::usage().contains(option + u"  "_s));
        EXPECT_TRUE(CommandLine::headlessUsage().contains(option + u"  "_s));
        if (option == u"--headless" || option == u"--login-item") {
            EXPECT_TRUE(CommandLine::usage().contains(u'[' + option + u']'));
            EXPECT_TRUE(CommandLine::headlessUsage().contains(u'[' + option + u']'));
        }
    }
}

TEST(SingleInstanceTest, ALaterLaunchHandsOverToTheFirst)
{
    // A fresh random name keeps the test apart from a real running instance and from other test
    // runs.
    const QString name = QStringLiteral("kestrel-test-") + QUuid::createUuid().toString(QUuid::Id128);
    SingleInstance first(name);
    ASSERT_EQ(first.claim(SingleInstance::Role::desktop), SingleInstance::Outcome::first);
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    SingleInstance second(name);
    EXPECT_EQ(second.claim(SingleInstance::Role::desktop), SingleInstance::Outcome::handedOver);
    // wait() counts only a signal that arrives while it runs, and both instances live on this
    // thread. The request must therefore still be pending when claim() returns.
    EXPECT_TRUE(shown.wait(5000));

    SingleInstance third(name);
    EXPECT_EQ(third.claim(SingleInstance::Role::desktop), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(shown.wait(5000));
    // The spy is never cleared, so two means one request per later launch, with both reaching the
    // first instance.
    EXPECT_EQ(shown.count(), 2);
}

// A first instance that answers on a thread of its own, as a separate process would while a
// later launch blocks in its claim.
class RunningInstance {
public:
    // The instance has no parent, since an object with one cannot be moved to another thread. The
    // blocking call waits until the new thread's event loop has run claim(), so outcome is set
    // before the constructor returns. It would deadlock if the instance still lived on the calling
    // thread.
    explicit RunningInstance(SingleInstance::Role role)
        : name(QStringLiteral("kestrel-test-") + QUuid::createUuid().toString(QUuid::Id128)),
          instance(new SingleInstance(name))
    {
        instance->moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(instance, [this, role] { outcome = instance->claim(role); },
                                  Qt::BlockingQueuedConnection);
    }
    // The instance is deleted on the thread it lives on, while that thread's event loop still
    // runs. Only then is the loop ended and waited for, because destroying a QThread that is still
    // running aborts the process.
    ~RunningInstance()
    {
        QMetaObject::invokeMethod(instance, [this] { delete instance; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    // Declared before instance, whose initializer reads it.
    const QString name;
    QThread thread;
    // Owned here, but deleted by the destructor on the other thread rather than by a smart pointer
    // on this one.
    SingleInstance *instance;
    SingleInstance::Outcome outcome{};
};

// A launch beside a running instance of the other kind learns the process to name and what to
// say, and a desktop shows nothing for a headless launch's question: only a later desktop
// launch is counted.
TEST(SingleInstanceTest, ALaunchBesideTheOtherKindLearnsWhatRunsAndItsProcess)
{
    using Role = SingleInstance::Role;
    // The running instance is only a thread of this process, so the process id it reports is the
    // test's own.
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const struct {
        const char *name;
        Role running;
        Role later;
        SingleInstance::Outcome outcome;
        QString (*text)(qint64);
        QString said;
    } cases[] = {
        {"headless beside a desktop", Role::desktop, Role::headless, SingleInstance::Outcome::desktopRunning,
         &startup::desktopRunningText, QStringLiteral("already running with its windows (process ") + pid + u')'},
        {"desktop beside a headless", Role::headless, Role::desktop, SingleInstance::Outcome::headlessRunning,
         &startup::headlessRunningText, QStringLiteral("already running without a window (process ") + pid + u')'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunningInstance running(c.running);
        ASSERT_EQ(running.outcome, SingleInstance::Outcome::first);
        // Declared after running, so the spy is destroyed before the instance it watches.
        QSignalSpy shown(running.instance, &SingleInstance::showRequested);

        SingleInstance later(running.name);
        EXPECT_EQ(later.claim(c.later), c.outcome);
        EXPECT_EQ(later.runningPid(), QCoreApplication::applicationPid());
        const QString text = c.text(later.runningPid());
        EXPECT_TRUE(text.contains(c.said)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("kill ") + pid)) << text.toStdString();
        EXPECT_EQ(shown.count(), 0);

        if (c.running == Role::desktop) {
            // A desktop launch under the same name must bring the count to exactly one, which also
            // shows that the headless question added nothing.
            SingleInstance desktop(running.name);
            EXPECT_EQ(desktop.claim(Role::desktop), SingleInstance::Outcome::handedOver);
            // The condition is tested before any waiting, so a signal emitted on the other thread
            // during claim() still counts; the spy's own wait() could miss it.
            EXPECT_TRUE(QTest::qWaitFor([&] { return shown.count() == 1; }, 5000));
        }
    }
}

// The desktop asks whether it can open a window on the platform Qt will choose, before Qt is
// asked: Qt tries only that platform and ends the process when it fails. A compositor that
// answers is no use when Qt goes by X11, and a list of platforms is tried in its order.
TEST(StartupTest, TheDisplayIsCheckedOnThePlatformsQtWillTry)
{
    // Every variable the loop below changes must be listed here, or its value would leak into
    // later tests.
    const char *const variables[] = {"QT_QPA_PLATFORM", "QT_QPA_PLATFORM_PLUGIN_PATH", "XDG_SESSION_TYPE",
                                     "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY"};
    // Parallel to variables by index. An empty optional stands for a variable that was unset,
    // which qgetenv alone cannot tell from one set to nothing.
    std::vector<std::optional<QByteArray>> saved;
    for (const char *name : variables)
        saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);

    // A compositor's socket that answers, and Qt's Wayland plugin where Qt looks first.
    QTemporaryDir dir;
    // A listening Unix socket takes connections before accept() is called, so no event loop has to
    // run for it. It is declared after dir and so closes before the folder is removed.
    QLocalServer compositor;
    ASSERT_TRUE(compositor.listen(dir.filePath(QStringLiteral("wayland-test"))));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("platforms")));
    // The file stays empty: the rows that expect a usable Wayland display need its presence under
    // this name, not a plugin that loads.
    QFile plugin(dir.filePath(QStringLiteral("platforms/libqwayland-generic.so")));
    ASSERT_TRUE(plugin.open(QIODevice::WriteOnly));
    plugin.close();
    // The full name is an absolute path, which WAYLAND_DISPLAY may hold, so the socket need not
    // lie in the session's runtime folder.
    const QByteArray live = QFile::encodeName(compositor.fullServerName());
    const QByteArray dead = QFile::encodeName(dir.filePath(QStringLiteral("wayland-gone")));
    const QByteArray closedX = ":6399";

    using Outcome = startup::DisplayCheck::Outcome;
    // An empty value means the variable is unset for that row. The last two rows show the order at
    // work: with the same closed X display and live compositor, "xcb;wayland" falls through to
    // Wayland and is usable, while "xcb" alone has nothing left to try.
    const struct Case {
        const char *name;
        const char *platform, *session, *desktop;
        QByteArray x, wayland;
        Outcome outcome;
        const char *said; // in the line, when not usable
    } cases[] = {
        {"nothing named", "", "", "", {}, {}, Outcome::none, "DISPLAY and WAYLAND_DISPLAY are unset"},
        {"a platform that needs no display", "offscreen", "", "", {}, {}, Outcome::usable, ""},
        {"a compositor, but no Wayland session: Qt goes by X11", "", "tty", "sway", {}, live, Outcome::unusable,
         "QT_QPA_PLATFORM=wayland"},
        {"GNOME's Wayland session, where Qt keeps to X11", "", "wayland", "GNOME", closedX, live, Outcome::unusable,
         "the display ':6399'"},
        {"a Wayland session elsewhere", "", "wayland", "KDE", {}, live, Outcome::usable, ""},
        {"a Wayland session whose compositor is gone", "", "wayland", "KDE", {}, dead, Outcome::unusable,
         "the Wayland display"},
        {"Wayland asked for", "wayland", "", "", closedX, live, Outcome::usable, ""},
        {"X11 asked for first, Wayland next", "xcb;wayland", "", "", closedX, live, Outcome::usable, ""},
        {"X11 asked for alone", "xcb", "wayland", "KDE", closedX, live, Outcome::unusable, "the display ':6399'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Unsets on empty, so that nothing from the session running the tests, or from the row
        // before, shows through.
        const auto set = [](const char *name, const QByteArray &value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("QT_QPA_PLATFORM", c.platform);
        set("QT_QPA_PLATFORM_PLUGIN_PATH", QFile::encodeName(dir.filePath(QStringLiteral("platforms"))));
        set("XDG_SESSION_TYPE", c.session);
        set("XDG_CURRENT_DESKTOP", c.desktop);
        set("XDG_SESSION_DESKTOP", {});
        set("DISPLAY", c.x);
        set("WAYLAND_DISPLAY", c.wayland);
        // The expected outcome changes from row to row within one process, so the check has to
        // read the environment anew at each call.
        const startup::DisplayCheck check = startup::checkDisplay();
        EXPECT_EQ(check.outcome, c.outcome) << check.line.toStdString();
        if (c.outcome != Outcome::usable) {
            EXPECT_TRUE(check.line.contains(QLatin1StringView(c.said))) << check.line.toStdString();
        }
    }

    // The loop above uses EXPECT, which carries on after a failure, and the ASSERTs come before
    // the first change, so a failed check cannot skip this.
    for (size_t i = 0; i < std::size(variables); ++i) {
        if (saved[i])
            qputenv(variables[i], *saved[i]);
        else
            qunsetenv(variables[i]);
    }
}

// A running instance that gave no usable process id is named without one: "kill 0" would end
// every process of the person's own terminal.
TEST(SingleInstanceTest, WithoutAProcessIdTheTextNamesNone)
{
    for (QString (*text)(qint64) : {&startup::desktopRunningText, &startup::headlessRunningText}) {
        // Minus one matters as much as zero: "kill -1" signals every process the user may signal.
        for (const qint64 pid : {qint64(0), qint64(-1)}) {
            const QString said = text(pid);
            SCOPED_TRACE(said.toStdString());
            EXPECT_FALSE(said.contains(QStringLiteral("kill")));
            // The trailing space matches the form "(process 1234)", so a bare 0 or -1 cannot
            // appear there either.
            EXPECT_FALSE(said.contains(QStringLiteral("process ")));
            EXPECT_TRUE(said.contains(QStringLiteral("already running on the same data folder")));
        }
    }
}

TEST(SingleInstanceTest, NamesFollowTheDataFolder)
{
    const QString before = SingleInstance::defaultName();
    EXPECT_TRUE(before.startsWith(QStringLiteral("kestrel-")));
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // With the variable unset, saved is empty and this gives "/elsewhere", still an absolute path
    // and a different folder.
    qputenv("XDG_DATA_HOME", saved + "/elsewhere");
    // Launches meet by name, so differing names let instances on separate data folders run side by
    // side.
    EXPECT_NE(SingleInstance::defaultName(), before);
    qputenv("XDG_DATA_HOME", saved);
}

} // namespace
} // namespace kestrel::test
