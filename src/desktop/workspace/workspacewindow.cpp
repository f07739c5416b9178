#include "desktop/workspace/workspacewindow.h"

#include "desktop/pages/mcpserverspage.h"
#include "desktop/pages/modelsourcespage.h"
#include "desktop/pages/schedulepage.h"
#include "desktop/files/filespanemodel.h"
#include "desktop/state/activationpolicy.h"
#include "desktop/state/filebrowser.h"
#include "desktop/state/localservices.h"
#include "desktop/state/workspacecommands.h"
#include "desktop/style/alertbox.h"
#include "desktop/style/brandwordmarkwidget.h"
#include "desktop/style/buttonkeys.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/fade.h"
#include "desktop/style/icons.h"
#include "desktop/workspace/conflictbanner.h"
#include "desktop/workspace/launcherbadge.h"
#include "desktop/workspace/paletteviews.h"
#include "desktop/workspace/sessionpane.h"
#include "desktop/workspace/sidebarmodel.h"
#include "desktop/workspace/sidebarview.h"
#include "desktop/workspace/workspacewindowmodel.h"
#include "kit/core/awaitsignal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QMenuBar>
#include <QPainter>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// The Files tab's own question about unsaved edits, asked by the window for what would drop them.
QCoro::Task<WorkspaceState::EditsAnswer> askAboutEdits(QPointer<QWidget> owner, QPointer<QMessageBox> *shown,
                                                        QString fileName)
{
    using Answer = WorkspaceState::EditsAnswer;
    if (!owner)
        co_return Answer::cancel;
    const QString title = FilesPaneModel::unsavedTitle(fileName);
    QPointer<QMessageBox> box = alertBox(title, owner);
    box->setInformativeText(FilesPaneModel::unsavedMessage);
    box->setWindowModality(Qt::WindowModal);
    QPushButton *save = box->addButton(QStringLiteral("Save"), QMessageBox::AcceptRole);
    QPushButton *dontSave = box->addButton(QStringLiteral("Don't Save"), QMessageBox::DestructiveRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(save);
    *shown = box;
    box->open();
    co_await awaitSignal(box.data(), &QMessageBox::finished);
    if (!box || !owner)
        co_return Answer::cancel;
    const QAbstractButton *clicked = box->clickedButton();
    *shown = nullptr;
    box->deleteLater();
    co_return clicked == save ? Answer::save : clicked == dontSave ? Answer::dontSave : Answer::cancel;
}

// A page on the window's background colour; its muted labels follow the palette at every paint,
// so a switch of appearance needs no restart.
class Page : public QWidget {
public:
    explicit Page(QWidget *parent) : QWidget(parent) {}
    void mute(QLabel *label) { m_muted.append(label); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const bool dark = isDarkPalette(palette());
        QPainter(this).fillRect(rect(), DesignColors::background.resolve(dark));
        for (QLabel *label : std::as_const(m_muted)) {
            QPalette muted = label->palette();
            muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(dark));
            if (muted != label->palette())
                label->setPalette(muted);
        }
    }

private:
    QList<QLabel *> m_muted;
};

