#include "desktop/workspace/workspacewindow.h"

#include "desktop/shell/activationpolicy.h"
#include "desktop/shell/brandwordmarkwidget.h"
#include "desktop/shell/designcolors.h"
#include "desktop/shell/workspacecommands.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// The empty page: the window's background colour with the wordmark in the middle.
class EmptyPage : public QWidget {
public:
    explicit EmptyPage(QWidget *parent) : QWidget(parent)
    {
        auto *column = new QVBoxLayout(this);
        column->addStretch();
        column->addWidget(new BrandWordmarkWidget(QStringLiteral("KESTREL"), 40, DesignColors::text, this), 0,
                          Qt::AlignHCenter);
        column->addSpacing(20);
        m_note = new QLabel(QStringLiteral("Projects and sessions will appear here in a later version."), this);
        m_note->setAlignment(Qt::AlignHCenter);
        column->addWidget(m_note, 0, Qt::AlignHCenter);
        column->addStretch();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const bool dark = isDarkPalette(palette());
        QPainter(this).fillRect(rect(), DesignColors::background.resolve(dark));
        // Colours follow the palette at every paint, so a switch of appearance needs no restart.
        QPalette muted = m_note->palette();
        muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(dark));
        if (muted != m_note->palette())
            m_note->setPalette(muted);
    }

private:
    QLabel *m_note;
};

} // namespace

WorkspaceWindow::WorkspaceWindow(WorkspaceBus &bus, ActivationPolicy &policy, Actions actions, QWidget *parent)
    : QMainWindow(parent), m_bus(bus), m_policy(policy), m_actions(std::move(actions))
{
    setWindowTitle(QStringLiteral("Workspace"));
    resize(defaultSize);
    setCentralWidget(new EmptyPage(this));
    buildMenus();
}

void WorkspaceWindow::buildMenus()
{
    using WorkspaceCommands::Menu;
    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    QMenu *session = menuBar()->addMenu(QStringLiteral("&Session"));
    QMenu *view = menuBar()->addMenu(QStringLiteral("&View"));
    for (const WorkspaceCommands::Command &command : WorkspaceCommands::all()) {
        QMenu *menu = command.menu == Menu::file ? file : command.menu == Menu::session ? session : view;
        if (command.isDivider()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(command.title);
        action->setShortcut(command.shortcut);
        connect(action, &QAction::triggered, this,
                [this, command] { WorkspaceCommands::run(command, m_bus, m_actions.restartOpenCode); });
    }
    // Linux has no application menu: Quit sits at the end of File, as elsewhere on the desktop.
    file->addSeparator();
    QAction *quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] {
        if (m_actions.quit)
            m_actions.quit();
    });
}

void WorkspaceWindow::bringToFront()
{
    raise();
    activateWindow();
}

void WorkspaceWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    m_policy.windowOpened(int(winId()), [this] { bringToFront(); });
}

void WorkspaceWindow::closeEvent(QCloseEvent *event)
{
    m_policy.windowClosed(int(winId()));
    QMainWindow::closeEvent(event);
}

void WorkspaceWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        m_policy.windowActivated(int(winId()), {});
}

} // namespace kestrel
