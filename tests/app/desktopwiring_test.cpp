#include "app/application.h"
#include "app/desktopwiring.h"
#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/server/connectedclients.h"
#include "host/server/remoteserver.h"
#include "kit/core/settings.h"
#include "support/freeport.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

// What the desktop reads of this machine follows the services, and its commands reach them.
TEST(DesktopWiringTest, LocalServicesFollowTheServices)
{
    Settings::shared().setInteger(QString(RemoteServer::portKey), 0);
    Settings::shared().setInteger(QString(McpRegistry::toolServerPortKey), freeLoopbackPort());
    Application app;
    DesktopWiring wiring(app);
    LocalServices &local = wiring.local();

    EXPECT_EQ(local.openCode(), (LocalServices::OpenCode{LocalServices::OpenCode::Kind::stopped,
                                                         QStringLiteral("OpenCode stopped")}));

    ConnectedClients &clients = ConnectedClients::shared();
    const QUuid workspace = clients.connected(QStringLiteral("This Mac"), true);
    const QUuid phone = clients.connected(QStringLiteral("Ada's iPhone"), false);
    EXPECT_EQ(local.phoneName(), QStringLiteral("Ada's iPhone"));
    clients.disconnected(phone);
    EXPECT_EQ(local.phoneName(), std::nullopt);
    EXPECT_EQ(local.clients().size(), 1);
    clients.disconnected(workspace);

    ModelSourceStore::shared().setRestartNeeded(true);
    EXPECT_TRUE(local.restartNeeded());
    ModelSourceStore::shared().setRestartNeeded(false);

    // Pausing from the menu pauses the server, and the menu hears of it.
    ASSERT_TRUE(local.commands.setPaused);
    local.commands.setPaused(true);
    EXPECT_TRUE(app.server().paused());
    EXPECT_TRUE(local.paused());
    local.commands.setPaused(false);
    EXPECT_FALSE(local.paused());
}

} // namespace
} // namespace kestrel::test
