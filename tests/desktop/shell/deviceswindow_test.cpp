#include "desktop/shell/desktopshell.h"
#include "desktop/shell/deviceswindow.h"
#include "desktop/shell/pairingphaseview.h"
#include "desktop/shell/statusmenumodel.h"
#include "desktop/shell/windowplacement.h"
#include "desktop/state/workspacecommands.h"
#include "desktop/style/designcolors.h"
#include "desktop/workspace/sidebarview.h"
#include "desktop/workspace/workspacewindow.h"
#include "support/scriptedlinks.h"
#include "support/focusrings.h"
#include "support/shellfixture.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScopeGuard>
#include <QTest>

namespace kestrel::test {
namespace {

// Every text the widget shows now, in layout order.
QStringList shownTexts(const QWidget &root)
{
    QStringList texts;
    for (const QLabel *label : root.findChildren<QLabel *>()) {
        if (label->isVisibleTo(&root) && !label->text().isEmpty())
            texts.append(label->text());
    }
    return texts;
}

class DevicesWindowTest : public ShellFixture {
protected:
    // What the shell is made from here: this fixture's services, peers and pairing session.
    DesktopShell::Services shellServices(WorkspaceBus &bus, ScriptedLinks &links, bool tray)
    {
        DesktopShell::Services s;
        s.local = &services;
        s.peers = &store;
        s.bus = &bus;
        s.links = &links;
        s.makePairingSession = [this] {
            return std::make_unique<PairingSession>(PairingCloud(world.cloud, mac->id), store, world.timers,
                                                    world.clock(), PairingDevice::options(QStringLiteral("Studio")));
        };
        s.trayAvailable = [tray] { return tray; };
        return s;
    }

    void open()
    {
        model = std::make_unique<DevicesModel>(store, services, session);
        window = std::make_unique<DevicesWindow>(*model);
        window->show();
        // The page starts its attempt once it is on screen, on the next turn of the loop.
        QCoreApplication::processEvents();
    }

    std::unique_ptr<DevicesModel> model;
    std::unique_ptr<DevicesWindow> window;
};

TEST_F(DevicesWindowTest, PairingPageButtonsWalkAWholePairing)
{
    open();
    // Shown, the page started an attempt.
    EXPECT_TRUE(session.running());
    EXPECT_FALSE(window->backButton().isVisibleTo(window.get()));
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Looking for your other device…")));

    phone->session.start();
    polls();
    QPushButton *approve = window->pairingView().button();
    ASSERT_NE(approve, nullptr);
    EXPECT_EQ(approve->text(), QStringLiteral("Approve"));
    EXPECT_TRUE(shownTexts(*window).contains(PairingPhaseModel::grouped(phone->session.code())));
    QTest::mouseClick(approve, Qt::LeftButton);
    EXPECT_EQ(window->pairingView().button(), nullptr);
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Waiting for you to approve on Ada's iPhone…")));

    phone->session.approve();
    polls();
    // Paired: the store changed and the window went to its list, where the phone now stands.
    EXPECT_FALSE(window->pairingView().isVisibleTo(window.get()));
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Ada's iPhone")));
}

TEST_F(DevicesWindowTest, TryAgainAfterAFailure)
{
    QList<PairingSession::PhaseKind> phases; // outlives the session, which still changes as it goes
    // A database that cannot be written: publishing the own record fails.
    QFile blocker(world.dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    FolderCloudDatabase broken(blocker.fileName(), {&mac->settings, mac->id});
    PairingSession failing(PairingCloud(broken, mac->id), store, world.timers, world.clock(),
                           PairingDevice::options(QStringLiteral("Studio")));
    DevicesModel failingModel(store, services, failing);
    DevicesWindow failingWindow(failingModel);
    failingWindow.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(failing.phaseKind(), PairingSession::PhaseKind::failed) << failing.text().toStdString();
    QPushButton *tryAgain = failingWindow.pairingView().button();
    ASSERT_NE(tryAgain, nullptr);
    EXPECT_EQ(tryAgain->text(), QStringLiteral("Try Again"));
    EXPECT_TRUE(shownTexts(failingWindow).contains(failing.text().toHtmlEscaped()));

    // A new attempt runs, although the failed loop still held its handle: the old one ends, the
    // new one starts (and fails again on the same database).
    QObject::connect(&failing, &PairingSession::phaseChanged, &failing,
                     [&] { phases.append(failing.phaseKind()); });
    QTest::mouseClick(tryAgain, Qt::LeftButton);
    QCoreApplication::processEvents();
    using K = PairingSession::PhaseKind;
    EXPECT_EQ(phases, (QList<K>{K::idle, K::initializing, K::failed}));
}

// By keyboard alone: "Pair Another Device…" leaves focus on the pairing, not on the "Back to
// Devices" beside it (where Space would end the attempt); the phase's button takes it when it
// comes, Return approves, and focus stays on the page as its phase changes.
TEST_F(DevicesWindowTest, PairingAnotherDeviceByKeyboardKeepsFocusOnThePairing)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone"), DeviceRole::phone, 'a'));
    open();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->pairAnotherButton().setFocus();
    QTest::keyClick(&window->pairAnotherButton(), Qt::Key_Space);
    QCoreApplication::processEvents();
    ASSERT_EQ(model->page(), DevicesModel::Page::pairing);
    ASSERT_TRUE(window->backButton().isVisibleTo(window.get()));
    EXPECT_NE(QApplication::focusWidget(), &window->backButton());
    EXPECT_TRUE(window->pairingView().isAncestorOf(QApplication::focusWidget())
                || QApplication::focusWidget() == &window->pairingView());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(session.running()) << "keys on the page end nothing";

    phone->session.start();
    polls();
    QPushButton *approve = window->pairingView().button();
    ASSERT_NE(approve, nullptr);
    EXPECT_EQ(QApplication::focusWidget(), approve);
    QTest::keyClick(approve, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Waiting for you to approve on Ada's iPhone…")));
    EXPECT_NE(QApplication::focusWidget(), &window->backButton()) << "the button went, focus stayed on the page";
    EXPECT_TRUE(session.running());

    // Back by Tab and Space: the list page, focus on its button.
    window->backButton().setFocus(Qt::TabFocusReason);
    QTest::keyClick(&window->backButton(), Qt::Key_Space);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->page(), DevicesModel::Page::list);
    EXPECT_EQ(QApplication::focusWidget(), &window->pairAnotherButton());
}

TEST_F(DevicesWindowTest, ListPageRevokesAfterConfirmation)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone"), DeviceRole::phone, 'a'));
    open();
    // The list page: no attempt runs behind it.
    EXPECT_FALSE(session.running());
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Phone")));

