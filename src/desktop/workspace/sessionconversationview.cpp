#include "desktop/workspace/sessionconversationview.h"

#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/composerwidget.h"
#include "desktop/conversation/conversationview.h"
#include "desktop/conversation/ownercheck.h"
#include "desktop/conversation/ownerpromptdialog.h"
#include "desktop/conversation/transcriptview.h"
#include "desktop/conversation/usagebadgeview.h"
#include "desktop/files/inspectorpane.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/elidedlabel.h"
#include "desktop/style/glyphs.h"
#include "desktop/workspace/sessionpanemodel.h"

#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrel {

namespace {

// A subagent's page under a bar that leads back to the conversation.
QWidget *subagentScreen(const SubagentRoute &route, TurnController::Options options, ConversationStack *stack,
                        const std::shared_ptr<const FileLinks> &links)
{
    auto *screen = new QWidget(stack);
    auto *column = new QVBoxLayout(screen);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(12, 4, 12, 4);
    auto *back = new QToolButton(screen);
    back->setText(QStringLiteral("\u2039 Back"));
    back->setAutoRaise(true);
    back->setAccessibleName(QStringLiteral("Back"));
    auto *page = new SubagentPage(route, std::move(options), screen);
    // The title and, under it and smaller, which agent works there: two lines that never run
    // into each other, each cut short rather than widening the pane.
    auto *title = new ElidedLabel(route.title, screen);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto *subtitle = new ElidedLabel(page->subtitle(), screen);
    QFont caption = subtitle->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    subtitle->setFont(caption);
    QPalette muted = subtitle->palette();
    muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(isDarkPalette(muted)));
    subtitle->setPalette(muted);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    bar->addWidget(back);
    bar->addLayout(titles, 1);
    column->addLayout(bar);
    column->addWidget(page, 1);
    QObject::connect(back, &QToolButton::clicked, stack, &ConversationStack::pop);
    QObject::connect(&page->view(), &ConversationView::openRoute, stack, &ConversationStack::push);
    QObject::connect(&page->view(), &ConversationView::openFile, stack, &ConversationStack::openFile);
    QObject::connect(&page->view(), &ConversationView::answered, stack, &ConversationStack::focusWork);
    if (links)
        page->view().transcript().setFileLinks(links);
    return screen;
}

// What the title bar shows of the turn: the last turn's usage once there is one, and what the
// agent does while it runs.
QWidget *turnStatus(TurnController &turn, QWidget *parent)
{
    auto *status = new QWidget(parent);
    auto *row = new QHBoxLayout(status);
    row->setContentsMargins(0, 0, 8, 0);
    row->setSpacing(12);
    auto *usage = new UsageBadgeView(status);
    row->addWidget(usage);
    // While the turn runs: a small spinner beside what the agent does.
    auto *working = new QWidget(status);
    auto *workingRow = new QHBoxLayout(working);
    workingRow->setContentsMargins(0, 0, 0, 0);
    workingRow->setSpacing(6);
    auto *activity = new QLabel(working);
    activity->setTextFormat(Qt::PlainText);
    activity->setAccessibleName(QStringLiteral("Activity"));
    auto *spinner = new SpinnerGlyph(QColor(), 0, working);
    workingRow->addWidget(spinner);
    workingRow->addWidget(activity);
    QFont small = activity->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    activity->setFont(small);
    const int side = QFontMetrics(small).ascent();
    spinner->setFixedSize(side, side);
    row->addWidget(working);
    const auto update = [status, working, spinner, activity, usage, &turn] {
        QPalette muted = status->palette();
        muted.setColor(QPalette::WindowText, DesignColors::textMuted.resolve(isDarkPalette(muted)));
        activity->setPalette(muted);
        spinner->setColor(muted.color(QPalette::WindowText));
        activity->setText(turn.activity() + QStringLiteral("\u2026"));
        working->setVisible(turn.running());
        usage->setUsage(turn.usage());
    };
    QObject::connect(&turn, &TurnController::changed, status, update);
    QObject::connect(&turn, &TurnController::rowAppended, status, update);
    QObject::connect(&turn, &TurnController::rowReplaced, status, update);
    update();
    return status;
}

} // namespace

