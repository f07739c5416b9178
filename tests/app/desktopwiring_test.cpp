#include "app/application.h"
#include "app/desktopwiring.h"
#include "app/modelsourcesadapter.h"
#include "desktop/pages/modelsourcespage.h"
#include "host/link/connectedclients.h"
#include "host/link/remoteserver.h"
#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/opencode/opencodeprocess.h"
#include "kit/core/settings.h"
#include "support/freeport.h"
#include "support/modelendpoint.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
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

    // The menu offers the restart for whatever waits on it; the model sources page speaks only
    // of its own model list, not of an MCP server saved on another page.
    ModelSourcesAdapter page(ModelSourceStore::shared(), nullptr, nullptr);
    ModelSourceStore::shared().needRestartFor(ModelSourceStore::RestartCause::mcpServers);
    EXPECT_TRUE(local.restartNeeded());
    EXPECT_FALSE(page.restartNeeded());
    ModelSourceStore::shared().setRestartNeeded(true);
    EXPECT_TRUE(page.restartNeeded());
    ModelSourceStore::shared().setRestartNeeded(false);
    EXPECT_FALSE(local.restartNeeded());
    EXPECT_FALSE(page.restartNeeded());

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

// What holds the server's port is found off the main thread (it reads every process's
// descriptors), and then reaches what the windows and the tray say.
TEST(DesktopWiringTest, ATakenPortNamesItsHolderOnceFound)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    Settings::shared().setInteger(QString(RemoteServer::portKey), holder.serverPort());
    Settings::shared().setInteger(QString(McpRegistry::toolServerPortKey), freeLoopbackPort());
    Settings::shared().setString(QString(OpenCodeProcess::binaryKey), QStringLiteral(KESTREL_FAKE_OPENCODE));
    Application app;
    DesktopWiring wiring(app);
    const QString pid = QString::number(QCoreApplication::applicationPid());
    ASSERT_TRUE(QTest::qWaitFor([&] { return wiring.local().portConflict().holder.contains(pid); }, 10000))
        << wiring.local().portConflict().holder.toStdString();
    EXPECT_EQ(wiring.local().portConflict().port, holder.serverPort());
    const std::optional<QString> banner = wiring.local().bannerText();
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->contains(QStringLiteral("(process ") + pid + u')')) << banner->toStdString();
    app.opencode().stop();
}

// The tools' port held by another program is shown as the server's is: its holder in what the
// windows say, until the port is free again.
TEST(DesktopWiringTest, ATakenToolServerPortNamesItsHolderUntilItIsFree)
{
    auto holder = std::make_unique<QTcpServer>();
    ASSERT_TRUE(holder->listen(QHostAddress::LocalHost, 0));
    Settings::shared().setInteger(QString(RemoteServer::portKey), 0);
    Settings::shared().setInteger(QString(McpRegistry::toolServerPortKey), holder->serverPort());
    Settings::shared().setString(QString(OpenCodeProcess::binaryKey), QStringLiteral(KESTREL_FAKE_OPENCODE));
    Application app;
    DesktopWiring wiring(app);
    const QString pid = QString::number(QCoreApplication::applicationPid());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const auto &taken = wiring.local().toolPortTaken();
        return taken && taken->holder.contains(pid);
    }, 10000));
    const std::optional<QString> banner = wiring.local().bannerText();
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->contains(QStringLiteral("Port ") + QString::number(holder->serverPort()) +
                                 QStringLiteral(" is in use by ")))
        << banner->toStdString();
    EXPECT_TRUE(banner->contains(QStringLiteral("(process ") + pid + u')')) << banner->toStdString();
    EXPECT_TRUE(banner->contains(QStringLiteral("McpToolServerPort in ") + Settings::shared().filePath()));

    holder.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !wiring.local().toolPortTaken(); }, 15000)) << "tried again";
    EXPECT_FALSE(wiring.local().bannerText());
    app.opencode().stop();
}

// What the settings file holds that Kestrel cannot take reaches the windows, and a damaged
// file the tray too.
TEST(DesktopWiringTest, TheSettingsNoticesReachTheWindowsAndTheTray)
{
    Settings::shared().setInteger(QString(RemoteServer::portKey), 0);
    Settings::shared().setInteger(QString(McpRegistry::toolServerPortKey), freeLoopbackPort());
    Application app;
    DesktopWiring wiring(app);
    EXPECT_TRUE(wiring.local().settingsNotes().isEmpty());
    ASSERT_TRUE(Settings::shared().sync());
    {
        QFile file(Settings::shared().filePath());
        ASSERT_TRUE(file.open(QIODevice::Append));
        // Under [General] whatever the window wrote last.
        file.write("[General]\nAskOwnerBeforeApproval=maybe\n");
    }
    Settings::shared().reload();
    ASSERT_EQ(wiring.local().settingsNotes().size(), 1);
    EXPECT_TRUE(wiring.local().settingsNotes().first().text.startsWith(QStringLiteral("AskOwnerBeforeApproval=maybe")));
    EXPECT_TRUE(wiring.local().settingsNotes().first().brief.isEmpty()) << "a bad value is the windows' to say";
    EXPECT_TRUE(wiring.local().bannerText()->contains(QStringLiteral("is neither true nor false")));

    {
        QFile file(Settings::shared().filePath());
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("this line is no setting\n");
    }
    Settings::shared().reload();
    ASSERT_EQ(wiring.local().settingsNotes().size(), 2);
    EXPECT_FALSE(wiring.local().settingsNotes().first().brief.isEmpty()) << "the tray says a damaged file";
    Settings::shared().remove(QStringLiteral("AskOwnerBeforeApproval"));
}

} // namespace
} // namespace kestrel::test