Page *emptyPage(QWidget *parent)
{
    auto *page = new Page(parent);
    auto *column = new QVBoxLayout(page);
    column->addStretch();
    column->addWidget(new BrandWordmarkWidget(QStringLiteral("KESTREL"), 14, DesignColors::textFaint, page), 0,
                      Qt::AlignHCenter);
    column->addSpacing(16);
    auto *note = new QLabel(WorkspaceWindow::emptyText, page);
    note->setAlignment(Qt::AlignHCenter);
    page->mute(note);
    column->addWidget(note, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

// The places whose pages other parts of the desktop draw: their title until they are here.
Page *placePage(const QString &title, QWidget *parent)
{
    auto *page = new Page(parent);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(32, 28, 32, 32);
    auto *heading = new QLabel(title, page);
    QFont large = heading->font();
    large.setPointSizeF(large.pointSizeF() * 1.6);
    large.setBold(true);
    heading->setFont(large);
    column->addWidget(heading);
    column->addStretch();
    return page;
}

} // namespace

WorkspaceWindow::WorkspaceWindow(WorkspaceBus &bus, ActivationPolicy &policy, Services services, Actions actions,
                                 QWidget *parent)
    : QMainWindow(parent), m_bus(bus), m_policy(policy), m_services(std::move(services)),
      m_actions(std::move(actions))
{
    setWindowTitle(QStringLiteral("Workspace"));
    setAttribute(Qt::WA_DeleteOnClose);
    // The person's main window: Escape leaves a field or a list here, it never closes the window.
    staysOpenOnEscape(this);
    resize(defaultSize);
    if (m_services.settings)
        m_storage = std::make_unique<SceneStorage>(*m_services.settings, QStringLiteral("workspace"));
    if (!m_services.badge)
        m_ownBadge = std::make_unique<LauncherBadge>();
    m_badge = m_services.badge ? m_services.badge : m_ownBadge.get();
    m_state = std::make_unique<WorkspaceState>(WorkspaceState::Options{m_services.links, m_services.localKey,
                                                                       m_services.timers, m_services.pairing, {},
                                                                       m_services.settings});
    m_state->setEditsQuestion([this](FileBrowser &browser) {
        // In sight first: the window may be hidden behind others, or the tray's Quit asked.
        if (isMinimized())
            setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
        bringToFront();
        const QString name = browser.openPath() ? browser.openPath()->section(u'/', -1, -1, QString::SectionSkipEmpty)
                                                : QString();
        return askAboutEdits(this, &m_editsQuestion, name);
    });
    m_model = std::make_unique<WorkspaceWindowModel>(WorkspaceWindowModel::Options{
        m_state.get(), &m_bus, m_storage.get(), m_services.local, m_services.timers});
    m_sidebarModel = std::make_unique<SidebarModel>(*m_state);
    if (m_services.local) {
        const auto pending = [this] {
            m_sidebarModel->setPendingSources(m_services.local->pendingModelPlans());
            m_sidebarModel->setLocalProblem(m_services.local->toolPortText());
        };
        pending();
        connect(m_services.local, &LocalServices::changed, this, pending);
    }

    auto *split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    m_sidebar = new SidebarView(*m_sidebarModel, m_actions.openDevices, split);
    m_detail = new QStackedWidget(split);
    split->addWidget(m_sidebar);
    split->addWidget(m_detail);
    split->setStretchFactor(1, 1);
    split->setSizes({SidebarView::idealWidth, defaultSize.width() - SidebarView::idealWidth});
    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ConflictBanner(m_services.local, central));
    split->setParent(central);
    column->addWidget(split, 1);
    setCentralWidget(central);
    applyScrollBarLook();

    QToolBar *toolbar = addToolBar(QStringLiteral("Workspace"));
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QAction *schedules = toolbar->addAction(QStringLiteral("Scheduled Tasks"));
    schedules->setIcon(QIcon(Icons::tinted(QStringLiteral("clock.badge"),
                                           DesignColors::textMuted.resolve(isDarkPalette(palette())), 18, 2.0)));
    schedules->setToolTip(QStringLiteral("Scheduled tasks on this Mac"));
    connect(schedules, &QAction::triggered, this, [this] { m_model->showSchedules(); });

    buildMenus();
    connect(m_model.get(), &WorkspaceWindowModel::detailChanged, this, &WorkspaceWindow::showDetail);
    // The same pane under a new title: a new conversation adopted its session, or it was retitled.
    connect(m_state.get(), &WorkspaceState::selectionChanged, this, [this] {
        const std::optional<PaneInputs> inputs = m_model->paneInputs();
        if (sessionPane() && inputs)
            sessionPane()->setTitle(inputs->title);
    });
    connect(m_state.get(), &WorkspaceState::flagsChanged, this, &WorkspaceWindow::showPalette);
    showDetail();
}