    QTest::mouseClick(&window->pairAnotherButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(session.running());
    EXPECT_TRUE(window->backButton().isVisibleTo(window.get()));
    QTest::mouseClick(&window->backButton(), Qt::LeftButton);
    // Leaving the pairing page ended the attempt.
    EXPECT_FALSE(session.running());

    QPushButton *revoke = window->revokeButton(QStringLiteral("p1"));
    ASSERT_NE(revoke, nullptr);
    QTest::mouseClick(revoke, Qt::LeftButton);
    QMessageBox *confirmation = window->confirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), QStringLiteral("Revoke Phone?"));
    EXPECT_EQ(confirmation->informativeText(),
              QStringLiteral("You'll need to pair again from both devices to reconnect."));
    // Cancelled: the device stays.
    confirmation->button(QMessageBox::Cancel)->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(store.peers().size(), 1);
    EXPECT_FALSE(model->revoking());

    QTest::mouseClick(window->revokeButton(QStringLiteral("p1")), Qt::LeftButton);
    confirmation = window->confirmation();
    ASSERT_NE(confirmation, nullptr);
    for (QAbstractButton *button : confirmation->buttons()) {
        if (confirmation->buttonRole(button) == QMessageBox::DestructiveRole)
            button->click();
    }
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(store.peers().isEmpty());
    // The last device gone, the window shows the empty list; no attempt starts behind it, so
    // no new keys are published and the revoked device is not offered again.
    polls();
    EXPECT_FALSE(window->pairingView().isVisibleTo(window.get()));
    EXPECT_TRUE(shownTexts(*window).contains(QString(DevicesModel::noDevicesText)));
    EXPECT_FALSE(shownTexts(*window).contains(QString(DevicesModel::revokeExplanation)));
    EXPECT_FALSE(session.running());
    EXPECT_FALSE(world.cloud.names().contains(PairingCloud::deviceRecordName(mac->id)));
    EXPECT_EQ(window->pairAnotherButton().text(), QStringLiteral("Pair a Device…"));

    // Pairing starts when asked for.
    QTest::mouseClick(&window->pairAnotherButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->pairingView().isVisibleTo(window.get()));
    EXPECT_TRUE(session.running());
}

