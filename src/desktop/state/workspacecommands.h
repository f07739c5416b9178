#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace kestrel {

// Where the workspace's menu commands go. They hold no reference to any view: each posts a
// "workspace." notification here and the views that care listen. The start-up wiring makes
// the one bus and hands it to the windows.
class WorkspaceBus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void post(const QString &name, const QVariantMap &userInfo = {}) { Q_EMIT posted(name, userInfo); }

Q_SIGNALS:
    void posted(const QString &name, const QVariantMap &userInfo);
};

// The names the commands post.
namespace WorkspaceNotification {
inline constexpr QLatin1StringView newSession{"workspace.newSession"};
inline constexpr QLatin1StringView newChat{"workspace.newChat"};
inline constexpr QLatin1StringView palette{"workspace.palette"};
inline constexpr QLatin1StringView openQuickly{"workspace.openQuickly"};
inline constexpr QLatin1StringView approveOnce{"workspace.approveOnce"};
inline constexpr QLatin1StringView reject{"workspace.reject"};
inline constexpr QLatin1StringView refresh{"workspace.refresh"};
inline constexpr QLatin1StringView toggleInspector{"workspace.toggleInspector"};
inline constexpr QLatin1StringView inspectorTab{"workspace.inspectorTab"};
inline constexpr QLatin1StringView previousSession{"workspace.previousSession"};
inline constexpr QLatin1StringView nextSession{"workspace.nextSession"};
} // namespace WorkspaceNotification

// The Workspace window's menu commands and their shortcuts, as data the window's menus are
// built from. Qt's Ctrl is the Command key on a Mac keyboard and Meta its Control key, so one
// table serves both. There is no Save group to take out: the File menu starts without one.
namespace WorkspaceCommands {

enum class Menu { file, session, view };

struct Command {
    Menu menu = Menu::file;
    QString title;          // empty for a divider
    QKeySequence shortcut;  // empty for none
    QString notification;   // empty for a divider and for "Restart OpenCode"
    QString tab;            // the "tab" user info of "workspace.inspectorTab"

    bool isDivider() const { return title.isEmpty(); }
    // "Restart OpenCode" asks the supervisor directly, with its confirmation while turns run.
    bool restartsOpenCode() const { return !isDivider() && notification.isEmpty(); }
    QVariantMap userInfo() const;
};

// In menu order; the Session menu is titled "Session".
const QList<Command> &all();

// Posts the command's notification, or runs the restart when it is "Restart OpenCode".
void run(const Command &command, WorkspaceBus &bus, const std::function<void()> &restartOpenCode);

} // namespace WorkspaceCommands

} // namespace kestrel
