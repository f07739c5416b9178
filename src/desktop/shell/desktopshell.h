#pragma once

#include "desktop/shell/devicesmodel.h"
#include "desktop/shell/deviceswindow.h"
#include "desktop/shell/workspaceopener.h"
#include "desktop/state/activationpolicy.h"
#include "desktop/workspace/workspacewindow.h"

#include <QObject>
#include <QPointer>

class QMainWindow;

#include <functional>
#include <memory>

namespace kestrel {

class LocalModelSources;
class LocalServices;
class PairingStore;
class StatusMenu;
class StatusMenuModel;
class WorkspaceBus;

// The desktop's windows and tray, made from the services the start-up wiring hands in. The
// Workspace and Devices windows are single windows: opening one that is open brings it forward.
class DesktopShell : public QObject {
    Q_OBJECT
public:
    struct Services {
        LocalServices *local = nullptr;
        // This machine's own model sources, whichever Mac the workspace targets; the page
        // shows only its title without them.
        LocalModelSources *modelSources = nullptr;
        PairingStore *peers = nullptr;
        WorkspaceBus *bus = nullptr;
        // What the Workspace window reaches Macs through (companion links when null), and
        // keeps its choices in.
        LinkFactory *links = nullptr;
        QByteArray localKey;
        Settings *settings = nullptr;
        ConversationFactory conversation;
        // The Devices window's pairing session, made when the window first opens.
        std::function<std::unique_ptr<PairingSession>()> makePairingSession;
        // Whether the desktop shows tray icons; without one the Workspace window opens at start.
        std::function<bool()> trayAvailable;
    };

    explicit DesktopShell(Services services, QObject *parent = nullptr);
    ~DesktopShell() override;

    // Puts the tray up, or opens the Workspace window when there is no tray, and opens that
    // window at launch unless the session started Kestrel at login.
    void start(bool loginItem);
    // Another launch asked this one to show itself.
    void reopen();

    void openWorkspace();
    void openDevices();

    StatusMenuModel &statusMenuModel() { return *m_statusModel; }
    StatusMenu *statusMenu() { return m_statusMenu.get(); }
    WorkspaceWindow *workspaceWindow() { return m_workspace; }
    DevicesWindow *devicesWindow() { return m_devices; }
    DevicesModel *devicesModel() { return m_devicesModel; }
    const WorkspaceOpener &opener() const { return m_opener; }

Q_SIGNALS:
    // The tray or a window is on screen.
    void ready();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void show(QWidget *window);
    void addTrayMenu(QMainWindow &window);
    void keepPaletteReadable();

    Services m_services;
    std::unique_ptr<StatusMenuModel> m_statusModel;
    std::unique_ptr<StatusMenu> m_statusMenu;
    ActivationPolicy m_policy;
    WorkspaceOpener m_opener;
    QPointer<WorkspaceWindow> m_workspace;
    // The log has said when the window system first showed the Workspace window.
    bool m_workspaceShown = false;
    QPointer<DevicesWindow> m_devices;
    std::unique_ptr<PairingSession> m_pairing;
    std::unique_ptr<LinkFactory> m_links;
    QPointer<DevicesModel> m_devicesModel;
};

} // namespace kestrel