TEST_F(DevicesWindowTest, RowsRecolourWhenThePaletteTurnsDark)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone")));
    open();
    const auto revokeColour = [&] {
        return window->revokeButton(QStringLiteral("p1"))->palette().color(QPalette::ButtonText);
    };
    QPalette light = window->palette();
    light.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    window->setPalette(light);
    EXPECT_EQ(revokeColour(), DesignColors::danger.resolve(false));
    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x22, 0x22, 0x22));
    window->setPalette(dark);
    EXPECT_EQ(revokeColour(), DesignColors::danger.resolve(true));
}

// Revoke and Approve show where the keyboard is, in light and dark, in the window the shell
// opens.
TEST_F(DevicesWindowTest, RevokeAndApproveShowARingWhileTheyHaveTheKeyboard)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone")));
    WorkspaceBus bus;
    ScriptedLinks links;
    DesktopShell shell(shellServices(bus, links, false));
    shell.start(true);
    shell.openDevices();
    DevicesWindow *devices = shell.devicesWindow();
    ASSERT_NE(devices, nullptr);
    QApplication::setActiveWindow(devices);
    ASSERT_TRUE(QTest::qWaitForWindowActive(devices));
    const auto ringOn = [&](const std::function<QPushButton *()> &button, bool dark) {
        QPalette palette = devices->palette();
        palette.setColor(QPalette::Window, dark ? QColor(0x22, 0x22, 0x22) : QColor(0xEE, 0xEE, 0xEE));
        devices->setPalette(palette);
        QCoreApplication::processEvents();
        QPushButton *b = button();
        if (!b)
            return -1;
        b->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        return ringPixels(*devices, *b, dark);
    };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        EXPECT_GT(ringOn([&] { return devices->revokeButton(QStringLiteral("p1")); }, dark), 40) << "Revoke";
    }
    QTest::mouseClick(&devices->pairAnotherButton(), Qt::LeftButton);
    phone->session.start();
    polls();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        EXPECT_GT(ringOn([&] { return devices->pairingView().button(); }, dark), 40) << "Approve";
    }
    ASSERT_NE(devices->pairingView().button(), nullptr);
    EXPECT_EQ(devices->pairingView().button()->text(), QStringLiteral("Approve"));
}

// Return and Enter press every button of the Devices window as Space does; Escape and Ctrl+W
// close it, while the workspace stays open on either.
TEST_F(DevicesWindowTest, ReturnPressesItsButtonsAndEscapeOrCtrlWCloseIt)
{
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone")));
    WorkspaceBus bus;
    ScriptedLinks links;
    DesktopShell shell(shellServices(bus, links, false));
    shell.start(false);
    const auto opened = [&] {
        shell.openDevices();
        DevicesWindow *devices = shell.devicesWindow();
        if (devices) {
            QApplication::setActiveWindow(devices);
            EXPECT_TRUE(QTest::qWaitForWindowActive(devices));
        }
        return devices;
    };
    const auto press = [](QWidget *button, Qt::Key key) {
        button->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), button);
        QTest::keyClick(button, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCoreApplication::processEvents();
    };
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        DevicesWindow *devices = opened();
        ASSERT_NE(devices, nullptr);
        press(&devices->pairAnotherButton(), key);
        ASSERT_EQ(shell.devicesModel()->page(), DevicesModel::Page::pairing) << "Pair Another Device…";
        press(&devices->backButton(), key);
        ASSERT_EQ(shell.devicesModel()->page(), DevicesModel::Page::list) << "Back to Devices";
        press(devices->revokeButton(QStringLiteral("p1")), key);
        ASSERT_NE(devices->confirmation(), nullptr) << "Revoke asks";
        // The question's Escape is its own: it cancels, the window stays.
        QTest::keyClick(devices->confirmation(), Qt::Key_Escape);
        QCoreApplication::processEvents();
        EXPECT_EQ(devices->confirmation(), nullptr);
        EXPECT_TRUE(devices->isVisible());
        EXPECT_EQ(store.peers().size(), 1);
    }
    for (const auto &[name, key, modifiers] : {std::tuple{"Escape", Qt::Key_Escape, Qt::NoModifier},
                                               std::tuple{"Ctrl+W", Qt::Key_W, Qt::ControlModifier}}) {
        SCOPED_TRACE(name);
        DevicesWindow *devices = opened();
        ASSERT_NE(devices, nullptr);
        devices->revokeButton(QStringLiteral("p1"))->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
        QCoreApplication::processEvents();
        EXPECT_FALSE(shell.devicesWindow() && shell.devicesWindow()->isVisible()) << "closed";
        WorkspaceWindow *workspace = shell.workspaceWindow();
        ASSERT_NE(workspace, nullptr);
        QApplication::setActiveWindow(workspace);
        ASSERT_TRUE(QTest::qWaitForWindowActive(workspace));
        workspace->sidebar()->list()->setFocus();
        QTest::keyClick(workspace->sidebar()->list(), key, modifiers);
        QCoreApplication::processEvents();
        EXPECT_TRUE(workspace->isVisible()) << "the workspace stays";
    }
}

