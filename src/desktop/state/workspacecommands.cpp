/*
 * Turns one static table of menu commands into action. The menus are built in the table's order,
 * and run() judges a chosen Command by its empty fields: it does nothing, calls the restart
 * callback, or posts the notification with userInfo() on the bus. The table is built on the first
 * call of all() and then shared, so references to its entries stay valid while the program runs.
 */
#include "desktop/state/workspacecommands.h"

namespace kestrel::WorkspaceCommands {

QVariantMap Command::userInfo() const
{
    // Without a tab the map stays empty, so a listener can go by whether the "tab" key is there at
    // all.
    if (tab.isEmpty())
        return {};
    return {{QStringLiteral("tab"), tab}};
}

const QList<Command> &all()
{
    namespace N = WorkspaceNotification;
    const auto post = [](Menu menu, const char *title, QKeySequence shortcut, QLatin1StringView name,
                         const char *tab = "") {
        // Titles are read as UTF-8 because some end in "…", which takes more than one byte; the
        // tab names are plain ASCII.
        return Command{menu, QString::fromUtf8(title), shortcut, QString(name), QString::fromLatin1(tab)};
    };
    const auto divider = [](Menu menu) { return Command{menu, {}, {}, {}, {}}; };
    // "Restart OpenCode" is written out without post() because a title with no notification is
    // what restartsOpenCode() looks for; given a name, it would go to the bus instead.
    static const QList<Command> commands = {
        post(Menu::file, "New Session", QKeySequence(Qt::CTRL | Qt::Key_N), N::newSession),
        post(Menu::file, "New Chat", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_N), N::newChat),

        post(Menu::session, "Commands…", QKeySequence(Qt::CTRL | Qt::Key_K), N::palette),
        post(Menu::session, "Open Quickly…", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_O), N::openQuickly),
        divider(Menu::session),
        post(Menu::session, "Allow Once", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_A), N::approveOnce),
        post(Menu::session, "Reject", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_R), N::reject),

        post(Menu::view, "Refresh Sessions", QKeySequence(Qt::CTRL | Qt::Key_R), N::refresh),
        Command{Menu::view, QStringLiteral("Restart OpenCode"), {}, {}, {}},
        divider(Menu::view),
        post(Menu::view, "Toggle Inspector", QKeySequence(Qt::ALT | Qt::CTRL | Qt::Key_0), N::toggleInspector),
        post(Menu::view, "Changes", QKeySequence(Qt::CTRL | Qt::Key_1), N::inspectorTab, "changes"),
        post(Menu::view, "Plan", QKeySequence(Qt::CTRL | Qt::Key_2), N::inspectorTab, "plan"),
        post(Menu::view, "Approvals", QKeySequence(Qt::CTRL | Qt::Key_3), N::inspectorTab, "approvals"),
        post(Menu::view, "Files", QKeySequence(Qt::CTRL | Qt::Key_4), N::inspectorTab, "files"),
        divider(Menu::view),
        post(Menu::view, "Previous Session", QKeySequence(Qt::META | Qt::CTRL | Qt::Key_Up), N::previousSession),
        post(Menu::view, "Next Session", QKeySequence(Qt::META | Qt::CTRL | Qt::Key_Down), N::nextSession),
    };
    return commands;
}

void run(const Command &command, WorkspaceBus &bus, const std::function<void()> &restartOpenCode)
{
    if (command.isDivider())
        return;
    if (command.restartsOpenCode()) {
        // Calling an empty std::function throws, so without a callback the command does nothing;
        // it still must not fall through and post an empty name.
        if (restartOpenCode)
            restartOpenCode();
        return;
    }
    bus.post(command.notification, command.userInfo());
}

} // namespace kestrel::WorkspaceCommands
