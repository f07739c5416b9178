#pragma once

#include "desktop/conversation/composermodel.h"
#include "desktop/conversation/promptattachments.h"
#include "desktop/state/mcpstore.h"
#include "desktop/state/turncontroller.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class SessionPaneModel;

// What one session pane owns of its conversation: the turn controller and the tool switches
// made from the pane's folder, session and the window's link maker, the attachments and the
// composer's model; and the bindings between them and the pane model (the composer's text,
// send and stop, the approve and reject commands, adoption of a new session, the title and
// the end of a turn). Made once per pane identity, never for a re-evaluation of the same
// one. Main thread only.
class SessionConversation : public QObject {
    Q_OBJECT
public:
    struct Options {
        Timers *timers = nullptr;        // the system's when null
        std::function<Date()> now;       // Date::now when empty
        OwnerCheck *ownerCheck = nullptr; // approvals go out unasked when null
    };

    SessionConversation(SessionPaneModel &pane, Options options, QObject *parent = nullptr);
    ~SessionConversation() override;

    TurnController &turn() const { return *m_turn; }
    McpStore &mcp() const { return *m_mcp; }
    PromptAttachments &attachments() const { return *m_attachments; }
    ComposerModel &composer() const { return *m_composer; }

    // The pane is on screen: follows the session and loads its transcript, and asks for the
    // MCP servers unless they are listed or on their way.
    void start();
    // The composer's send: the pane's trimmed text with the attachments, the chosen model and
    // agent, the commands and the tool switches; nothing while a turn runs.
    void send();

private:
    void turnChanged();
    void answerPermission(const QString &reply);

    SessionPaneModel &m_pane;
    std::unique_ptr<TurnController> m_turn;
    std::unique_ptr<McpStore> m_mcp;
    std::unique_ptr<PromptAttachments> m_attachments;
    std::unique_ptr<ComposerModel> m_composer;
    // What the turn last published, so that each reaction follows a change only.
    std::optional<QString> m_session;
    std::optional<QString> m_title;
    bool m_running = false;
};

} // namespace kestrel