TEST_F(DevicesWindowTest, ShellWithoutTrayOpensTheWorkspaceUnlessAtLogin)
{
    WorkspaceBus bus;
    ScriptedLinks links;
    for (const bool loginItem : {false, true}) {
        SCOPED_TRACE(loginItem);
        DesktopShell shell(shellServices(bus, links, false));
        shell.start(loginItem);
        EXPECT_EQ(shell.workspaceWindow() != nullptr, !loginItem);
        if (shell.workspaceWindow()) {
            EXPECT_EQ(shell.workspaceWindow()->windowTitle(), QStringLiteral("Workspace"));
            // Its own size, where the screen has room for it and its frame.
            const QRect room = shell.workspaceWindow()->screen()->availableGeometry();
            EXPECT_EQ(shell.workspaceWindow()->size(),
                      QSize(1200, 800).boundedTo(room.marginsRemoved(assumedWindowFrame).size()));
        }
        // Another launch asks to show it: it opens either way.
        shell.reopen();
        ASSERT_NE(shell.workspaceWindow(), nullptr);
        EXPECT_TRUE(shell.workspaceWindow()->isVisible());
        // Minimised, then asked for again: it comes back, maximised as it was.
        shell.workspaceWindow()->showMaximized();
        shell.workspaceWindow()->showMinimized();
        shell.reopen();
        EXPECT_FALSE(shell.workspaceWindow()->isMinimized());
        EXPECT_TRUE(shell.workspaceWindow()->isMaximized());
        shell.statusMenuModel().trigger(StatusMenuModel::Action::openDevices);
        ASSERT_NE(shell.devicesWindow(), nullptr);
        EXPECT_EQ(shell.devicesWindow()->windowTitle(), QStringLiteral("Devices"));
    }
}

// Without a tray every command of its menu is in the Workspace window's menus, and does what the
// tray's item does; with a tray the window does not carry a second copy.
TEST_F(DevicesWindowTest, WithoutATrayTheWindowCarriesTheTraysCommands)
{
    WorkspaceBus bus;
    ScriptedLinks links;
    bool paused = false;
    services.commands.setPaused = [&](bool value) {
        paused = value;
        services.setPaused(value);
    };
    for (const bool tray : {false, true}) {
        SCOPED_TRACE(tray);
        DesktopShell shell(shellServices(bus, links, tray));
        shell.start(false);
        shell.openWorkspace();
        ASSERT_NE(shell.workspaceWindow(), nullptr);
        QMenu *kestrelMenu = nullptr;
        for (QAction *top : shell.workspaceWindow()->menuBar()->actions()) {
            if (top->text() == QStringLiteral("&Kestrel"))
                kestrelMenu = top->menu();
        }
        if (tray) {
            EXPECT_EQ(kestrelMenu, nullptr);
            continue;
        }
        ASSERT_NE(kestrelMenu, nullptr);
        const auto titled = [&](const QString &title) -> QAction * {
            for (QAction *action : kestrelMenu->actions()) {
                if (action->text() == title)
                    return action;
            }
            return nullptr;
        };
        for (const StatusMenuModel::Item &item : shell.statusMenuModel().items()) {
            if (item.kind == StatusMenuModel::Item::Kind::button) {
                EXPECT_NE(titled(item.title), nullptr) << item.title.toStdString();
            }
        }
        QAction *pause = titled(QStringLiteral("Pause Remote Access"));
        ASSERT_NE(pause, nullptr);
        pause->trigger();
        QCoreApplication::processEvents();
        EXPECT_TRUE(paused);
        // The menu follows: it now offers to resume.
        EXPECT_NE(titled(QStringLiteral("Resume Remote Access")), nullptr);
        services.setPaused(false);
    }
}

