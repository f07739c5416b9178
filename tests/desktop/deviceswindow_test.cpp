/*
 * Drives the devices window and the desktop shell with real button clicks, over a scripted pairing
 * attempt that records the calls made to it. The fixture builds a model from the store and the
 * attempt, then the window from the model, and each window test reads back the attempt's calls,
 * the visible labels or the store. What the store holds when the window opens decides whether the
 * pairing page or the device list comes first. The shell test builds its own windows, once per
 * kind of launch.
 */
#include "desktop/shell/desktopshell.h"
#include "desktop/shell/deviceswindow.h"
#include "desktop/shell/pairingphaseview.h"
#include "desktop/shell/statusmenumodel.h"
#include "desktop/shell/workspacecommands.h"
#include "shellfixture.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace kestrel::test {
namespace {

// Every text the widget shows now, in layout order.
QStringList shownTexts(const QWidget &root)
{
    QStringList texts;
    // The check is against root, not the screen, so labels on a hidden page drop out even though
    // findChildren reaches them at every depth.
    for (const QLabel *label : root.findChildren<QLabel *>()) {
        if (label->isVisibleTo(&root) && !label->text().isEmpty())
            texts.append(label->text());
    }
    return texts;
}

class DevicesWindowTest : public ShellFixture {
protected:
    void open()
    {
        attempt = new ScriptedPairing;
        attempt->store = &store;
        model = std::make_unique<DevicesModel>(store, services, attempt);
        window = std::make_unique<DevicesWindow>(*model);
        window->show();
    }

    // Set anew by open() and not deleted by the fixture; null until then. The window is declared
    // after the model it refers to, so it is destroyed first.
    ScriptedPairing *attempt = nullptr;
    std::unique_ptr<DevicesModel> model;
    std::unique_ptr<DevicesWindow> window;
};

TEST_F(DevicesWindowTest, PairingPageButtonsDriveTheAttempt)
{
    open();
    // Shown, the page started an attempt.
    EXPECT_EQ(attempt->calls, QStringList{QStringLiteral("start")});
    EXPECT_FALSE(window->backButton().isVisibleTo(window.get()));
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Getting ready…")));

    attempt->set(PairingPhase::found(QStringLiteral("Ada's iPhone"), QStringLiteral("042917")));
    QPushButton *approve = window->pairingView().button();
    ASSERT_NE(approve, nullptr);
    EXPECT_EQ(approve->text(), QStringLiteral("Approve"));
    // The code is text, not a number: 042917 keeps its leading zero and is shown in two groups of
    // three.
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("042 917")));
    QTest::mouseClick(approve, Qt::LeftButton);
    EXPECT_EQ(attempt->calls.last(), QStringLiteral("approve"));
    // The waiting phase offers no button, so button() is null again and approve is not used past
    // this point.
    EXPECT_EQ(window->pairingView().button(), nullptr);
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Waiting for you to approve on Ada's iPhone…")));

    attempt->set(PairingPhase::failed(QStringLiteral("The network is down.")));
    QPushButton *tryAgain = window->pairingView().button();
    ASSERT_NE(tryAgain, nullptr);
    EXPECT_EQ(tryAgain->text(), QStringLiteral("Try Again"));
    QTest::mouseClick(tryAgain, Qt::LeftButton);
    // Only the last two calls count here, and their order matters: the failed attempt is cancelled
    // before a new one starts.
    EXPECT_EQ(attempt->calls.mid(attempt->calls.size() - 2),
              (QStringList{QStringLiteral("cancel"), QStringLiteral("start")}));
    EXPECT_EQ(attempt->phase().kind, PairingPhase::Kind::initializing);
}

TEST_F(DevicesWindowTest, ListPageRevokesAfterConfirmation)
{
    // The peer has to be in the store before open(), or the window would begin on the pairing page
    // and start an attempt.
    store.add(peer(QStringLiteral("p1"), QStringLiteral("Phone"), DeviceRole::phone, 'a'));
    open();
    // The list page: no attempt runs behind it.
    EXPECT_TRUE(attempt->calls.isEmpty());
    EXPECT_TRUE(shownTexts(*window).contains(QStringLiteral("Phone")));

    QTest::mouseClick(&window->pairAnotherButton(), Qt::LeftButton);
    EXPECT_TRUE(window->backButton().isVisibleTo(window.get()));
    QTest::mouseClick(&window->backButton(), Qt::LeftButton);
    // Leaving the pairing page ended the attempt.
    EXPECT_FALSE(attempt->running());

    QPushButton *revoke = window->revokeButton(QStringLiteral("p1"));
    ASSERT_NE(revoke, nullptr);
    QTest::mouseClick(revoke, Qt::LeftButton);
    // Read right after the click returns, so the dialog must be open without blocking in a loop of
    // its own.
    QMessageBox *confirmation = window->confirmation();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), QStringLiteral("Revoke Phone?"));
    EXPECT_EQ(confirmation->informativeText(),
              QStringLiteral("You'll need to pair again from both devices to reconnect."));
    // Cancelled: the device stays.
    confirmation->button(QMessageBox::Cancel)->click();
    // Runs whatever the click queued, so a revocation started by mistake would show in the checks
    // that follow.
    QCoreApplication::processEvents();
    EXPECT_EQ(store.peers().size(), 1);
    EXPECT_FALSE(model->revoking());

    // The button is looked up again by its id, so the test does not depend on the row's widget
    // outliving the first dialog.
    QTest::mouseClick(window->revokeButton(QStringLiteral("p1")), Qt::LeftButton);
    confirmation = window->confirmation();
    ASSERT_NE(confirmation, nullptr);
    // The revoking button is found by its role, so its wording can change without breaking the
    // test.
    for (QAbstractButton *button : confirmation->buttons()) {
        if (confirmation->buttonRole(button) == QMessageBox::DestructiveRole)
            button->click();
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(store.peers().isEmpty());
    // The last device gone, the pairing page comes back and starts an attempt.
    EXPECT_TRUE(window->pairingView().isVisibleTo(window.get()));
    EXPECT_FALSE(window->backButton().isVisibleTo(window.get()));
}

TEST_F(DevicesWindowTest, ShellWithoutTrayOpensTheWorkspaceUnlessAtLogin)
{
    WorkspaceBus bus;
    // Each pass gets a fresh shell, while the bus, store and services outlive both. With loginItem
    // false the workspace opens at start; with true it stays null until reopen().
    for (const bool loginItem : {false, true}) {
        SCOPED_TRACE(loginItem);
        DesktopShell::Services s;
        s.local = &services;
        s.peers = &store;
        s.bus = &bus;
        s.makePairingAttempt = [] { return new ScriptedPairing; };
        s.trayAvailable = [] { return false; };
        DesktopShell shell(s);
        shell.start(loginItem);
        EXPECT_EQ(shell.workspaceWindow() != nullptr, !loginItem);
        if (shell.workspaceWindow()) {
            EXPECT_EQ(shell.workspaceWindow()->windowTitle(), QStringLiteral("Workspace"));
            EXPECT_EQ(shell.workspaceWindow()->size(), QSize(1200, 800));
        }
        // Another launch asks to show it: it opens either way.
        shell.reopen();
        ASSERT_NE(shell.workspaceWindow(), nullptr);
        EXPECT_TRUE(shell.workspaceWindow()->isVisible());
        shell.statusMenuModel().trigger(StatusMenuModel::Action::openDevices);
        ASSERT_NE(shell.devicesWindow(), nullptr);
        EXPECT_EQ(shell.devicesWindow()->windowTitle(), QStringLiteral("Devices"));
    }
}

} // namespace
} // namespace kestrel::test
