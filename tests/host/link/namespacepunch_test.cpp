// Two Kestrel processes behind two NATs of their own, in network namespaces this test builds:
// the device punches through to the Mac by way of a STUN responder on the simulated public
// segment, and the Mac's server answers it over the punched stream. Runs as root only.
#include "kit/core/settings.h"
#include "kit/net/udpsocket.h"
#include "kit/punch/punchtransport.h"
#include "support/netlab.h"
#include "support/punchreadings.h"
#include "support/stunresponder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
using Node = NetLab::Node;

constexpr quint16 stunPort = 3478;

// One side's XDG home and the punch_peer processes run in it.
class Side {
public:
    Side(const QString &root, const NetLab &lab, Node node) : m_root(root), m_lab(lab), m_node(node)
    {
        for (const char *folder : {"config", "data", "cache"})
            QDir().mkpath(m_root + u'/' + QLatin1StringView(folder));
    }
    ~Side() { stop(); }

    void configure(const QString &cloud)
    {
        Settings settings(m_root + u"/config/kestrel/settings.ini"_s);
        settings.setString(u"StunServers"_s, u"%1:%2"_s.arg(QLatin1StringView(NetLab::publicAddress)).arg(stunPort));
        settings.setString(u"CloudFolder"_s, cloud);
    }

    // Runs a short command outside the namespaces to its end; its first output line.
    QString once(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(KESTREL_PUNCH_PEER), arguments);
        EXPECT_TRUE(process.waitForFinished(30000)) << qPrintable(arguments.join(u' '));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        return QString::fromUtf8(process.readAllStandardOutput()).section(u'\n', 0, 0);
    }

    // Starts a long command inside this side's namespace.
    void start(const QStringList &arguments)
    {
        m_process.setProcessEnvironment(environment());
        m_process.start(QStringLiteral("ip"), m_lab.inside(m_node, QStringLiteral(KESTREL_PUNCH_PEER), arguments));
        m_output.clear();
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        });
    }

    // Waits for a line that starts with prefix, spinning the event loop; the line, or nothing.
    std::optional<QString> waitForLine(const QString &prefix, std::chrono::milliseconds limit)
    {
        std::optional<QString> found;
        (void)QTest::qWaitFor(
            [&] {
                for (const QString &line : m_output.split(u'\n', Qt::SkipEmptyParts)) {
                    if (line.startsWith(prefix) || line.startsWith(u"failed"_s)) {
                        found = line;
                        return true;
                    }
                }
                return m_process.state() == QProcess::NotRunning;
            },
            int(limit.count()));
        return found;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // What the process said on both channels so far, for a failure's message.
    QString log()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_output + m_log + QStringLiteral("(exit %1)\n").arg(m_process.exitCode());
    }
    QProcess &process() { return m_process; }

private:
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, m_root);
        env.insert(u"XDG_CONFIG_HOME"_s, m_root + u"/config"_s);
        env.insert(u"XDG_DATA_HOME"_s, m_root + u"/data"_s);
        env.insert(u"XDG_CACHE_HOME"_s, m_root + u"/cache"_s);
        env.insert(u"QT_LOGGING_RULES"_s, u"kestrel.punch.info=true"_s);
        return env;
    }

    QString m_root;
    const NetLab &m_lab;
    Node m_node;
    QProcess m_process;
    QString m_output;
    QString m_log;
};