// A taken port is said in the windows, with what holds it, whether or not a tray shows the menu's
// warning line; it goes once the server listens.
TEST_F(DevicesWindowTest, TheWindowsSayThePortIsTakenAndByWhat)
{
    WorkspaceBus bus;
    ScriptedLinks links;
    DesktopShell shell(shellServices(bus, links, false));
    shell.start(false);
    shell.openDevices();
    services.setPortConflict({8766, QStringLiteral("kestrel-headless (process 4242)"), QStringLiteral("/c/settings.ini")});
    services.setConflict(true);
    for (QWidget *window : {static_cast<QWidget *>(shell.workspaceWindow()), static_cast<QWidget *>(shell.devicesWindow())}) {
        ASSERT_NE(window, nullptr);
        SCOPED_TRACE(window->windowTitle().toStdString());
        const QString said = shownTexts(*window).join(u'\n');
        EXPECT_TRUE(said.contains(QStringLiteral("Port 8766 is in use by kestrel-headless (process 4242)")))
            << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("ServerPort in /c/settings.ini"))) << said.toStdString();
    }
    services.setConflict(false);
    for (QWidget *window : {static_cast<QWidget *>(shell.workspaceWindow()), static_cast<QWidget *>(shell.devicesWindow())})
        EXPECT_FALSE(shownTexts(*window).join(u'\n').contains(QStringLiteral("is in use by")));
}

// The tools' port taken is said in the workspace's banner, and is this Mac's status in its sidebar.
TEST_F(DevicesWindowTest, TheWorkspaceSaysTheToolsPortIsTakenAndByWhat)
{
    WorkspaceBus bus;
    ScriptedLinks links;
    links.on(QStringLiteral("sessions"), QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    links.on(QStringLiteral("projects"), QList<Wire::Event>{Wire::Event(Wire::EventKind::done)});
    DesktopShell shell(shellServices(bus, links, false));
    shell.start(false);
    shell.openWorkspace();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    WorkspaceWindow *window = shell.workspaceWindow();
    ASSERT_NE(window, nullptr);
    services.setToolPortTaken(LocalServices::ToolPortTaken{8767, QStringLiteral("python3 (process 77)"),
                                                           QStringLiteral("/c/settings.ini")});
    QCoreApplication::processEvents(); // the sidebar redraws on the next turn
    const QString said = shownTexts(*window).join(u'\n');
    EXPECT_TRUE(said.contains(QStringLiteral("Port 8767 is in use by python3 (process 77), so OpenCode can't reach "
                                             "Kestrel's own tools")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("McpToolServerPort in /c/settings.ini"))) << said.toStdString();
    const QList<SidebarModel::Row> rows = window->sidebarModel().projectRows();
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.first().kind, SidebarModel::RowKind::status);
    EXPECT_EQ(rows.first().text, services.toolPortText());
    ASSERT_NE(window->sidebar(), nullptr);
    const auto mac = std::find_if(window->sidebar()->lines().cbegin(), window->sidebar()->lines().cend(),
                                  [](const SidebarView::Line &line) { return line.type == SidebarView::Line::Type::mac; });
    ASSERT_NE(mac, window->sidebar()->lines().cend());
    EXPECT_EQ(mac->mac.dot, MacPickerModel::Dot::orange);

    services.setToolPortTaken(std::nullopt);
    EXPECT_FALSE(shownTexts(*window).join(u'\n').contains(QStringLiteral("is in use by")));
    EXPECT_FALSE(window->sidebarModel().localProblem());
}

// Whatever palette the platform hands over, now or after a switch of look, its placeholder
// colour reads on the fields and windows of every window the shell opens.
TEST_F(DevicesWindowTest, TheShellKeepsPlaceholdersReadableAcrossPaletteChanges)
{
    const QPalette original = QApplication::palette();
    const auto restore = qScopeGuard([&] { QApplication::setPalette(original); });
    const auto faded = [](bool dark) {
        QPalette p;
        p.setColor(QPalette::Window, dark ? QColor(0x2B, 0x2A, 0x28) : QColor(0xEF, 0xEF, 0xEF));
        p.setColor(QPalette::Base, dark ? QColor(0x1F, 0x1E, 0x1D) : QColor(Qt::white));
        p.setColor(QPalette::PlaceholderText, dark ? QColor(0x5E, 0x5D, 0x59) : QColor(0xB0, 0xAE, 0xA5));
        return p;
    };
    const auto readable = [] {
        const QPalette p = QApplication::palette();
        return contrastRatio(p.color(QPalette::PlaceholderText), p.color(QPalette::Base)) >= 4.5
            && contrastRatio(p.color(QPalette::PlaceholderText), p.color(QPalette::Window)) >= 4.5;
    };
    QApplication::setPalette(faded(true));
    WorkspaceBus bus;
    DesktopShell::Services s;
    s.local = &services;
    s.peers = &store;
    s.bus = &bus;
    DesktopShell shell(s);
    EXPECT_TRUE(readable());
    QApplication::setPalette(faded(false));
    QCoreApplication::processEvents();
    EXPECT_TRUE(readable()) << "a switch to the light look is mended too";
}

} // namespace
} // namespace kestrel::test
