#include "app/commandline.h"
#include "app/singleinstance.h"

#include <QSignalSpy>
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
    ASSERT_EQ(first.claim(true), SingleInstance::Outcome::first);
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    SingleInstance second(name);
    EXPECT_EQ(second.claim(true), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(shown.wait(5000));

    // A headless launch finds the first without asking it to show anything: after it, only the
    // next launch that asks is counted.
    SingleInstance headless(name);
    EXPECT_EQ(headless.claim(false), SingleInstance::Outcome::handedOver);
    SingleInstance third(name);
    EXPECT_EQ(third.claim(true), SingleInstance::Outcome::handedOver);
    EXPECT_TRUE(shown.wait(5000));
    EXPECT_EQ(shown.count(), 2);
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
