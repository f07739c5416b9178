#pragma once

#include "desktop/style/motion.h"
#include "desktop/workspace/conversationseam.h"

#include <QMainWindow>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QMessageBox;
class QStackedWidget;

namespace kestrel {

class ActivationPolicy;
class CommandKPaletteModel;
class CommandKPaletteView;
class LinkFactory;
class LocalModelSources;
class PairingStore;
class SceneStorage;
class SessionPane;
class Settings;
class SidebarModel;
class Timers;
class WorkspaceState;
class WorkspaceWindowModel;
class LauncherBadge;
class LocalServices;
class SidebarView;
class WorkspaceBus;

// The Workspace window: the sidebar beside the detail pane that the selection chooses (the
// empty page, a page, or the session pane of a conversation), the Command-K palette over both
// while it is open, and the menus and shortcuts.
class WorkspaceWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> restartOpenCode;
        std::function<void()> quit;
        std::function<void()> openDevices;
    };

    // What the window's state works with; every pointer may be null in tests but `links`.
    struct Services {
        LinkFactory *links = nullptr;
        QByteArray localKey;
        PairingStore *pairing = nullptr;
        Settings *settings = nullptr;     // the saved model and agent, and the window's own storage
        LocalServices *local = nullptr;
        Timers *timers = nullptr;
        ConversationFactory conversation; // the bare composer when empty
        LocalModelSources *modelSources = nullptr; // without it the page shows only its title
        LauncherBadge *badge = nullptr;   // the count of waiting answers; one on the session bus when none
    };

    static inline const QString emptyText =
        QStringLiteral("Start a chat, pick a session to continue, or a project to work in.");

    WorkspaceWindow(WorkspaceBus &bus, ActivationPolicy &policy, Services services, Actions actions,
                    QWidget *parent = nullptr);
    ~WorkspaceWindow() override;

    static constexpr QSize defaultSize{1200, 800};

    WorkspaceState &state() const { return *m_state; }
    WorkspaceWindowModel &model() const { return *m_model; }
    SidebarModel &sidebarModel() const { return *m_sidebarModel; }
    SidebarView *sidebar() const { return m_sidebar; }
    SessionPane *sessionPane() const;
    CommandKPaletteView *commandPalette() const;
    // The clock the window's animations run on (the sidebar's and the palette's fades).
    void setClock(Motion::Clock clock);
    // The question about a file's unsaved edits while one is on screen (a quit, a close or a
    // Mac switch asked it).
    QMessageBox *editsQuestion() const;
    // Before the window goes: brings it forward and asks about every file with unsaved edits;
    // true when none is left (also when the window is gone).
    static QCoro::Task<bool> settleEdits(QPointer<WorkspaceWindow> window);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildMenus();
    void bringToFront();
    void showDetail();
    void showPalette();
    void dropLeavingPalette();
    void applyScrollBarLook();
    // The sessions are listed again now and then while the window is on screen, not minimized.
    void followSessionsWhileShown();
    static QCoro::Task<> closeOnceSettled(QPointer<WorkspaceWindow> self);
    static QCoro::Task<> quitOnceSettled(QPointer<WorkspaceWindow> self);

    WorkspaceBus &m_bus;
    ActivationPolicy &m_policy;
    Services m_services;
    Actions m_actions;
    std::unique_ptr<SceneStorage> m_storage;
    std::unique_ptr<WorkspaceState> m_state;
    std::unique_ptr<WorkspaceWindowModel> m_model;
    std::unique_ptr<SidebarModel> m_sidebarModel;
    SidebarView *m_sidebar = nullptr;
    QStackedWidget *m_detail = nullptr;
    QPointer<QWidget> m_pane;
    std::unique_ptr<LauncherBadge> m_ownBadge;
    LauncherBadge *m_badge = nullptr;
    std::unique_ptr<CommandKPaletteModel> m_paletteModel;
    QPointer<QWidget> m_palette;
    // A closed palette while it fades out, with the model it still draws.
    std::unique_ptr<CommandKPaletteModel> m_leavingPaletteModel;
    QPointer<QWidget> m_leavingPalette;
    QPointer<QWidget> m_focusBeforePalette;
    Motion::Clock m_clock = Motion::steadySeconds;
    QPointer<QMessageBox> m_editsQuestion;
    // The edits were settled for this close: it goes through.
    bool m_closeSettled = false;
    bool m_settling = false;
};

} // namespace kestrel
