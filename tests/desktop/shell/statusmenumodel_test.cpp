/*
 * Checks the tray menu as plain data, with no QMenu built. A test puts state into the fixture's
 * services and peer store, then reads items() or symbol() of the model built over both, or counts
 * its changed signal. Lists are fetched again after a change, because one already held in a local
 * does not follow the services. The way back goes through trigger(), which is expected to end in a
 * callback of services.commands or in a signal of the model. Many expectations name a row by
 * index, so a new or moved menu line shows up here first.
 */
#include "desktop/shell/statusmenumodel.h"
#include "support/shellfixture.h"

#include <QSignalSpy>

namespace kestrel::test {
namespace {

using Item = StatusMenuModel::Item;
using Kind = StatusMenuModel::Item::Kind;
using Action = StatusMenuModel::Action;
using OpenCodeKind = LocalServices::OpenCode::Kind;

// U+FE0E after the warning sign asks for its plain text form instead of the emoji. Titles are
// compared exactly, so the selector has to stay in step with the model's own string.
const QString conflictLine = QStringLiteral("\u26A0\uFE0E Another copy of Kestrel is running \u2014 quit it");

// Gives one string per item and puts "---" for a divider without looking at its title, so one list
// comparison covers wording, order and grouping, and an index here is the same index in items().
QStringList titles(const QList<Item> &items)
{
    QStringList out;
    for (const Item &item : items)
        out.append(item.kind == Kind::divider ? QStringLiteral("---") : item.title);
    return out;
}

class StatusMenuModelTest : public ShellFixture {
protected:
    // As a member of the derived class it is built after the fixture's services and store and
    // destroyed before them, so both exist for as long as the model does.
    StatusMenuModel model{services, store};
};

TEST_F(StatusMenuModelTest, QuietMachineShowsTheBareMenu)
{
    // No peer, client or conflict is set, which is why no device line follows the OpenCode line
    // and the devices item reads as an offer to pair.
    services.setOpenCode({OpenCodeKind::running, QStringLiteral("OpenCode 1.19.5 · port 4096")});
    const QStringList expected = {
        QStringLiteral("OpenCode 1.19.5 · port 4096"),
        QStringLiteral("Restart OpenCode"),
        QStringLiteral("---"),
        QStringLiteral("Open Workspace"),
        QStringLiteral("Pair a Device…"),
        QStringLiteral("Pause Remote Access"),
        QStringLiteral("---"),
        QStringLiteral("Quit"),
    };
    EXPECT_EQ(titles(model.items()), expected);
    // Text lines cannot be chosen; the rest carry their actions.
    const QList<Item> items = model.items();
    // The indexes skip 2 and 6, which are the dividers in the list above.
    EXPECT_EQ(items[0].kind, Kind::text);
    EXPECT_EQ(items[0].action, Action::none);
    EXPECT_EQ(items[1].action, Action::restartOpenCode);
    EXPECT_EQ(items[3].action, Action::openWorkspace);
    EXPECT_EQ(items[4].action, Action::openDevices);
    EXPECT_EQ(items[5].action, Action::togglePause);
    EXPECT_EQ(items[7].action, Action::quit);
}

TEST_F(StatusMenuModelTest, EveryOpenCodeStateHasItsLineAndSymbol)
{
    struct Case {
        OpenCodeKind kind;
        QString line;
        QString symbol;
    };
    // The same line goes in as the service's text and comes out as the expected title, so the
    // model must pass the text on as it is. The symbol follows the kind instead: stopped and
    // failed share one.
    const Case cases[] = {
        {OpenCodeKind::running, QStringLiteral("OpenCode 1.19.5 · port 4096"),
         QStringLiteral("iphone.gen3.radiowaves.left.and.right")},
        {OpenCodeKind::starting, QStringLiteral("Starting OpenCode…"), QStringLiteral("ellipsis.circle")},
        {OpenCodeKind::stopped, QStringLiteral("OpenCode stopped"), QStringLiteral("exclamationmark.circle")},
        {OpenCodeKind::failed, QStringLiteral("OpenCode isn't installed. Install it with: npm install -g opencode-ai"),
         QStringLiteral("exclamationmark.circle")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        services.setOpenCode({c.kind, c.line});
        const QList<Item> items = model.items();
        ASSERT_FALSE(items.isEmpty());
        // Compares the whole item, so a line that could be chosen or carried an action would fail
        // even with the right title.
        EXPECT_EQ(items[0], (Item{Kind::text, c.line, Action::none}));
        EXPECT_EQ(model.symbol(), c.symbol);
        // A failed OpenCode can still be restarted.
        EXPECT_TRUE(titles(items).contains(QStringLiteral("Restart OpenCode")));
    }
}

TEST_F(StatusMenuModelTest, PortConflictComesFirst)
{
    services.setOpenCode({OpenCodeKind::running, QStringLiteral("OpenCode 1 · port 1")});
    services.setConflict(true);
    const QList<Item> items = model.items();
    // The warning is a text line with no action: it tells the user what to do but cannot be
    // clicked.
    EXPECT_EQ(items[0], (Item{Kind::text, conflictLine, Action::none}));
    EXPECT_EQ(items[1].title, QStringLiteral("OpenCode 1 · port 1"));
    // Where the holder is known, the line after the warning names it.
    services.setPortConflict({8766, QStringLiteral("python3 (process 77)"), {}});
    // The rows are now warning, holder, OpenCode. The expected item leaves its action out and so
    // is compared with that field's default.
    EXPECT_EQ(model.items()[1], (Item{Kind::text, QStringLiteral("Port 8766 is in use by python3 (process 77)")}));
    EXPECT_EQ(model.items()[2].title, QStringLiteral("OpenCode 1 · port 1"));
    // This one call takes both extra lines away: OpenCode is back at index 0 although the holder
    // was not cleared separately.
    services.setConflict(false);
    EXPECT_FALSE(titles(model.items()).contains(conflictLine));
    EXPECT_EQ(model.items()[0].title, QStringLiteral("OpenCode 1 · port 1"));
}

// A damaged settings file is said in the menu too, on its own lines above OpenCode's; what only
// the windows need to say stays out of it.
TEST_F(StatusMenuModelTest, ADamagedSettingsFileIsSaidOnItsOwnLines)
{
    services.setOpenCode({OpenCodeKind::running, QStringLiteral("OpenCode 1.19.5 · port 4096")});
    // Each note has a text for the windows and a text for the menu. The first note's menu text is
    // empty, so it must add no row, not even a blank one.
    services.setSettingsNotes({{QStringLiteral("ServerPort=abc in /c/settings.ini is not a port number"), {}},
                               {QStringLiteral("/c/settings.ini could not be read whole: …"),
                                QStringLiteral("settings.ini was damaged (line 5): reset the paired devices\n"
                                               "Its old text is kept as settings.ini.corrupt-20260101-000000")}});
    // The second note's menu text is split at its line break into two rows, and only the first of
    // them gets the warning sign. With the OpenCode line that makes the three rows compared.
    EXPECT_EQ(titles(model.items()).mid(0, 3),
              (QStringList{QStringLiteral("\u26A0\uFE0E settings.ini was damaged (line 5): reset the paired devices"),
                           QStringLiteral("Its old text is kept as settings.ini.corrupt-20260101-000000"),
                           QStringLiteral("OpenCode 1.19.5 · port 4096")}));
}

TEST_F(StatusMenuModelTest, DeviceLineNamesTheLastRemoteClient)
{
    struct Case {
        const char *name;
        QList<LocalServices::Client> clients;
        bool peers;
        std::optional<QString> line;
        QString devicesItem;
    };
    // Two inputs vary on their own: a stored peer decides between "Devices…" and "Pair a Device…",
    // and the clients decide whose name is shown. A client flagged true is this computer's own
    // workspace and is passed over, so First, Second, This Mac gives "Second connected".
    const Case cases[] = {
        {"nothing at all", {}, false, std::nullopt, QStringLiteral("Pair a Device…")},
        {"peers, nobody linked", {}, true, QStringLiteral("No device connected"), QStringLiteral("Devices…")},
        {"own workspace alone, no peers", {{QStringLiteral("This Mac"), true}}, false, std::nullopt,
         QStringLiteral("Pair a Device…")},
        {"own workspace alone, peers", {{QStringLiteral("This Mac"), true}}, true, QStringLiteral("No device connected"),
         QStringLiteral("Devices…")},
        {"one phone", {{QStringLiteral("Ada's iPhone"), false}}, true, QStringLiteral("Ada's iPhone connected"),
         QStringLiteral("Devices…")},
        {"two phones and the workspace last",
         {{QStringLiteral("First"), false}, {QStringLiteral("Second"), false}, {QStringLiteral("This Mac"), true}},
         true, QStringLiteral("Second connected"), QStringLiteral("Devices…")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The model and store are shared by all cases, so a peer added for one would otherwise
        // still count in the next.
        store.clear();
        if (c.peers)
            store.add(peer(QStringLiteral("p1"), QStringLiteral("Ada's iPhone")));
        services.setClients(c.clients);
        const QList<Item> items = model.items();
        // The device line, when there is one, follows the OpenCode line.
        if (c.line)
            EXPECT_EQ(items[1], (Item{Kind::text, *c.line, Action::none}));
        else
            EXPECT_EQ(items[1].kind, Kind::button);
        // Looked up by title instead of index, because the device line moves the rows below it
        // down by one.
        EXPECT_TRUE(titles(items).contains(c.devicesItem));
    }
}

TEST_F(StatusMenuModelTest, ModelChangesAndRestartTitles)
{
    struct Case {
        int pending;
        bool restartNeeded;
        bool reviewShown;
        QString restartTitle;
    };
    // With 2 plans pending and a restart needed, the short title stays and the review item shows.
    // With 0 pending and a restart needed, the long title appears.
    const Case cases[] = {
        {0, false, false, QStringLiteral("Restart OpenCode")},
        {0, true, false, QStringLiteral("Restart OpenCode to Apply Changes")},
        // Reviewing comes first: the longer title waits until nothing is pending.
        {2, true, true, QStringLiteral("Restart OpenCode")},
        {1, false, true, QStringLiteral("Restart OpenCode")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pending << " pending, restart needed " << c.restartNeeded);
        services.setPendingModelPlans(c.pending);
        services.setRestartNeeded(c.restartNeeded);
        const QList<Item> items = model.items();
        // Both action and title must match, so an item with the right wording but another action
        // does not count as the review item.
        const bool reviewShown = std::any_of(items.begin(), items.end(), [](const Item &i) {
            return i.action == Action::reviewModelChanges && i.title == QStringLiteral("Review Model Changes…");
        });
        EXPECT_EQ(reviewShown, c.reviewShown);
        // Found by its action because the title is what varies. The assertion after it keeps the
        // end iterator from being dereferenced.
        const auto restart = std::find_if(items.begin(), items.end(),
                                          [](const Item &i) { return i.action == Action::restartOpenCode; });
        ASSERT_NE(restart, items.end());
        EXPECT_EQ(restart->title, c.restartTitle);
    }
}

TEST_F(StatusMenuModelTest, PauseItemFollowsTheServer)
{
    services.setPaused(true);
    EXPECT_TRUE(titles(model.items()).contains(QStringLiteral("Resume Remote Access")));
    bool asked = false;
    // Plays the server's part: the new value goes back into the services, and that is what turns
    // the item's title to "Pause" below. Paused was true, so the toggle has to ask for false.
    services.commands.setPaused = [&](bool paused) {
        asked = true;
        EXPECT_FALSE(paused);
        services.setPaused(paused);
    };
    model.trigger(Action::togglePause);
    // Without this the expectation inside the callback would pass unnoticed if the callback did
    // not run at all.
    EXPECT_TRUE(asked);
    EXPECT_TRUE(titles(model.items()).contains(QStringLiteral("Pause Remote Access")));
}

TEST_F(StatusMenuModelTest, UpdateItemOnlyWithAnUpdater)
{
    EXPECT_FALSE(titles(model.items()).contains(QStringLiteral("Check for Updates…")));
    model.setUpdaterPresent(true);
    const QStringList withUpdater = titles(model.items());
    ASSERT_GE(withUpdater.size(), 3);
    // The update item sits in the last group, between the divider and Quit, so the check counts
    // from the end and does not depend on the rows above.
    EXPECT_EQ(withUpdater.mid(withUpdater.size() - 3),
              (QStringList{QStringLiteral("---"), QStringLiteral("Check for Updates…"), QStringLiteral("Quit")}));
}

TEST_F(StatusMenuModelTest, ActionsReachTheirServices)
{
    QStringList done;
    services.commands.restartOpenCode = [&] { done.append(QStringLiteral("restart")); };
    services.commands.requestModelReview = [&] { done.append(QStringLiteral("review")); };
    services.commands.quit = [&] { done.append(QStringLiteral("quit")); };
    // The model is also the context object, so the connection ends with it. Sender and receiver
    // share a thread, so the lambda runs inside trigger() and the order in done is the order of
    // the calls.
    QObject::connect(&model, &StatusMenuModel::openWorkspaceRequested, &model,
                     [&] { done.append(QStringLiteral("workspace")); });
    QObject::connect(&model, &StatusMenuModel::openDevicesRequested, &model,
                     [&] { done.append(QStringLiteral("devices")); });

    model.trigger(Action::restartOpenCode);
    model.trigger(Action::reviewModelChanges);
    model.trigger(Action::openWorkspace);
    model.trigger(Action::openDevices);
    model.trigger(Action::quit);
    // Five triggers leave six entries: reviewing first asks for the workspace and then for the
    // review, which gives "workspace", "review" before the plain "workspace" of the third trigger.
    EXPECT_EQ(done, (QStringList{QStringLiteral("restart"), QStringLiteral("workspace"), QStringLiteral("review"),
                                 QStringLiteral("workspace"), QStringLiteral("devices"), QStringLiteral("quit")}));
}

// Quit from the tray waits for the window's answer about unsaved edits, and a no keeps the app.
TEST_F(StatusMenuModelTest, QuitWaitsForTheAnswerBeforeIt)
{
    int quits = 0;
    services.commands.quit = [&] { ++quits; };
    for (const bool go : {false, true}) {
        SCOPED_TRACE(go ? "yes" : "no");
        int asked = 0;
        // Each round sets a new question, since the lambda refers to that round's asked counter.
        // It captures go by value.
        model.setBeforeQuit([&, go]() -> QCoro::Task<bool> {
            ++asked;
            co_return go;
        });
        quits = 0;
        // No event loop is run here: a QCoro task starts at once and this one does not suspend, so
        // the answer is known and acted on before trigger() returns.
        model.trigger(Action::quit);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(quits, go ? 1 : 0);
    }
}

TEST_F(StatusMenuModelTest, ChangesOfServicesAndPeersAreAnnounced)
{
    // The spy starts after the model is built, so it counts just what follows: one signal for the
    // conflict and one for the new peer.
    QSignalSpy changed(&model, &StatusMenuModel::changed);
    services.setConflict(true);
    services.setConflict(true); // no change, no announcement
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone")));
    EXPECT_EQ(changed.count(), 2);
}

} // namespace
} // namespace kestrel::test
