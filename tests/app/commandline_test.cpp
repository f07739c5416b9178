#include "app/commandline.h"
#include "app/singleinstance.h"
#include "app/startup.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using Action = CommandLine::Action;

TEST(CommandLineTest, Table)
{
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
        EXPECT_EQ(line.error, c.error);
    }
    EXPECT_TRUE(CommandLine::usage().startsWith(QStringLiteral("Usage: kestrel [")));
    EXPECT_TRUE(CommandLine::headlessUsage().startsWith(QStringLiteral("Usage: kestrel-headless\n")));
}

TEST(SingleInstanceTest, ALaterLaunchHandsOverToTheFirst)
{
    const QString name = QStringLiteral("kestrel-test-") + QUuid::createUuid().toString(QUuid::Id128);
    SingleInstance first(name);
    ASSERT_EQ(first.claim(SingleInstance::Role::desktop), SingleInstance::Outcome::first);
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    SingleInstance second(name);
    EXPECT_EQ(second.claim(SingleInstance::Role::desktop), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(shown.wait(5000));

    SingleInstance third(name);
    EXPECT_EQ(third.claim(SingleInstance::Role::desktop), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(shown.wait(5000));
    EXPECT_EQ(shown.count(), 2);
}

// A first instance that answers on a thread of its own, as a separate process would while a
// later launch blocks in its claim.
class RunningInstance {
public:
    explicit RunningInstance(SingleInstance::Role role)
        : name(QStringLiteral("kestrel-test-") + QUuid::createUuid().toString(QUuid::Id128)),
          instance(new SingleInstance(name))
    {
        instance->moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(instance, [this, role] { outcome = instance->claim(role); },
                                  Qt::BlockingQueuedConnection);
    }
    ~RunningInstance()
    {
        QMetaObject::invokeMethod(instance, [this] { delete instance; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    const QString name;
    QThread thread;
    SingleInstance *instance;
    SingleInstance::Outcome outcome{};
};

// A launch beside a running instance of the other kind learns the process to name and what to
// say, and a desktop shows nothing for a headless launch's question: only a later desktop
// launch is counted.
TEST(SingleInstanceTest, ALaunchBesideTheOtherKindLearnsWhatRunsAndItsProcess)
{
    using Role = SingleInstance::Role;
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
        QSignalSpy shown(running.instance, &SingleInstance::showRequested);

        SingleInstance later(running.name);
        EXPECT_EQ(later.claim(c.later), c.outcome);
        EXPECT_EQ(later.runningPid(), QCoreApplication::applicationPid());
        const QString text = c.text(later.runningPid());
        EXPECT_TRUE(text.contains(c.said)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("kill ") + pid)) << text.toStdString();
        EXPECT_EQ(shown.count(), 0);

        if (c.running == Role::desktop) {
            SingleInstance desktop(running.name);
            EXPECT_EQ(desktop.claim(Role::desktop), SingleInstance::Outcome::handedOver);
            EXPECT_TRUE(QTest::qWaitFor([&] { return shown.count() == 1; }, 5000));
        }
    }
}

TEST(SingleInstanceTest, NamesFollowTheDataFolder)
{
    const QString before = SingleInstance::defaultName();
    EXPECT_TRUE(before.startsWith(QStringLiteral("kestrel-")));
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", saved + "/elsewhere");
    EXPECT_NE(SingleInstance::defaultName(), before);
    qputenv("XDG_DATA_HOME", saved);
}

} // namespace
} // namespace kestrel::test
