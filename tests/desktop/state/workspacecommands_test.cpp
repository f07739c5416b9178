/*
 * Pins down the workspace menu commands in two steps. The first test compares the whole command
 * table, row by row and in order, with a hand-written copy. The second runs that same table
 * against a bus and a counting callback, so its expected totals and positions follow from the rows
 * of the first. Adding, removing or moving a command means updating both.
 */
#include "desktop/state/workspacecommands.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

using WorkspaceCommands::Menu;

TEST(WorkspaceCommandsTest, TableOfTitlesShortcutsAndNotifications)
{
    // Unused text fields hold "" and not null, because the loop below dereferences tab and builds
    // strings from the others.
    struct Row {
        Menu menu;
        const char *title; // "" for a divider
        const char *shortcut;
        const char *notification;
        const char *tab;
    };
    // Qt writes Command as Ctrl and Control as Meta in portable key sequences.
    const Row expected[] = {
        {Menu::file, "New Session", "Ctrl+N", "workspace.newSession", ""},
        {Menu::file, "New Chat", "Ctrl+Shift+N", "workspace.newChat", ""},
        {Menu::session, "Commands…", "Ctrl+K", "workspace.palette", ""},
        {Menu::session, "Open Quickly…", "Ctrl+Shift+O", "workspace.openQuickly", ""},
        {Menu::session, "", "", "", ""},
        {Menu::session, "Allow Once", "Ctrl+Shift+A", "workspace.approveOnce", ""},
        {Menu::session, "Reject", "Ctrl+Shift+R", "workspace.reject", ""},
        {Menu::view, "Refresh Sessions", "Ctrl+R", "workspace.refresh", ""},
        {Menu::view, "Restart OpenCode", "", "", ""},
        {Menu::view, "", "", "", ""},
        {Menu::view, "Toggle Inspector", "Ctrl+Alt+0", "workspace.toggleInspector", ""},
        {Menu::view, "Changes", "Ctrl+1", "workspace.inspectorTab", "changes"},
        {Menu::view, "Plan", "Ctrl+2", "workspace.inspectorTab", "plan"},
        {Menu::view, "Approvals", "Ctrl+3", "workspace.inspectorTab", "approvals"},
        {Menu::view, "Files", "Ctrl+4", "workspace.inspectorTab", "files"},
        {Menu::view, "", "", "", ""},
        {Menu::view, "Previous Session", "Meta+Ctrl+Up", "workspace.previousSession", ""},
        {Menu::view, "Next Session", "Meta+Ctrl+Down", "workspace.nextSession", ""},
    };
    const QList<WorkspaceCommands::Command> &all = WorkspaceCommands::all();
    // Must be an ASSERT: the loop indexes expected by the size of all, so a longer command table
    // would read past the array.
    ASSERT_EQ(all.size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < all.size(); ++i) {
        const Row &row = expected[i];
        const WorkspaceCommands::Command &command = all[i];
        SCOPED_TRACE(row.title);
        EXPECT_EQ(command.menu, row.menu);
        // Titles need UTF-8 decoding because of the "…" in some of them; the other columns are
        // plain ASCII.
        EXPECT_EQ(command.title, QString::fromUtf8(row.title));
        EXPECT_EQ(command.shortcut.toString(QKeySequence::PortableText), QLatin1StringView(row.shortcut));
        EXPECT_EQ(command.notification, QLatin1StringView(row.notification));
        // A row without a tab expects an empty map, not a map whose "tab" is an empty string.
        const QVariantMap info =
            *row.tab ? QVariantMap{{QStringLiteral("tab"), QString::fromLatin1(row.tab)}} : QVariantMap{};
        EXPECT_EQ(command.userInfo(), info);
    }
}

TEST(WorkspaceCommandsTest, RunPostsOrRestarts)
{
    WorkspaceBus bus;
    // The spy records only signals emitted after it is constructed, so it has to exist before the
    // loop.
    QSignalSpy posted(&bus, &WorkspaceBus::posted);
    int restarts = 0;
    const auto restart = [&] { ++restarts; };
    for (const WorkspaceCommands::Command &command : WorkspaceCommands::all())
        WorkspaceCommands::run(command, bus, restart);
    // Of the 18 rows, 3 are dividers and 1 is the restart, which leaves 14 posts.
    EXPECT_EQ(restarts, 1);
    // Every command but the restart and the dividers posted once, in order.
    ASSERT_EQ(posted.count(), 14);
    EXPECT_EQ(posted.at(0).at(0).toString(), QStringLiteral("workspace.newSession"));
    // Skipping the divider and the restart puts Changes at post 8 and Plan at post 9, though Plan
    // is row 11 of the table.
    EXPECT_EQ(posted.at(9).at(0).toString(), QStringLiteral("workspace.inspectorTab"));
    EXPECT_EQ(posted.at(9).at(1).toMap(), (QVariantMap{{QStringLiteral("tab"), QStringLiteral("plan")}}));
    // Nobody listening: a post simply goes nowhere.
    WorkspaceBus quiet;
    // The first command is New Session, which posts, so the empty restart argument is enough here.
    WorkspaceCommands::run(WorkspaceCommands::all().first(), quiet, {});
}

} // namespace
} // namespace kestrel::test
