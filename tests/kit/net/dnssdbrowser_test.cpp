/*
 * Runs a browser against a shared registry folder while publishers come and go. Results reach it
 * through the event loop after start() has returned, so each step waits for a condition instead of
 * reading the list at once. Cancelling has to end the reports even if the folder changes again.
 */
#include "kit/net/dnssdbrowser.h"

#include "kit/net/dnssd.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrel {
namespace {

const QString kType = QStringLiteral("_kestrelapp._tcp");

TEST(DnsSdBrowser, FollowsTheFolderRegistryUntilCancelled)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("services"));
    DnsSdPublisher first(DnsSdPublisher::Mode::folderOnly, folder);
    first.publish(kType, 9001);
    DnsSdPublisher otherKind(DnsSdPublisher::Mode::folderOnly, folder);
    // An entry of another type in the same folder must not appear in the results.
    otherKind.publish(QStringLiteral("_other._tcp"), 9009);

    DnsSdBrowser browser(DnsSdBrowser::Mode::folderOnly, folder);
    QSignalSpy reports(&browser, &DnsSdBrowser::resultsChanged);
    browser.start(kType);
    EXPECT_EQ(browser.backend(), DnsSdBrowser::Backend::folder);
    EXPECT_EQ(reports.count(), 0); // never from inside start()
    ASSERT_TRUE(reports.wait(2000));
    const DnsSdBrowser::Endpoint expected{first.serviceName(), QStringLiteral("127.0.0.1"), 9001, true};
    EXPECT_EQ(browser.results(), QList<DnsSdBrowser::Endpoint>{expected});

    // A Kestrel that starts while we browse is seen, and so is one that stops.
    DnsSdPublisher second(DnsSdPublisher::Mode::folderOnly, folder);
    second.publish(kType, 9002);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser.results().size() == 2; }, 5000));
    first.withdraw();
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser.results().size() == 1; }, 5000));
    EXPECT_EQ(browser.results().first().port, 9002);

    browser.cancel();
    // The count is taken after cancel(), then a new entry is published; running the event loop for
    // 100 ms gives a late report the chance to show up.
    const int before = reports.count();
    first.publish(kType, 9001);
    QTest::qWait(100);
    EXPECT_EQ(reports.count(), before);
}

} // namespace
} // namespace kestrel
