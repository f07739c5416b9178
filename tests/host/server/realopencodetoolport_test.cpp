// The app's own tool server when another program held its port while OpenCode started: once the
// port is the app's again, the pinned OpenCode release reaches the tools without a restart.
#include "host/mcp/toolserver.h"
#include "kit/model/project.h"
#include "support/await.h"
#include "support/freeport.h"
#include "support/manualtimers.h"
#include "support/realopencodefixture.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// The fixture is static because one OpenCode process serves the whole suite, and the port has to
// be taken before that process first tries the registered entry.
class RealOpenCodeSquattedToolPort : public test::RealOpenCodeFixture {
protected:
    static void SetUpTestSuite()
    {
        // The callback prepares everything OpenCode will meet and reports whether the scene is
        // set: false if the squatter could not listen, or if the tool server got a listener in
        // spite of it.
        startOpenCode([] {
            toolDir = new QTemporaryDir;
            toolSettings = new Settings(toolDir->filePath(u"settings.ini"_s));
            // Another program holds the port: it takes connections and closes them unanswered.
            squatter = new QTcpServer;
            if (!squatter->listen(QHostAddress::LocalHost, test::freeLoopbackPort()))
                return false;
            QObject::connect(squatter, &QTcpServer::newConnection, squatter, [] {
                // One signal may stand for several waiting connections, so the queue is drained
                // until it returns null.
                while (QTcpSocket *socket = squatter->nextPendingConnection()) {
                    socket->close();
                    socket->deleteLater();
                }
            });
            // The squatter's port must be in the settings before the entry is registered and the
            // tool server starts, so that both collide with it.
            toolSettings->setInteger(QString(McpRegistry::toolServerPortKey), squatter->serverPort());
            registry = new McpRegistry(McpRegistry::globalConfigPath(), *toolSettings, toolKeychain, toolSources);
            // Looked up at each call rather than now, since OpenCode is still to be started.
            registry->adapter = [] { return opencode->adapter(); };
            registry->registerToolServer();
            // Retries wait on the manual timers, so none happens until the test advances them.
            tools = new ToolServer(*registry, &toolTimers);
            tools->start();
            QDir().mkpath(Project::chatsFolder());
            test::prepareOffline({Project::chatsFolder() + u"/.opencode"_s});
            return tools->listener() == nullptr;
        });
    }
    static void TearDownTestSuite()
    {
        // OpenCode stops first, then each object goes before the ones it was built on: tools,
        // registry, settings, and last the folder holding the settings file.
        stopOpenCode();
        delete tools;
        delete registry;
        delete squatter;
        delete toolSettings;
        delete toolDir;
        tools = nullptr;
        registry = nullptr;
        squatter = nullptr;
        toolSettings = nullptr;
        toolDir = nullptr;
    }

    static std::optional<OpenCodeAdapter::McpStatus> kestrelStatus()
    {
        // Both a failed query and a missing entry give nullopt, so a polling caller simply asks
        // again.
        auto servers = test::await(opencode->adapter()->mcpServers(Project::chatsFolder()));
        if (!servers || !servers->contains(u"kestrel"_s))
            return std::nullopt;
        return servers->value(u"kestrel"_s);
    }

    static inline QTemporaryDir *toolDir = nullptr;
    static inline Settings *toolSettings = nullptr;
    static inline MemoryKeychain toolKeychain;
    static inline ModelSourceStore toolSources;
    static inline McpRegistry *registry = nullptr;
    static inline ToolServer *tools = nullptr;
    static inline QTcpServer *squatter = nullptr;
    static inline test::ManualTimers toolTimers;
};

TEST_F(RealOpenCodeSquattedToolPort, OnceThePortIsFreeOpenCodeReachesTheToolsWithoutARestart)
{
    if (!ready())
        return;
    // OpenCode met the other program, with the old token, and gave the entry up.
    const auto before = kestrelStatus();
    // The entry must be listed yet not connected; a missing entry would prove nothing about the
    // port.
    ASSERT_TRUE(before.has_value());
    EXPECT_NE(before->status, u"connected"_s);

    // The port has to be free before the timers move, or the one retry this advance triggers would
    // fail again.
    squatter->close();
    toolTimers.advance(ToolServer::retryDelay);
    ASSERT_NE(tools->listener(), nullptr);

    std::optional<OpenCodeAdapter::McpStatus> after;
    // OpenCode runs on real time, not on the manual timers, so its status is polled.
    EXPECT_TRUE(test::FakeOpenCodeServer::waitUntil(
        [&] {
            after = kestrelStatus();
            return after && after->status == u"connected"_s;
        },
        60s))
        << (after ? QString(after->status + u' ' + after->error.value_or(QString())).toStdString() : "no status");
}

} // namespace
} // namespace kestrel