WorkspaceWindow::~WorkspaceWindow()
{
    // The views hold the models and the state; they go before them.
    delete m_palette;
    dropLeavingPalette();
    delete takeCentralWidget();
}

SessionPane *WorkspaceWindow::sessionPane() const { return static_cast<SessionPane *>(m_pane.data()); }

CommandKPaletteView *WorkspaceWindow::commandPalette() const { return static_cast<CommandKPaletteView *>(m_palette.data()); }

void WorkspaceWindow::showDetail()
{
    using Detail = WorkspaceWindowModel::Detail;
    m_pane = nullptr;
    while (m_detail->count() > 0) {
        QWidget *old = m_detail->widget(0);
        m_detail->removeWidget(old);
        // The old pane may be on the stack that got here: it goes later, but hears nothing more.
        if (auto *pane = qobject_cast<SessionPane *>(old)) {
            QObject::disconnect(m_state.get(), nullptr, &pane->model(), nullptr);
            QObject::disconnect(&m_bus, nullptr, &pane->model(), nullptr);
        }
        old->hide();
        old->deleteLater();
    }
    QWidget *page = nullptr;
    switch (m_model->detail()) {
    case Detail::empty: page = emptyPage(m_detail); break;
    case Detail::schedules: {
        ScheduleListModel::Options options;
        options.openSession = [this](const Session &session) { m_state->setSelection(WorkspaceSelection::of(session)); };
        options.timers = m_services.timers;
        page = new SchedulePage(m_state->schedules(), m_state->models(), m_state->projects(), std::move(options), m_detail);
        break;
    }
    case Detail::modelSources:
        // This machine's own sources, built afresh each time: no sheet stays open from before.
        page = m_services.modelSources ? static_cast<QWidget *>(new ModelSourcesPage(*m_services.modelSources, m_detail))
                                       : placePage(QStringLiteral("Model Sources"), m_detail);
        break;
    case Detail::mcpServers: page = new McpServersPage(m_state->mcpServers(), m_detail); break;
    case Detail::conversation: {
        auto *pane = new SessionPane(std::make_unique<SessionPaneModel>(*m_state, *m_model->paneInputs(), &m_bus),
                                     m_services.conversation, m_detail);
        // The launcher's badge follows the pane's waiting answers from their first change, and
        // goes with the pane.
        SessionPaneModel *model = &pane->model();
        connect(model, &SessionPaneModel::pendingApprovalsChanged, this,
                [this, model] { m_badge->setCount(model->pendingApprovals()); });
        connect(pane, &QObject::destroyed, this, [this] { m_badge->setCount(0); });
        pane->setClock(m_clock);
        page = pane;
        m_pane = page;
        break;
    }
    }
    m_detail->addWidget(page);
    m_detail->setCurrentWidget(page);
}

void WorkspaceWindow::setClock(Motion::Clock clock)
{
    m_clock = clock;
    if (auto *pane = qobject_cast<SessionPane *>(m_pane.data()))
        pane->setClock(clock);
    m_sidebar->setClock(std::move(clock));
}

