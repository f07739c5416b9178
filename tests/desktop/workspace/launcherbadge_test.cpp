/*
 * Checks that LauncherBadge announces its count over D-Bus. The test starts a private bus daemon,
 * opens two named connections to it, and lets a listener on one record the Update signals that the
 * badge sends on the other. It then compares what was heard with the two signals expected. Without
 * a usable dbus-daemon the test is skipped.
 */
#include "desktop/workspace/launcherbadge.h"
#include "desktop/workspace/launcherentrylistener.h"

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace Qt::StringLiterals;

// A bus of the test's own, so nothing reaches the desktop of whoever runs the tests.
class PrivateBus {
public:
    // If the daemon is missing or prints nothing within five seconds, address stays empty, which
    // the test takes as the sign to skip.
    PrivateBus()
    {
        const QString daemon = QStandardPaths::findExecutable(u"dbus-daemon"_s);
        if (daemon.isEmpty())
            return;
        // --nofork keeps the daemon as this process's own child, so that kill() in the destructor
        // reaches it.
        m_daemon.start(daemon, {u"--session"_s, u"--nofork"_s, u"--print-address"_s});
        if (!m_daemon.waitForReadyRead(5000))
            return;
        address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        // These names must match the ones the test connects with.
        QDBusConnection::disconnectFromBus(u"badge"_s);
        QDBusConnection::disconnectFromBus(u"dock"_s);
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    QString address;

private:
    QProcess m_daemon;
};

TEST(LauncherBadgeTest, TheCountReachesTheDockAndZeroTakesTheBadgeAway)
{
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "no dbus-daemon here";
    QDBusConnection sender = QDBusConnection::connectToBus(bus.address, u"badge"_s);
    QDBusConnection dock = QDBusConnection::connectToBus(bus.address, u"dock"_s);
    ASSERT_TRUE(sender.isConnected());
    ASSERT_TRUE(dock.isConnected());
    LauncherEntryListener listener;
    // The empty service and path accept the signal from any sender and object.
    ASSERT_TRUE(dock.connect(QString(), QString(), u"com.canonical.Unity.LauncherEntry"_s, u"Update"_s, &listener,
                             SLOT(update(QString, QVariantMap))));

    LauncherBadge badge(sender, u"application://kestrel.desktop"_s);
    badge.setCount(0); // nothing shown yet: nothing to take away
    badge.setCount(2);
    badge.setCount(2); // no change, no signal
    badge.setCount(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.heard.size() >= 2; }, 5000));
    // Gives a surplus signal time to arrive; otherwise the check for exactly two could pass too
    // early.
    QTest::qWait(100);
    ASSERT_EQ(listener.heard.size(), 2);
    const struct {
        qint64 count;
        bool visible;
    } expected[] = {{2, true}, {0, false}};
    for (qsizetype i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto &heard = listener.heard[i];
        EXPECT_EQ(heard.appUri, u"application://kestrel.desktop"_s);
        // toLongLong() also converts narrower integers, so the type is checked by itself.
        EXPECT_EQ(heard.properties.value(u"count"_s).metaType(), QMetaType::fromType<qlonglong>());
        EXPECT_EQ(heard.properties.value(u"count"_s).toLongLong(), expected[i].count);
        EXPECT_EQ(heard.properties.value(u"count-visible"_s).toBool(), expected[i].visible);
    }
}

} // namespace
} // namespace kestrel::test
