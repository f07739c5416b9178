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

// A headless launch beside a desktop asks only what runs: it learns the process to name, and the
// desktop shows nothing for it. The running one answers on a thread of its own, as a separate
// process would while the later launch blocks in its claim.
TEST(SingleInstanceTest, AHeadlessLaunchBesideADesktopOneLearnsItsProcessAndShowsNothing)
{
    const QString name = QStringLiteral("kestrel-test-") + QUuid::createUuid().toString(QUuid::Id128);
    QThread thread;
    auto *running = new SingleInstance(name);
    running->moveToThread(&thread);
    thread.start();
    SingleInstance::Outcome outcome{};
    QMetaObject::invokeMethod(running, [&] { outcome = running->claim(SingleInstance::Role::desktop); },
                              Qt::BlockingQueuedConnection);
    ASSERT_EQ(outcome, SingleInstance::Outcome::first);
    QSignalSpy shown(running, &SingleInstance::showRequested);

    SingleInstance headless(name);
    EXPECT_EQ(headless.claim(SingleInstance::Role::headless), SingleInstance::Outcome::desktopRunning);
    EXPECT_EQ(headless.runningPid(), QCoreApplication::applicationPid());
    const QString text = startup::desktopRunningText(headless.runningPid());
    EXPECT_TRUE(text.contains(QStringLiteral("already running with its windows (process ") +
                              QString::number(QCoreApplication::applicationPid()) + u')'))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("kill ") + QString::number(QCoreApplication::applicationPid())));
    // A later desktop launch is still counted, and only it.
    SingleInstance desktop(name);
    EXPECT_EQ(desktop.claim(SingleInstance::Role::desktop), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown.count() == 1; }, 5000));
    EXPECT_EQ(shown.count(), 1);

    QMetaObject::invokeMethod(running, [running] { delete running; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

// The running instance answers on its own event loop, here a thread of its own, as a separate
// process would while the later launch blocks in its claim.
TEST(SingleInstanceTest, ADesktopLaunchBesideAHeadlessOneLearnsItHasNoWindow)
{
    const QString name = QStringLiteral("kestrel-test-") + QUuid::createUuid().toString(QUuid::Id128);
    QThread thread;
    auto *running = new SingleInstance(name);
    running->moveToThread(&thread);
    thread.start();
    SingleInstance::Outcome outcome{};
    QMetaObject::invokeMethod(running, [&] { outcome = running->claim(SingleInstance::Role::headless); },
                              Qt::BlockingQueuedConnection);
    ASSERT_EQ(outcome, SingleInstance::Outcome::first);
    QSignalSpy shown(running, &SingleInstance::showRequested);

    SingleInstance desktop(name);
    EXPECT_EQ(desktop.claim(SingleInstance::Role::desktop), SingleInstance::Outcome::headlessRunning);
    EXPECT_EQ(desktop.runningPid(), QCoreApplication::applicationPid());
    // What it prints names the process and how to end it.
    const QString text = startup::headlessRunningText(desktop.runningPid());
    EXPECT_TRUE(text.contains(QStringLiteral("already running without a window"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("kill ") + QString::number(QCoreApplication::applicationPid())));
    EXPECT_EQ(shown.count(), 0);

    QMetaObject::invokeMethod(running, [running] { delete running; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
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