TEST(NamespacePunchTest, ADeviceBehindOneNatReadsAFileFromAMacBehindAnotherOverALossyLink)
{
    if (const auto why = NetLab::unavailable())
        GTEST_SKIP() << "cannot build network namespaces: " << qPrintable(*why);
    // The Mac's public link: 50 ms each way, 5 % lost, some packets overtaking, some twice.
    NetLab lab(LinkImpairment{50ms, 0.05, 0.05, 0.01});
    if (lab.error())
        GTEST_SKIP() << "cannot build network namespaces: " << qPrintable(*lab.error());

    std::unique_ptr<StunResponder> stun;
    {
        NetLab::Entered in(lab, Node::pub);
        ASSERT_TRUE(in.ok());
        stun = std::make_unique<StunResponder>(QString::fromLatin1(NetLab::publicAddress), stunPort);
    }

    QTemporaryDir dir;
    const QString cloud = dir.filePath(u"cloud"_s);
    const QString project = dir.filePath(u"project"_s);
    QDir().mkpath(project);
    QByteArray content(10 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(21);
    random.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    QFile file(project + u"/clip.mp4"_s);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
    file.close();

    Side mac(dir.filePath(u"mac"_s), lab, Node::hostA);
    Side phone(dir.filePath(u"phone"_s), lab, Node::hostB);
    mac.configure(cloud);
    phone.configure(cloud);
    const QStringList macIdentity = mac.once({u"identity"_s}).split(u' ');
    const QStringList phoneIdentity = phone.once({u"identity"_s}).split(u' ');
    ASSERT_EQ(macIdentity.size(), 3);
    ASSERT_EQ(phoneIdentity.size(), 3);
    EXPECT_EQ(mac.once({u"pair"_s, phoneIdentity[1], u"Phone"_s, u"phone"_s, phoneIdentity[2]}), u"paired"_s);
    EXPECT_EQ(phone.once({u"pair"_s, macIdentity[1], u"Mac"_s, u"mac"_s, macIdentity[2]}), u"paired"_s);

    mac.start({u"serve"_s, project});
    const auto listening = mac.waitForLine(u"listening "_s, 20s);
    ASSERT_TRUE(listening && listening->startsWith(u"listening "_s)) << qPrintable(mac.log());

    phone.start({u"dial"_s, project, u"clip.mp4"_s});
    const auto projects = phone.waitForLine(u"projects "_s, 90s);
    ASSERT_TRUE(projects) << qPrintable(phone.log()) << qPrintable(mac.log());
    ASSERT_TRUE(projects->startsWith(u"projects "_s)) << qPrintable(*projects) << qPrintable(phone.log());
    EXPECT_TRUE(projects->mid(9).split(u',').contains(project)) << qPrintable(*projects);
    const auto read = phone.waitForLine(u"file "_s, 180s);
    ASSERT_TRUE(read) << qPrintable(phone.log()) << qPrintable(mac.log());
    EXPECT_EQ(*read, u"file %1 %2"_s.arg(content.size()).arg(
                         QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())));
    EXPECT_TRUE(QTest::qWaitFor([&] { return phone.process().state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(phone.process().exitCode(), 0) << qPrintable(phone.log());

    // The device reached the Mac through the Mac's NAT, never at its private address.
    const QString phoneLog = phone.log();
    EXPECT_FALSE(phoneLog.contains(u"punched path to %1:"_s.arg(QLatin1StringView(NetLab::hostAAddress))));
    EXPECT_TRUE(phoneLog.contains(u"punched path to %1:"_s.arg(QLatin1StringView(NetLab::natAAddress))))
        << qPrintable(phoneLog);
    EXPECT_GT(lab.counts().dropped, 0u);
    mac.stop();
}

TEST(NamespacePunchTest, BothReadersRead10MBBehindANatWithFewDuplicates)
{
    if (const auto why = NetLab::unavailable())
        GTEST_SKIP() << "cannot build network namespaces: " << qPrintable(*why);
    // The path between two machines behind NATs on links of 50 ms and 2 % loss each, as one
    // link: 100 ms each way, 4 % lost each way, a few packets overtaking, the delay swinging by
    // up to 8 ms.
    NetLab lab(LinkImpairment{100ms, 0.04, 0.01, 0, 8ms});
    if (lab.error())
        GTEST_SKIP() << "cannot build network namespaces: " << qPrintable(*lab.error());
    QByteArray content(10 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(33).fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);

    // This side's own client first, the anchor of the figures; then the phone built from the
    // stream's description alone.
    const Reading own = readWithOwnClient(lab, content, 300s);
    ASSERT_TRUE(own.complete);
    const Reading phone = readWithCumulativeAckPhone(lab, content, 300s);
    ASSERT_TRUE(phone.complete);
    const double megabytes = double(content.size()) / (1024 * 1024);
    std::printf("own client %.1f s (%.2f MB/s), %.1f %% of its data packets duplicates; phone %.1f s (%.2f MB/s), "
                "%.0f %% of the own client's goodput, %.1f %% duplicates; link dropped %llu\n",
                own.seconds, megabytes / own.seconds, 100 * own.duplicateShare(), phone.seconds,
                megabytes / phone.seconds, 100 * own.seconds / phone.seconds, 100 * phone.duplicateShare(),
                static_cast<unsigned long long>(lab.counts().dropped));
    // The 5 % goal is judged by bench_punch_cumulative_ack on a quiet machine: here the link's
    // emulator shares the cores with the rest of the suite, and a stall of it is repeated sends
    // no stream could avoid. What the suite catches is a stream that resends wholesale.
    EXPECT_LT(own.duplicateShare(), 0.20);
    EXPECT_LT(phone.duplicateShare(), 0.20);
    EXPECT_EQ(phone.beyondBuffer, 0);
}

} // namespace
} // namespace kestrel::test
