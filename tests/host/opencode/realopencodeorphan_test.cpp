// Kestrel killed with SIGKILL while the real OpenCode runs a stdio MCP server: OpenCode goes
// with it, the MCP server stays in OpenCode's old group, and the next start reaps it.
#include "host/opencode/opencodeprocess.h"
#include "support/fakeopencodeserver.h"
#include "support/realopencode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

bool alive(qint64 pid) { return OpenCodePidFile::member(pid).has_value(); }

TEST(RealOpenCodeOrphan, AKilledKestrelsMcpServerIsReapedAtTheNextStart)
{
    if (!QFileInfo(test::realOpenCode()).isExecutable())
        GTEST_SKIP() << "OpenCode 1.19.5 is not installed at " << test::realOpenCode().toStdString();

    QTemporaryDir workspace;
    const QString project = workspace.filePath(u"project"_s);
    const QString mark = workspace.filePath(u"mcp.pid"_s);
    ASSERT_TRUE(QDir().mkpath(project));
    {
        // The project's own configuration names the MCP server, so no other test meets it.
        const QJsonObject config{
            {u"$schema"_s, u"https://opencode.ai/config.json"_s},
            {u"mcp"_s, QJsonObject{{u"leaky"_s, QJsonObject{{u"type"_s, u"local"_s},
                                                             {u"command"_s, QJsonArray{QStringLiteral(KESTREL_ORPHAN_MAKER),
                                                                                       u"mcp"_s, mark}}}}}}};
        QFile file(project + u"/opencode.json"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
    }

    // Whatever way the test ends, no MCP server of its own is left behind.
    const auto sweep = qScopeGuard([&] {
        QFile left(mark);
        const qint64 pid = left.open(QIODevice::ReadOnly) ? left.readAll().toLongLong() : 0;
        if (pid > 1 && alive(pid))
            ::kill(pid_t(pid), SIGKILL);
    });
    QProcess kestrel;
    kestrel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    kestrel.start(QStringLiteral(KESTREL_ORPHAN_MAKER), {u"supervise"_s, workspace.path(), project});
    ASSERT_TRUE(kestrel.waitForStarted());
    QByteArrayList lines;
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil(
        [&] {
            while (kestrel.canReadLine())
                lines.append(kestrel.readLine().trimmed());
            return lines.contains("ready") || kestrel.state() == QProcess::NotRunning;
        },
        120s));
    ASSERT_TRUE(lines.contains("ready")) << lines.join('\n').toStdString();
    ASSERT_TRUE(lines.contains("mcp leaky connected")) << lines.join('\n').toStdString();
    qint64 opencode = 0;
    for (const QByteArray &line : std::as_const(lines)) {
        if (line.startsWith("opencode "))
            opencode = line.mid(9).toLongLong();
    }
    ASSERT_GT(opencode, 1);
    QFile markFile(mark);
    ASSERT_TRUE(markFile.open(QIODevice::ReadOnly));
    const qint64 mcp = markFile.readAll().toLongLong();
    ASSERT_GT(mcp, 1);
    ASSERT_EQ(OpenCodePidFile::member(mcp)->group, opencode) << "the MCP server runs in OpenCode's group";

    // No quit handler runs: OpenCode goes by its parent-death signal, the MCP server stays.
    kestrel.kill();
    ASSERT_TRUE(kestrel.waitForFinished(5000));
    ASSERT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return !alive(opencode); }, 20s));
    QThread::msleep(300);
    ASSERT_TRUE(alive(mcp)) << "the MCP server was to outlive OpenCode";
    const QString pidFile = workspace.filePath(u"opencode.pid"_s);
    ASSERT_TRUE(QFile::exists(pidFile));

    // The next start, as the app makes it: the supervisor over the same pid file.
    test::SupervisedOpenCode next(workspace.path());
    next.supervisor->reapOrphan();
    EXPECT_TRUE(test::FakeOpenCodeServer::waitUntil([&] { return !alive(mcp); }, 10s)) << "orphan " << mcp << " left";
    EXPECT_FALSE(QFile::exists(pidFile));
}

} // namespace
} // namespace kestrel
