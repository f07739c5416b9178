#include "desktop/shell/statusmenu.h"
#include "support/shellfixture.h"

#include <QMenu>

namespace kestrel::test {
namespace {

class StatusMenuTest : public ShellFixture {};

// The menu as the tray shows it: text lines that cannot be chosen, dividers, and items that do
// what they say once the menu has closed.
TEST_F(StatusMenuTest, FillsAMenuThatTriggersTheModel)
{
    services.setConflict(true);
    services.setOpenCode({LocalServices::OpenCode::Kind::running, QStringLiteral("OpenCode 1 · port 2")});
    StatusMenuModel model(services, store);
    int quits = 0;
    services.commands.quit = [&] { ++quits; };

    QMenu menu;
    StatusMenu::fill(menu, model);
    const QList<QAction *> actions = menu.actions();
    ASSERT_EQ(actions.size(), qsizetype(model.items().size()));
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_FALSE(actions[1]->isEnabled());
    EXPECT_EQ(actions[1]->text(), QStringLiteral("OpenCode 1 · port 2"));
    EXPECT_TRUE(actions[3]->isSeparator());
    for (QAction *action : actions)
        EXPECT_TRUE(action->shortcut().isEmpty());

    QAction *quit = actions.last();
    ASSERT_EQ(quit->text(), QStringLiteral("Quit"));
    quit->trigger();
    EXPECT_EQ(quits, 0); // not while the menu is still being handled
    QCoreApplication::processEvents();
    EXPECT_EQ(quits, 1);

    // Filled again, the menu holds the new state only.
    services.setConflict(false);
    StatusMenu::fill(menu, model);
    EXPECT_EQ(menu.actions().size(), qsizetype(model.items().size()));
    EXPECT_EQ(menu.actions().first()->text(), QStringLiteral("OpenCode 1 · port 2"));
}

} // namespace
} // namespace kestrel::test
