#pragma once

#include "desktop/workspace/workspacewindowmodel.h"

#include <QObject>

namespace kestrel {

class WorkspaceBus;

// The session pane's part of a conversation that is not the conversation's own: the composer's
// text and the slash suggestions above it, a command waiting from the Command-K palette, the
// approve and reject commands, and what the pane tells the workspace when the conversation
// starts a session, gets a title or stops running. The conversation view it hosts binds its
// turn controller and composer to this. One per pane identity; main thread only.
class SessionPaneModel : public QObject {
    Q_OBJECT
public:
    SessionPaneModel(WorkspaceState &state, PaneInputs inputs, WorkspaceBus *bus = nullptr, QObject *parent = nullptr);

    WorkspaceState &state() const { return m_state; }
    const PaneInputs &inputs() const { return m_inputs; }

    const QString &input() const { return m_input; }
    void setInput(const QString &input);

    // The slash commands offered above the composer, or none while the text starts no command.
    std::optional<QList<AgentCommand>> slashSuggestions() const;
    // A picked command replaces the whole text.
    void insert(const AgentCommand &command);
    // Escape while the suggestions show closes them, until the text changes; false when none
    // showed, so that Escape goes on to do what it does elsewhere.
    bool dismissSlash();

    // The composer's send: the text to send, trimmed, with the composer emptied; none when there
    // is nothing to send or the session takes no prompt now (the text then stays).
    std::optional<QString> takeMessage(bool hasAttachments, bool refused);

    // The conversation reports: its session id once the Mac made one (true when it was adopted
    // as a new conversation's), its title, and that its turn stopped (the folder's file index is
    // read again, and the session list too when there is a session).
    bool sessionStarted(const QString &sessionID);
    void titleReported(const QString &title);
    void turnStopped();

    // How many answers the agent waits for (a permission and a question at most).
    int pendingApprovals() const { return m_pendingApprovals; }
    void setPendingApprovals(int count);

Q_SIGNALS:
    void inputChanged();
    // The suggestions were closed by hand (the text stayed).
    void suggestionsChanged();
    void pendingApprovalsChanged();
    // The menu's "Allow Once" and "Reject": the conversation answers its pending permission.
    void approveOnceRequested();
    void rejectRequested();

private:
    void takePendingCommand();

    WorkspaceState &m_state;
    PaneInputs m_inputs;
    QString m_input;
    std::optional<QString> m_sessionID;
    int m_pendingApprovals = 0;
    std::optional<AgentCommand> m_seenCommand;
    bool m_slashDismissed = false;
};

} // namespace kestrel
