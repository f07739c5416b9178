#include "app/application.h"
#include "app/desktopwiring.h"
#include "desktop/pages/modelsourcespage.h"
#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/server/connectedclients.h"
#include "host/server/remoteserver.h"
#include "kit/core/settings.h"
#include "support/freeport.h"
#include "support/modelendpoint.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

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

// "Review Model Changes…" opens the workspace on the model sources page with the review sheet
// open, and the request is taken by the page rather than dropped on the way.
TEST(DesktopWiringTest, ReviewModelChangesOpensTheReviewSheet)
{
    Settings::shared().setInteger(QString(RemoteServer::portKey), 0);
    Settings::shared().setInteger(QString(McpRegistry::toolServerPortKey), freeLoopbackPort());
    ModelEndpoint endpoint;
    endpoint.setModels(QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("menu-model")}}});
    ModelSourceStore &sources = ModelSourceStore::shared();
    ModelSource source;
    source.providerID = QStringLiteral("menureview");
    source.baseURL = endpoint.baseURL();
    ASSERT_EQ(sources.upsert(source), std::nullopt);
    QCoro::waitFor(sources.checkAll());
    ASSERT_EQ(sources.pending().size(), 1);

    Application app;
    DesktopWiring wiring(app);
    ASSERT_TRUE(wiring.local().commands.requestModelReview);
    wiring.local().commands.requestModelReview();
    WorkspaceWindow *window = wiring.shell().workspaceWindow();
    ASSERT_TRUE(window);
    ModelSourcesPage *page = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        page = window->findChild<ModelSourcesPage *>();
        return page && page->reviewSheet();
    }, 5000)) << "the page with its review sheet";
    EXPECT_FALSE(sources.reviewRequested()) << "the page took the request";
    EXPECT_FALSE(wiring.local().reviewRequested());
    EXPECT_EQ(page->reviewSheet()->model().cards().size(), 1);

    // Put off, and asked for again from the menu while the page is on screen: open again.
    page->reviewSheet()->notNowButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->reviewSheet(); }, 5000));
    wiring.local().commands.requestModelReview();
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->reviewSheet() != nullptr; }, 5000));
    EXPECT_FALSE(sources.reviewRequested());
    delete page->reviewSheet();
    sources.remove(sources.sources().first().id);
}

} // namespace
} // namespace kestrel::test
