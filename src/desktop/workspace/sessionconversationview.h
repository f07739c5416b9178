#pragma once

#include "desktop/conversation/cardwidgets.h"
#include "desktop/conversation/composerwidget.h"
#include "desktop/text/filelinks.h"
#include "desktop/workspace/conversationseam.h"
#include "desktop/workspace/sessionconversation.h"

#include <QPointer>
#include <QStackedWidget>

#include <functional>
#include <memory>

namespace kestrel {

class ConversationView;
struct SubagentRoute;

// The session pane's conversation as a navigation stack: the conversation at its root, and a
// subagent's page pushed over it when one is opened (the composer hides while one is). It owns
// the pane's SessionConversation, so everything of the conversation lives as long as the pane.
class ConversationStack : public QStackedWidget {
    Q_OBJECT
public:
    // Without an owner check in the options, approvals go out unasked.
    ConversationStack(SessionPaneModel &pane, SessionConversation::Options options, QWidget *parent = nullptr);
    ~ConversationStack() override;

    SessionConversation &conversation() const { return *m_conversation; }
    ConversationView &root() const { return *m_root; }
    ComposerWidget *composer() const { return m_composer; }

    void push(const SubagentRoute &route);
    void pop();
    // The keyboard goes to where the person works on the page on top: the prompt under the
    // conversation, the transcript of a subagent's page (which has no prompt). Every card's
    // answer, on a page or in the inspector, comes here, so the keyboard never falls to
    // whatever comes next in the window (the sidebar's search).
    void focusWork();
    // The project's file index for every page's transcript, the subagents' included.
    void setFileLinks(std::shared_ptr<const FileLinks> links);
    // Tab goes from the transcript through the cards to the prompt and the composer's buttons,
    // whatever was made when (the cards' buttons are made as requests come).
    void orderTabs();

Q_SIGNALS:
    // A file link clicked on any page.
    void openFile(const FileLinks::Target &target);

private:
    SessionConversation::Options m_options;
    MakeLink m_makeLink;
    std::unique_ptr<SessionConversation> m_conversation;
    ConversationView *m_root = nullptr;
    QPointer<ComposerWidget> m_composer;
    std::shared_ptr<const FileLinks> m_fileLinks;
    CardTabs m_tabs;
};

// The window's conversation factory: a ConversationStack as the transcript, its composer below,
// the turn's status, and the inspector the given factory makes (none without one).
ConversationFactory sessionConversations(SessionConversation::Options options, InspectorFactory inspector = {});

// The inspector of one session pane, bound to the workspace's tab and visibility both ways;
// the session pane's InspectorFactory.
QWidget *makeInspector(SessionPaneModel &pane, TurnController &turn, QWidget *parent);

} // namespace kestrel
