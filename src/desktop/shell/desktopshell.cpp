#include "desktop/shell/desktopshell.h"

#include "desktop/shell/desktoplog.h"
#include "desktop/shell/devicesmodel.h"
#include "desktop/shell/deviceswindow.h"
#include "desktop/shell/statusmenu.h"
#include "desktop/shell/statusmenumodel.h"
#include "desktop/shell/windowplacement.h"
#include "desktop/state/localservices.h"
#include "desktop/style/buttonkeys.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/focusring.h"
#include "desktop/workspace/workspacewindow.h"
#include "kit/link/companionlink.h"
#include "kit/pairing/pairingstore.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QWindow>

namespace kestrel {

DesktopShell::DesktopShell(Services services, QObject *parent)
    : QObject(parent), m_services(std::move(services)),
      m_statusModel(std::make_unique<StatusMenuModel>(*m_services.local, *m_services.peers))
{
    connect(m_statusModel.get(), &StatusMenuModel::openWorkspaceRequested, this, &DesktopShell::openWorkspace);
    connect(m_statusModel.get(), &StatusMenuModel::openDevicesRequested, this, &DesktopShell::openDevices);
    // Quit from the tray with the window hidden still asks about the window's unsaved edits.
    m_statusModel->setBeforeQuit([this] { return WorkspaceWindow::settleEdits(m_workspace); });
    keepPaletteReadable();
    qApp->installEventFilter(this);
    showFocusRings();
    installButtonKeys();
}

bool DesktopShell::eventFilter(QObject *watched, QEvent *event)
{
    // The platform's palette changes with the desktop's light or dark look.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        keepPaletteReadable();
    // When a person first sees the window: once the window system showed it and it was drawn
    // (the start-up benchmark reads this line).
    if (event->type() == QEvent::Expose && !m_workspaceShown && m_workspace && watched == m_workspace->windowHandle()
        && static_cast<QWindow *>(watched)->isExposed()) {
        m_workspaceShown = true;
        QTimer::singleShot(0, this, [] { qCInfo(lcDesktop, "Workspace window shown"); });
    }
    return QObject::eventFilter(watched, event);
}

void DesktopShell::keepPaletteReadable()
{
    // Without a GUI application (the services alone) there is no palette.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    const QPalette palette = QApplication::palette();
    const QPalette readable = readablePalette(palette);
    // Setting it announces another change, which then finds nothing to mend.
    if (readable != palette)
        QApplication::setPalette(readable);
}

DesktopShell::~DesktopShell()
{
    delete m_devices;
    delete m_devicesModel;
    delete m_workspace;
}

void DesktopShell::start(bool loginItem)
{
    const bool tray = m_services.trayAvailable && m_services.trayAvailable();
    // The tray outlives the windows; without one, closing the last window is quitting.
    QApplication::setQuitOnLastWindowClosed(!tray);
    // Put up even when no tray answers yet: at login the panel often starts after Kestrel, and
    // the icon docks once it is there.
    m_statusMenu = std::make_unique<StatusMenu>(*m_statusModel);
    m_statusMenu->show();
    m_opener.install([this] { openWorkspace(); });
    if (!tray && !loginItem)
        qCInfo(lcDesktop, "no system tray: opening the Workspace window instead");
    else if (!tray)
        qCInfo(lcDesktop, "no system tray yet: started at login without a window; launch Kestrel again to open it");
    m_opener.launched(loginItem);
    // Once the event loop has drawn what was asked for.
    QTimer::singleShot(0, this, &DesktopShell::ready);
}

void DesktopShell::reopen()
{
    qCInfo(lcDesktop, "another launch asked to show the Workspace window");
    m_opener.request();
}

void DesktopShell::show(QWidget *window)
{
    // A minimised window is open but out of sight: asked for, it comes back as it was
    // (maximised stays maximised).
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    // The first time, placed whole on the screen; later it opens where the user left it.
    if (!window->isVisible() && !window->testAttribute(Qt::WA_Moved))
        placeOnScreen(*window);
    window->show();
    window->raise();
    window->activateWindow();
}

void DesktopShell::openWorkspace()
{
    if (!m_workspace) {
        LocalServices *local = m_services.local;
        WorkspaceWindow::Actions actions{
            [local] {
                if (local && local->commands.restartOpenCode)
                    local->commands.restartOpenCode();
            },
            [local] {
                if (local && local->commands.quit)
                    local->commands.quit();
            },
            [this] { openDevices(); },
        };
        if (!m_services.links && !m_links)
            m_links = std::make_unique<CompanionLinkFactory>(LinkEnvironment::standard());
        WorkspaceWindow::Services services{m_services.links ? m_services.links : m_links.get(),
                                           m_services.localKey,
                                           m_services.peers,
                                           m_services.settings,
                                           m_services.local,
                                           nullptr,
                                           m_services.conversation,
                                           m_services.modelSources};
        m_workspace = new WorkspaceWindow(*m_services.bus, m_policy, std::move(services), std::move(actions));
        if (!(m_services.trayAvailable && m_services.trayAvailable()))
            addTrayMenu(*m_workspace);
        qCInfo(lcDesktop, "Workspace window opened");
    }
    show(m_workspace);
}

void DesktopShell::addTrayMenu(QMainWindow &window)
{
    // Without a tray its commands (Pause Remote Access among them) would be nowhere: the window
    // carries the same menu, read afresh each time it opens.
    QMenu *menu = window.menuBar()->addMenu(QStringLiteral("&Kestrel"));
    const auto fill = [menu, model = QPointer<StatusMenuModel>(m_statusModel.get())] {
        if (model)
            StatusMenu::fill(*menu, *model);
    };
    fill();
    connect(menu, &QMenu::aboutToShow, menu, fill);
    connect(m_statusModel.get(), &StatusMenuModel::changed, menu, fill);
}

void DesktopShell::openDevices()
{
    if (!m_devices) {
        m_pairing = m_services.makePairingSession();
        m_devicesModel = new DevicesModel(*m_services.peers, *m_services.local, *m_pairing);
        m_devices = new DevicesWindow(*m_devicesModel);
    }
    show(m_devices);
}

} // namespace kestrel