void WorkspaceWindow::showPalette()
{
    if (m_state->paletteShown() == bool(m_palette))
        return;
    // One palette fading out at a time; opening again does not wait for it.
    dropLeavingPalette();
    if (!m_state->paletteShown()) {
        // It fades out where it is, and takes no more clicks or keys meanwhile.
        m_leavingPalette = std::exchange(m_palette, nullptr);
        m_leavingPaletteModel = std::move(m_paletteModel);
        m_leavingPalette->setAttribute(Qt::WA_TransparentForMouseEvents);
        QWidget *focus = QApplication::focusWidget();
        if (focus && m_leavingPalette->isAncestorOf(focus)) {
            if (m_focusBeforePalette)
                m_focusBeforePalette->setFocus(Qt::OtherFocusReason);
            else
                focus->clearFocus();
        }
        Fade &fade = Fade::of(*m_leavingPalette, Motion::standard, m_clock);
        connect(&fade, &Fade::finished, this, &WorkspaceWindow::dropLeavingPalette);
        fade.out();
        return;
    }
    m_focusBeforePalette = QApplication::focusWidget();
    // A fresh palette each time: an empty query and the first entry highlighted.
    m_paletteModel = std::make_unique<CommandKPaletteModel>(
        *m_state, CommandKPaletteModel::Actions{[this](const AgentCommand &command) { m_state->setPendingCommand(command); },
                                                [this] { m_state->setPaletteShown(false); },
                                                m_actions.openDevices});
    auto *palette = new CommandKPaletteView(*m_paletteModel, this);
    m_palette = palette;
    palette->setGeometry(rect());
    palette->show();
    palette->raise();
    palette->field()->setFocus();
    Fade::of(*palette, Motion::standard, m_clock).in();
}

void WorkspaceWindow::dropLeavingPalette()
{
    delete m_leavingPalette;
    m_leavingPaletteModel.reset();
}

void WorkspaceWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    for (QWidget *palette : {m_palette.data(), m_leavingPalette.data()}) {
        if (palette)
            palette->setGeometry(rect());
    }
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
    connect(quit, &QAction::triggered, this, [this] { quitOnceSettled(this); });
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
    m_model->start();
    followSessionsWhileShown();
}

void WorkspaceWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    followSessionsWhileShown();
}

void WorkspaceWindow::followSessionsWhileShown()
{
    m_state->followSessions(isVisible() && !isMinimized());
}

QMessageBox *WorkspaceWindow::editsQuestion() const
{
    return m_editsQuestion;
}

QCoro::Task<bool> WorkspaceWindow::settleEdits(QPointer<WorkspaceWindow> window)
{
    if (!window || !window->m_state->hasUnsavedEdits())
        co_return true;
    // One question at a time: a second Quit or close while one is asked waits for nothing.
    if (window->m_settling)
        co_return false;
    window->m_settling = true;
    const bool settled = co_await window->m_state->settleEdits();
    if (!window)
        co_return true;
    window->m_settling = false;
    co_return settled;
}

QCoro::Task<> WorkspaceWindow::closeOnceSettled(QPointer<WorkspaceWindow> self)
{
    const bool settled = co_await settleEdits(self);
    if (!settled || !self)
        co_return;
    self->m_closeSettled = true;
    self->close();
}

QCoro::Task<> WorkspaceWindow::quitOnceSettled(QPointer<WorkspaceWindow> self)
{
    const bool settled = co_await settleEdits(self);
    if (!settled || !self)
        co_return;
    if (self->m_actions.quit)
        self->m_actions.quit();
}

void WorkspaceWindow::closeEvent(QCloseEvent *event)
{
    // Closing drops the workspace and with it any draft: asked about first.
    if (!m_closeSettled && m_state->hasUnsavedEdits()) {
        event->ignore();
        closeOnceSettled(this);
        return;
    }
    m_closeSettled = false;
    m_policy.windowClosed(int(winId()));
    // Quitting ends the event loop without closing windows, so a close is always the user's:
    // the next window starts from the defaults.
    m_model->closedByUser();
    QMainWindow::closeEvent(event);
}

void WorkspaceWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Coming back to this window reads the Mac again. Not on the application turning active: a
    // tray menu opening while the window is minimised does that, and a refresh would close it.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        m_policy.windowActivated(int(winId()), {});
        m_model->activated();
    }
    if (event->type() == QEvent::PaletteChange)
        applyScrollBarLook();
    if (event->type() == QEvent::WindowStateChange)
        followSessionsWhileShown();
}

void WorkspaceWindow::applyScrollBarLook()
{
    // Every scroll bar in the window, the transcript's, the lists' and the inspector's alike.
    const QString sheet = DesignColors::scrollBarSheet(isDarkPalette(palette()));
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

} // namespace kestrel
