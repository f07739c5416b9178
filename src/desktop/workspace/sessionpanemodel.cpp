/*
 * Carries text and events between the workspace state, the menu's bus and the conversation hosted
 * in one pane. Composer text changes through setInput(), also when a command is inserted or a send
 * empties it, so a change of text lifts an earlier dismissal of the suggestions. A command picked
 * elsewhere arrives by flagsChanged and ends in the same setter. Reports from the conversation go
 * the other way, into the workspace state.
 */
#include "desktop/workspace/sessionpanemodel.h"

#include "desktop/state/filebrowser.h"
#include "desktop/state/workspacecommands.h"
#include "desktop/workspace/palettemodels.h"

namespace kestrel {

// m_sessionID reads m_inputs, not the parameter that was just moved from; this works because the
// header declares m_inputs before m_sessionID.
SessionPaneModel::SessionPaneModel(WorkspaceState &state, PaneInputs inputs, WorkspaceBus *bus, QObject *parent)
    : QObject(parent), m_state(state), m_inputs(std::move(inputs)), m_sessionID(m_inputs.sessionID),
      m_seenCommand(state.pendingCommand())
{
    // Only a change of the pending command counts: one picked while no pane was shown stays.
    connect(&m_state, &WorkspaceState::flagsChanged, this, &SessionPaneModel::takePendingCommand);
    if (bus) {
        connect(bus, &WorkspaceBus::posted, this, [this](const QString &name) {
            if (name == WorkspaceNotification::approveOnce)
                Q_EMIT approveOnceRequested();
            else if (name == WorkspaceNotification::reject)
                Q_EMIT rejectRequested();
        });
    }
}

void SessionPaneModel::setInput(const QString &input)
{
    if (input == m_input)
        return;
    m_input = input;
    m_slashDismissed = false;
    Q_EMIT inputChanged();
}

std::optional<QList<AgentCommand>> SessionPaneModel::slashSuggestions() const
{
    if (m_slashDismissed)
        return std::nullopt;
    return SlashPalette::suggestions(m_input, m_state.commands());
}

bool SessionPaneModel::dismissSlash()
{
    if (!slashSuggestions())
        return false;
    m_slashDismissed = true;
    Q_EMIT suggestionsChanged();
    return true;
}

void SessionPaneModel::insert(const AgentCommand &command) { setInput(SlashPalette::insertion(command)); }

void SessionPaneModel::takePendingCommand()
{
    // The flags change together: only a command other than the one last seen was picked now.
    std::optional<AgentCommand> command = m_state.pendingCommand();
    if (command == m_seenCommand)
        return;
    // Recorded before the clear below: if that clear raises flagsChanged, the nested call finds no
    // command, records that and stops, and the same command can then be picked again.
    m_seenCommand = command;
    if (!command)
        return;
    m_state.setPendingCommand(std::nullopt);
    insert(*command);
}

std::optional<QString> SessionPaneModel::takeMessage(bool hasAttachments, bool refused)
{
    const QString text = m_input.trimmed();
    // Attachments alone are enough: with them an empty string is returned, which differs from
    // nullopt.
    if ((text.isEmpty() && !hasAttachments) || refused)
        return std::nullopt;
    setInput({});
    return text;
}

bool SessionPaneModel::sessionStarted(const QString &sessionID)
{
    if (m_sessionID == sessionID)
        return false;
    // The id is kept even when no project is selected and false is returned, so titleReported()
    // and turnStopped() use it from here on.
    m_sessionID = sessionID;
    const std::optional<WorkspaceSelection> &selection = m_state.selection();
    if (!selection || !selection->project)
        return false;
    m_state.adopt(sessionID, *selection->project);
    return true;
}

void SessionPaneModel::titleReported(const QString &title)
{
    if (m_sessionID && !title.isEmpty())
        m_state.updateTitle(*m_sessionID, title);
}

void SessionPaneModel::turnStopped()
{
    // The turn may have made, moved or deleted files: the file index and its links follow.
    m_state.fileBrowser(m_inputs.directory)->loadIndex();
    if (m_sessionID)
        m_state.loadSessions();
}

void SessionPaneModel::setPendingApprovals(int count)
{
    if (count == m_pendingApprovals)
        return;
    m_pendingApprovals = count;
    Q_EMIT pendingApprovalsChanged();
}

} // namespace kestrel
