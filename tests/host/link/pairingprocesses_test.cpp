#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/pairingcloud.h"

#include "support/await.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

// One device as a process of its own: its own XDG home, the cloud folder shared.
class PeerProcess {
public:
    explicit PeerProcess(const QStringList &arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(QString::fromLatin1(name), m_home.path() + u'/' + QString::fromLatin1(name));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KESTREL_PAIRING_PEER), arguments);
    }
    ~PeerProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    // The next line of output that starts with the prefix, with the prefix cut; earlier
    // lines are skipped. Nothing when the process ends or says nothing of it in time.
    std::optional<QString> next(const QString &prefix, std::chrono::milliseconds within = std::chrono::seconds(30))
    {
        QDeadlineTimer deadline(within);
        for (;;) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(prefix))
                    return line.mid(prefix.size());
            }
            if (deadline.hasExpired() || !m_process.waitForReadyRead(int(deadline.remainingTime())))
                return std::nullopt;
        }
    }
    // Written at once: nothing else runs this process's event loop while a test waits on another.
    void send(const QByteArray &line)
    {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(5000);
    }

private:
    QTemporaryDir m_home;
    QProcess m_process;
};

TEST(PairingProcesses, TwoDevicesPairThroughASharedFolderAndServeEachOther)
{
    QTemporaryDir cloud;
    PeerProcess a({u"pair"_s, cloud.path(), u"Studio"_s});
    PeerProcess b({u"pair"_s, cloud.path(), u"Laptop"_s});
    const auto aPort = a.next(u"port "_s);
    const auto bPort = b.next(u"port "_s);
    ASSERT_TRUE(aPort && bPort);

    const auto aCode = a.next(u"code "_s);
    const auto bCode = b.next(u"code "_s);
    ASSERT_TRUE(aCode && bCode);
    EXPECT_EQ(aCode->size(), 6);
    EXPECT_EQ(*aCode, *bCode);

    // Before pairing, neither lets the other in.
    a.send("connect " + bPort->toUtf8());
    EXPECT_EQ(a.next(u"refused"_s), u""_s);

    a.send("approve");
    b.send("approve");
    const auto aPaired = a.next(u"paired "_s);
    const auto bPaired = b.next(u"paired "_s);
    ASSERT_TRUE(aPaired && bPaired);
    EXPECT_NE(*aPaired, *bPaired);
    FolderCloudDatabase shared(cloud.path());
    const QStringList directory = test::await(PairingCloud(shared, {}).directory());
    EXPECT_EQ(QSet<QString>(directory.begin(), directory.end()), (QSet<QString>{*aPaired, *bPaired}))
        << "each stored the other under the id it published";

    // Each running server took the new peer in without a restart.
    EXPECT_TRUE(a.next(u"peers changed"_s));
    EXPECT_TRUE(b.next(u"peers changed"_s));
    a.send("connect " + bPort->toUtf8());
    EXPECT_EQ(a.next(u"authenticated"_s), u""_s);
    b.send("connect " + aPort->toUtf8());
    EXPECT_EQ(b.next(u"authenticated"_s), u""_s);
}

TEST(PairingProcesses, ConcurrentSavesFromTwoProcessesLoseNothing)
{
    constexpr int count = 500;
    QTemporaryDir cloud;
    {
        PeerProcess a({u"stress"_s, cloud.path(), u"A"_s, QString::number(count)});
        PeerProcess b({u"stress"_s, cloud.path(), u"B"_s, QString::number(count)});
        ASSERT_EQ(a.next(u"done"_s, std::chrono::minutes(4)), u""_s);
        ASSERT_EQ(b.next(u"done"_s, std::chrono::minutes(4)), u""_s);
    }
    FolderCloudDatabase db(cloud.path());
    const QStringList directory = test::await(PairingCloud(db, {}).directory());
    QSet<QString> expected{u"stress"_s};
    for (const char *tag : {"A", "B"}) {
        for (int i = 0; i < count; ++i)
            expected.insert(QString::fromLatin1(tag) + u'-' + QString::number(i));
    }
    EXPECT_EQ(directory.size(), expected.size()) << "no id twice";
    EXPECT_EQ(QSet<QString>(directory.begin(), directory.end()), expected);
    for (const QString &id : expected)
        ASSERT_TRUE(db.fetchNow(PairingCloud::deviceRecordName(id))) << qPrintable(id);

    const auto fields = db.fetchNow(u"stress-fields"_s);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->fields.size(), 2 * count);

    // The shared record holds the last of each process's own fields.
    const auto shared = PeerRecord::read(*db.fetchNow(u"device-stress"_s));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->endpoints, QStringList{u"A-499"_s});
    EXPECT_EQ(shared->approvedAt, Date{499});
}

} // namespace
} // namespace kestrel
