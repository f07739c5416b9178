/*
 * Builds the inspector column: a tab bar over a content widget that showTab() throws away and
 * rebuilds for the chosen tab. InspectorModel holds the choice: the bar writes to it, its
 * tabChanged() runs showTab(), and its changed() runs refresh(), which fills the widgets that
 * exist. Pointers to the widgets of the other tabs stay null, which is how the other methods tell
 * what is live. workspaceInspector() ties the model's tab and opened file to a WorkspaceState.
 */
#include "desktop/files/inspectorpane.h"

#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/todolistview.h"
#include "desktop/files/changespane.h"
#include "desktop/files/codeview.h"
#include "desktop/files/filespane.h"
#include "desktop/files/panelabel.h"
#include "desktop/state/turncontroller.h"
#include "desktop/state/workspacestate.h"
#include "desktop/style/designcolors.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShowEvent>
#include <QTabBar>
#include <QTextBlock>
#include <QVBoxLayout>

namespace kestrel {
namespace {

// A column that scrolls when its cards outgrow the inspector.
QScrollArea *scrolling(QWidget *column)
{
    auto *area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(column);
    // Has to follow setWidget(), which turns the column's background filling on; cleared here, the
    // inspector's own surface colour shows through.
    area->viewport()->setAutoFillBackground(false);
    column->setAutoFillBackground(false);
    return area;
}

} // namespace

InspectorPane::InspectorPane(TurnController &turn, MakeLink makeLink, InspectorTab tab, QWidget *parent,
                             std::shared_ptr<FileBrowser> files, WorkspaceState *state)
    : QWidget(parent), m_model(turn, tab), m_makeLink(makeLink),
      m_files(files ? std::move(files) : std::make_shared<FileBrowser>(turn.project(), std::move(makeLink))),
      m_state(state), m_bar(new QTabBar), m_layout(new QVBoxLayout(this))
{
    setAutoFillBackground(true);
    QPalette look = palette();
    look.setColor(QPalette::Window, DesignColors::surface.resolve(isDarkPalette(look)));
    setPalette(look);
    setMinimumWidth(260);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_bar->setDocumentMode(true);
    m_bar->setExpanding(true);
    m_bar->setDrawBase(false);
    for (InspectorTab t : InspectorModel::tabs())
        m_bar->addTab(InspectorModel::label(t));
    auto *barRow = new QHBoxLayout;
    barRow->setContentsMargins(10, 10, 10, 10);
    barRow->addWidget(m_bar);
    m_layout->addLayout(barRow);

    // Connected only after the tabs are added: the first addTab() selects index 0, and the signal
    // would write that tab into the model over the one passed in.
    connect(m_bar, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0 && index < InspectorModel::tabs().size())
            m_model.setTab(InspectorModel::tabs()[index]);
    });
    connect(&m_model, &InspectorModel::tabChanged, this, &InspectorPane::showTab);
    connect(&m_model, &InspectorModel::changed, this, &InspectorPane::refresh);
    connect(&m_model, &InspectorModel::turnEnded, this, &InspectorPane::reloadChanges);
    // The model already holds this tab and will not announce it, so the first content is built by
    // a direct call.
    showTab(tab);
}

// The returned widget has no parent until the caller's layout adopts it. The fonts scale with the
// pane's own: a 13 point font gives a 12 point title and a 10 point message.
QWidget *InspectorPane::emptyState(const QString &title, const QString &message)
{
    const bool dark = isDarkPalette(palette());
    auto *state = new QWidget;
    auto *column = new QVBoxLayout(state);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(6);
    QFont callout = font();
    callout.setPointSizeF(callout.pointSizeF() * 12.0 / 13);
    callout.setWeight(QFont::Medium);
    QFont footnote = font();
    footnote.setPointSizeF(footnote.pointSizeF() * 10.0 / 13);
    column->addStretch();
    column->addWidget(paneLabel(title, callout, DesignColors::textMuted, dark));
    column->addWidget(paneLabel(message, footnote, DesignColors::textFaint, dark));
    column->addStretch();
    return state;
}

