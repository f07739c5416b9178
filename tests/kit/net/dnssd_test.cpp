#include "kit/net/dnssd.h"

#include <QDir>
#include <QFile>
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
    const QString folder = dir.filePath(QStringLiteral("services"));
    DnsSdPublisher publisher(DnsSdPublisher::Mode::folderOnly, folder);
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
    EXPECT_GE(backends.count(), 2);
}

TEST(DnsSdFolderRegistry, BrowseSkipsDeadAdvertisersAndDamagedEntries)
{
    QTemporaryDir dir;
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("dead.json", R"({"name":"a","type":"_kestrelapp._tcp","host":"a","port":1,"pid":2147483000})");
    write("garbage.json", "{not json");
    write("badport.json", QByteArray(R"({"name":"b","type":"_kestrelapp._tcp","host":"b","port":70000,"pid":)")
                              + QByteArray::number(::getpid()) + "}");
    write("big.json", QByteArray(8192, ' '));
    write("live.json", QByteArray(R"({"name":"c","type":"_kestrelapp._tcp","host":"c","port":8766,"pid":)")
                           + QByteArray::number(::getpid()) + "}");
    const auto found = DnsSdRegistry::browse(dir.path(), kType);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].name, QStringLiteral("c"));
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
