/*
 * Tests service advertising through a folder of JSON files, one per advertiser, using temporary
 * directories. A publisher writes and withdraws its entry, browse() reads the folder back filtered
 * by type, and removeDeadEntries() clears what ended processes left. Liveness hangs on the pid
 * stored in an entry, so the tests use their own pid for live entries and very high numbers for
 * dead ones. The last test lets the publisher choose its backend and accepts either outcome.
 */
#include "kit/net/dnssd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace kestrel {
namespace {

const QString kType = QStringLiteral("_kestrelapp._tcp");

TEST(DnsSdFolderRegistry, PublishesReplacesAndWithdraws)
{
    QTemporaryDir dir;
    // QTemporaryDir creates only its own directory, so the publisher has to create this subfolder
    // itself.
    const QString folder = dir.filePath(QStringLiteral("services"));
    DnsSdPublisher publisher(DnsSdPublisher::Mode::folderOnly, folder);
    // The spy must exist before publish(), or the first backend change would go uncounted.
    QSignalSpy backends(&publisher, &DnsSdPublisher::backendChanged);

    publisher.publish(kType, 8766);
    EXPECT_EQ(publisher.backend(), DnsSdPublisher::Backend::folder);
    auto found = DnsSdRegistry::browse(folder, kType);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].port, 8766);
    EXPECT_EQ(found[0].pid, qint64(::getpid()));
    EXPECT_EQ(found[0].name, publisher.serviceName());
    EXPECT_TRUE(DnsSdRegistry::browse(folder, QStringLiteral("_other._tcp")).isEmpty());

    publisher.publish(kType, 9000); // a new port replaces the old entry
    found = DnsSdRegistry::browse(folder, kType);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].port, 9000);

    publisher.withdraw();
    EXPECT_EQ(publisher.backend(), DnsSdPublisher::Backend::none);
    EXPECT_TRUE(DnsSdRegistry::browse(folder, kType).isEmpty());
    // One change to the folder backend and one back to none are the minimum; extra signals are
    // tolerated.
    EXPECT_GE(backends.count(), 2);
}

TEST(DnsSdFolderRegistry, BrowseSkipsDeadAdvertisersAndDamagedEntries)
{
    QTemporaryDir dir;
    // An ASSERT inside this lambda returns from the lambda only, not from the test.
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    // This pid is far above the largest that Linux hands out (4194304), so no running process can
    // own it.
    write("dead.json", R"({"name":"a","type":"_kestrelapp._tcp","host":"a","port":1,"pid":2147483000})");
    write("garbage.json", "{not json");
    // The pid is alive here, which leaves the port, above 65535, as the only reason to skip the
    // entry.
    write("badport.json", QByteArray(R"({"name":"b","type":"_kestrelapp._tcp","host":"b","port":70000,"pid":)")
                              + QByteArray::number(::getpid()) + "}");
    write("big.json", QByteArray(8192, ' '));
    write("live.json", QByteArray(R"({"name":"c","type":"_kestrelapp._tcp","host":"c","port":8766,"pid":)")
                           + QByteArray::number(::getpid()) + "}");
    const auto found = DnsSdRegistry::browse(dir.path(), kType);
    // One unusable file must not end the scan: the single live entry is still found among four bad
    // ones.
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].name, QStringLiteral("c"));
}

// At start, what killed advertisers left goes; a live one's entry and every file that is not a
// publisher's entry stay.
TEST(DnsSdFolderRegistry, DeadAdvertisersEntriesAreRemoved)
{
    QTemporaryDir dir;
    const QByteArray live = QByteArray::number(::getpid());
    // The pid in the content is passed separately from the one in the file name, so a case can
    // make the two disagree.
    const auto entry = [](const QByteArray &pid, const QByteArray &port) -> QByteArray {
        return R"({"name":"a","type":"_kestrelapp._tcp","host":"a","port":)" + port + R"(,"pid":)" + pid + "}";
    };
    const struct {
        const char *name;
        QByteArray content;
        bool stays;
    } cases[] = {
        {"desk._kestrelapp._tcp.2147483000.8766.json", entry("2147483000", "8766"), false},
        {"desk._kestrelapp._tcp.2147483001.8767.json", entry("2147483001", "8767"), false},
        {"desk._kestrelapp._tcp.LIVE.8766.json", entry(live, "8766"), true},
        // The name and the content must agree: someone else's file that merely looks alike stays.
        {"desk._kestrelapp._tcp.2147483002.8766.json", entry("2147483003", "8766"), true},
        {"notes.json", entry("2147483000", "8766"), true},
        {"desk._kestrelapp._tcp.2147483004.8766.json", "{not json", true},
    };
    for (const auto &c : cases) {
        // LIVE stands for this process's pid, known only at run time. The file closes at the end
        // of each pass, so its content is on disk before the cleanup reads it.
        QFile file(dir.filePath(QString::fromUtf8(c.name).replace(QStringLiteral("LIVE"), QString::fromLatin1(live))));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
    }
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.json"));
    {
        QFile target(elsewhere);
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
        target.write(entry("2147483005", "8766"));
    }
    // Name and content agree on a dead pid, so as a regular file this would be removed. Being a
    // symbolic link, it must stay, and so must its target.
    const QString link = dir.filePath(QStringLiteral("desk._kestrelapp._tcp.2147483005.8766.json"));
    ASSERT_TRUE(QFile::link(elsewhere, link));

    // Only the first two cases qualify: a dead pid, and a file name that matches the content.
    EXPECT_EQ(DnsSdRegistry::removeDeadEntries(dir.path()), 2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QFile::exists(dir.filePath(QString::fromUtf8(c.name).replace(QStringLiteral("LIVE"),
                                                                                QString::fromLatin1(live)))),
                  c.stays);
    }
    // isSymLink() looks at the link itself, whereas QFile::exists() follows links, so link and
    // target are checked separately.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFile::exists(elsewhere));
}

TEST(DnsSdPublisher, AutomaticModeAdvertisesOneWayOrTheOther)
{
    QTemporaryDir dir;
    DnsSdPublisher publisher(DnsSdPublisher::Mode::automatic, dir.path());
    publisher.publish(kType, 8766);
    // With a daemon the outcome arrives later; without one the folder is used at once.
    if (publisher.backend() == DnsSdPublisher::Backend::none)
        QSignalSpy(&publisher, &DnsSdPublisher::backendChanged).wait(5000);
    EXPECT_NE(publisher.backend(), DnsSdPublisher::Backend::none);
}

} // namespace
} // namespace kestrel