void InspectorPane::showTab(InspectorTab tab)
{
    {
        // The bar is only following the model here, so its currentChanged() is kept from echoing
        // back into setTab().
        const QSignalBlocker quiet(m_bar);
        m_bar->setCurrentIndex(int(InspectorModel::tabs().indexOf(tab)));
    }
    // A tab's content lives only while it is chosen: coming back starts it afresh.
    delete m_content;
    // These pointed into the content just deleted, and refresh() tests them for null, so they are
    // cleared before the new tab sets its own.
    m_changes = nullptr;
    m_planEmpty = m_planList = m_approvalsEmpty = m_approvalsList = nullptr;
    m_todos = nullptr;
    m_permission = nullptr;
    m_question = nullptr;
    m_filesPane = nullptr;

    m_content = new QWidget;
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    TurnController &turn = m_model.turn();
    switch (tab) {
    case InspectorTab::changes:
        m_changes = new ChangesPane(turn.project(), m_makeLink);
        connect(m_changes, &ChangesPane::openFile, this,
                [this](const QString &path) { openFile(FileLinks::Target{path, std::nullopt}); });
        layout->addWidget(m_changes);
        m_changes->model().load();
        break;
    case InspectorTab::plan: {
        m_planEmpty = emptyState(InspectorModel::noPlanTitle, InspectorModel::noPlanMessage);
        auto *column = new QWidget;
        auto *inner = new QVBoxLayout(column);
        inner->setContentsMargins(12, 12, 12, 12);
        m_todos = new TodoListWidget;
        inner->addWidget(m_todos);
        inner->addStretch();
        m_planList = scrolling(column);
        layout->addWidget(m_planEmpty);
        layout->addWidget(m_planList);
        break;
    }
    case InspectorTab::approvals: {
        m_approvalsEmpty = emptyState(InspectorModel::nothingWaitingTitle, InspectorModel::nothingWaitingMessage);
        auto *column = new QWidget;
        auto *inner = new QVBoxLayout(column);
        inner->setContentsMargins(12, 12, 12, 12);
        inner->setSpacing(12);
        // The permission is looked up when the answer is given, not when the card is built; if it
        // has gone by then, the answer is dropped.
        m_permission = new PermissionCardWidget([this](const PermissionAnswer &answer) {
            TurnController &t = m_model.turn();
            if (!t.permission())
                return;
            // Noted before the reply goes out, since the reply may change the controller at once
            // and refresh() then consults m_answered. A question differs: its answered() is
            // emitted straight after the answer.
            m_answered.answering(t.permission()->id);
            t.replyPermission(answer, t.permission()->id);
        });
        m_question = new QuestionCardWidget([this](const QList<QStringList> &answers) {
            TurnController &t = m_model.turn();
            if (!t.question())
                return;
            t.answerQuestion(t.question()->id, answers);
            Q_EMIT answered();
        });
        // A choice that opens no field hands the keyboard back to the prompt, as in the conversation.
        connect(m_permission, &PermissionCardWidget::keyboardReleased, this, &InspectorPane::answered);
        connect(m_question, &QuestionCardWidget::keyboardReleased, this, &InspectorPane::answered);
        // Tab goes from the tab bar into the cards, whose buttons each choice makes afresh.
        const auto order = [this] { m_cardTabs.order(m_bar, {m_permission, m_question}); };
        connect(m_permission, &PermissionCardWidget::rebuilt, this, order);
        connect(m_question, &QuestionCardWidget::rebuilt, this, order);
        inner->addWidget(m_permission);
        inner->addWidget(m_question);
        inner->addStretch();
        m_approvalsList = scrolling(column);
        layout->addWidget(m_approvalsEmpty);
        layout->addWidget(m_approvalsList);
        break;
    }
    case InspectorTab::files:
        // The browser lives outside the tab's content, so it is still there when this pane is
        // rebuilt, and openFile() can use it before the pane exists.
        m_filesPane = new FilesPane(*m_files, &turn, m_state);
        layout->addWidget(m_filesPane);
        break;
    }
    m_layout->addWidget(m_content, 1);
    m_content->show();
    // The new widgets are still empty, and the controller's next change may be a long way off.
    refresh();
}

// Runs after each controller change and each rebuild. On the Changes and Files tabs both blocks
// are skipped, as neither m_todos nor m_permission is set.
void InspectorPane::refresh()
{
    TurnController &turn = m_model.turn();
    if (m_todos) {
        m_todos->setTodos(turn.todos());
        m_planEmpty->setVisible(!m_model.hasPlan());
        m_planList->setVisible(m_model.hasPlan());
    }
    if (m_permission) {
        // Both cards show when both wait, the permission first.
        if (turn.permission())
            m_permission->show(*turn.permission(), turn.queuedPermissions(), turn.session());
        m_permission->setVisible(m_model.showsPermission());
        if (turn.question())
            m_question->show(*turn.question(), turn.session());
        m_question->setVisible(m_model.showsQuestion());
        m_approvalsEmpty->setVisible(!m_model.hasApprovals());
        m_approvalsList->setVisible(m_model.hasApprovals());
        // Comes last, so whoever hears answered() finds the cards already updated.
        if (m_answered.left(turn.permission()))
            Q_EMIT answered();
    }
}

// Does nothing on another tab; choosing the Changes tab loads them anyway.
void InspectorPane::reloadChanges()
{
    if (m_changes)
        m_changes->model().load();
}

// Spontaneous events come from the window system, as when the window is minimised and restored,
// and do not count. The very first show is skipped too, because showTab() has already loaded the
// changes.
void InspectorPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The column shown again after it was hidden: the tree may have moved on meanwhile.
    if (!event->spontaneous() && m_hiddenOnce)
        reloadChanges();
}

void InspectorPane::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        m_hiddenOnce = true;
}

QPlainTextEdit *InspectorPane::fileText() const
{
    return m_filesPane ? m_filesPane->code() : nullptr;
}

void InspectorPane::openFile(const FileLinks::Target &target)
{
    // The browser gets the file first, so that when the model's switch to the Files tab builds a
    // new pane, that pane is given a browser already told what to open.
    m_files->open(target.path, target.line);
    m_model.openFile(target);
}

// The tab is kept in step both ways: the model's change is written to the state, and the state's
// flags are read back into the model. The loop ends because setTab() ignores the tab it already
// has. The connections go when the inspector does, but they hold the state by reference, so the
// state must outlive the inspector.
InspectorPane *workspaceInspector(WorkspaceState &state, TurnController &turn, QWidget *parent)
{
    auto *inspector = new InspectorPane(turn, state.makeLink(), state.inspectorTab(), parent,
                                        state.fileBrowser(turn.project()), &state);
    QObject::connect(&inspector->model(), &InspectorModel::tabChanged, inspector,
                     [&state](InspectorTab tab) { state.setInspectorTab(tab); });
    QObject::connect(&state, &WorkspaceState::flagsChanged, inspector,
                     [inspector, &state] { inspector->model().setTab(state.inspectorTab()); });
    // An opened file shows even where the inspector was hidden.
    QObject::connect(&inspector->model(), &InspectorModel::openedFileChanged, inspector,
                     [&state] { state.setInspectorShown(true); });
    return inspector;
}

} // namespace kestrel