ConversationStack::ConversationStack(SessionPaneModel &pane, SessionConversation::Options options, QWidget *parent)
    : QStackedWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_options = options;
    m_makeLink = pane.state().makeLink();
    m_conversation = std::make_unique<SessionConversation>(pane, std::move(options));
    // The session's own pane shows a permission and a question at once; a subagent's page one at a time.
    m_root = new ConversationView(m_conversation->turn(), m_options.now, this, ConversationView::Cards::together);
    addWidget(m_root);
    m_composer = new ComposerWidget(m_conversation->composer());
    connect(m_root, &ConversationView::openRoute, this, &ConversationStack::push);
    connect(m_root, &ConversationView::openFile, this, &ConversationStack::openFile);
    connect(m_root, &ConversationView::answered, this, &ConversationStack::focusWork);
    connect(m_root, &ConversationView::cardsRebuilt, this, &ConversationStack::orderTabs);
    // Escape closes the slash suggestions first; with none open, it leaves for the transcript.
    connect(m_composer, &ComposerWidget::leaveRequested, m_root, [this, &pane] {
        if (!pane.dismissSlash())
            m_root->transcript().setFocus(Qt::ShortcutFocusReason);
    });
}

ConversationStack::~ConversationStack()
{
    // The views read the conversation: they go before it.
    while (count() > 0) {
        QWidget *page = widget(count() - 1);
        removeWidget(page);
        delete page;
    }
    delete m_composer;
}

void ConversationStack::orderTabs()
{
    m_tabs.order(&m_root->transcript(), {m_root->permissionCard(), m_root->questionCard(), m_composer.data()});
}

void ConversationStack::push(const SubagentRoute &route)
{
    TurnController::Options options{route.project, route.session, m_makeLink,
                                    m_options.timers, m_options.now, m_options.ownerCheck};
    QWidget *screen = subagentScreen(route, std::move(options), this, m_fileLinks);
    addWidget(screen);
    setCurrentWidget(screen);
    if (m_composer)
        m_composer->setVisible(false);
    // What had the keyboard went out of sight with the conversation.
    focusWork();
}

void ConversationStack::focusWork()
{
    if (currentIndex() <= 0) {
        if (m_composer)
            m_composer->focusField();
        return;
    }
    if (auto *page = currentWidget()->findChild<SubagentPage *>())
        page->view().transcript().setFocus(Qt::OtherFocusReason);
}

void ConversationStack::pop()
{
    if (count() <= 1)
        return;
    QWidget *top = widget(count() - 1);
    removeWidget(top);
    top->deleteLater();
    setCurrentIndex(count() - 1);
    if (m_composer)
        m_composer->setVisible(count() == 1);
}

void ConversationStack::setFileLinks(std::shared_ptr<const FileLinks> links)
{
    m_fileLinks = std::move(links);
    for (SubagentPage *page : findChildren<SubagentPage *>())
        page->view().transcript().setFileLinks(m_fileLinks);
    m_root->transcript().setFileLinks(m_fileLinks);
}

ConversationFactory sessionConversations(SessionConversation::Options options, InspectorFactory inspector)
{
    return [options, inspector](SessionPaneModel &pane, QWidget *parent) {
        auto *stack = new ConversationStack(pane, options, parent);
        stack->conversation().start();
        ConversationParts parts{stack, stack->composer(), nullptr, turnStatus(stack->conversation().turn(), parent)};
        // Once the pane has placed the composer, which puts it last in the window's Tab order.
        QMetaObject::invokeMethod(stack, &ConversationStack::orderTabs, Qt::QueuedConnection);
        if (inspector)
            parts.inspector = inspector(pane, stack->conversation().turn(), parent);
        // A file link in the conversation opens in the inspector's Files tab.
        if (auto *files = qobject_cast<InspectorPane *>(parts.inspector)) {
            QObject::connect(stack, &ConversationStack::openFile, files, &InspectorPane::openFile);
            QObject::connect(files, &InspectorPane::answered, stack, &ConversationStack::focusWork);
            // Mentions of the project's files in agent text link to them once its index is in.
            FileBrowser &browser = files->fileBrowser();
            const auto publish = [&browser, stack] {
                if (browser.links())
                    stack->setFileLinks(browser.links());
            };
            QObject::connect(&browser, &FileBrowser::linksChanged, stack, publish);
            publish();
            browser.loadIndexIfNeeded();
        }
        return parts;
    };
}

} // namespace kestrel

namespace kestrel {

QWidget *makeInspector(SessionPaneModel &pane, TurnController &turn, QWidget *parent)
{
    return workspaceInspector(pane.state(), turn, parent);
}

ConversationFactory windowConversations(Settings &settings, OwnerAuthenticator *authenticator)
{
    // One check for every pane, so that a password given in one counts in the others.
    std::unique_ptr<OwnerCheck> ask;
    if (authenticator)
        ask = std::make_unique<SystemOwnerCheck>(*authenticator,
                                                 [](OwnerPrompt &prompt) { return OwnerPromptDialog::ask(prompt); });
    auto check = std::make_shared<SettingOwnerCheck>(settings, std::move(ask));
    ConversationFactory make = sessionConversations({nullptr, {}, check.get()}, makeInspector);
    return [make, check](SessionPaneModel &pane, QWidget *parent) { return make(pane, parent); };
}

} // namespace kestrel
