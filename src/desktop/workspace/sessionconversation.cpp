/*
 * Ties the pane model, the turn controller, the attachments and the composer's model together by
 * signals. Text runs both ways between composer and pane, and a send gathers it with the
 * attachments and the workspace's choices into one prompt for the turn. In the other direction,
 * the turn's single changed signal is compared with the values last seen, and the differences go
 * on to the pane and the composer.
 */
#include "desktop/workspace/sessionconversation.h"

#include "desktop/workspace/sessionpanemodel.h"

namespace kestrel {

SessionConversation::SessionConversation(SessionPaneModel &pane, Options options, QObject *parent)
    : QObject(parent), m_pane(pane)
{
    const PaneInputs &inputs = pane.inputs();
    WorkspaceState &state = pane.state();
    m_turn = std::make_unique<TurnController>(TurnController::Options{inputs.directory, inputs.sessionID,
                                                                      state.makeLink(), options.timers,
                                                                      std::move(options.now), options.ownerCheck});
    m_mcp = std::make_unique<McpStore>(inputs.directory, inputs.sessionID, state.makeLink());
    m_attachments = std::make_unique<PromptAttachments>();
    // Takes the attachments and the MCP store by reference and pointer, so both have to exist by
    // now.
    m_composer = std::make_unique<ComposerModel>(*m_attachments, &state.models(), &state.agents(), m_mcp.get());
    // Starting from the turn's own session keeps a pane opened on an existing one from reporting
    // it as newly started at the first change.
    m_session = m_turn->session();
    m_composer->setInput(pane.input());

    // The text lives in the pane, which the slash palette and a picked command also write.
    connect(m_composer.get(), &ComposerModel::inputChanged, this,
            [this] { m_pane.setInput(m_composer->input()); });
    // The comparison ends the round trip: text that came from the composer is already equal here
    // and isn't set again, which could disturb typing.
    connect(&pane, &SessionPaneModel::inputChanged, this, [this] {
        if (m_composer->input() != m_pane.input())
            m_composer->setInput(m_pane.input());
    });
    connect(m_composer.get(), &ComposerModel::sendRequested, this, &SessionConversation::send);
    connect(m_composer.get(), &ComposerModel::abortRequested, m_turn.get(), &TurnController::abort);
    connect(m_attachments.get(), &PromptAttachments::refused, m_turn.get(),
            [this](const QString &message) { m_turn->setError(message); });
    connect(&pane, &SessionPaneModel::approveOnceRequested, this, [this] { answerPermission(QStringLiteral("once")); });
    connect(&pane, &SessionPaneModel::rejectRequested, this, [this] { answerPermission(QStringLiteral("reject")); });
    connect(m_turn.get(), &TurnController::changed, this, &SessionConversation::turnChanged);
}

SessionConversation::~SessionConversation()
{
    // The composer refers to the attachments and the MCP store: it goes first.
    m_composer.reset();
}

void SessionConversation::start()
{
    m_turn->watch();
    m_turn->load();
    if (!m_mcp->loaded() && !m_mcp->loading())
        m_mcp->load();
}

void SessionConversation::send()
{
    // Refused ones keep their text: the person sends it again once the session can take it.
    const std::optional<QString> text = m_pane.takeMessage(!m_attachments->items().isEmpty(), !m_turn->takesPrompt());
    if (!text)
        return;
    // Built before the attachments are cleared below, and after the early return, so a refused
    // message keeps its attachments as well as its text.
    PromptOptions options;
    options.attachments = m_attachments->wireAttachments();
    options.attachmentNames = m_attachments->names();
    WorkspaceState &state = m_pane.state();
    options.model = state.models().selected();
    if (const std::optional<AgentInfo> &agent = state.agents().selected())
        options.agent = agent->name;
    options.commands = state.commands().commands();
    options.mcp = m_mcp->toolSwitches();
    m_attachments->clear();
    m_turn->send(*text, std::move(options));
}

void SessionConversation::answerPermission(const QString &reply)
{
    // Answers the request pending at this moment, by its id; with none pending the command does
    // nothing.
    if (const std::optional<PermissionRequest> &permission = m_turn->permission())
        m_turn->replyPermission(PermissionAnswer{reply, std::nullopt, std::nullopt}, permission->id);
}

void SessionConversation::turnChanged()
{
    const TurnController &turn = *m_turn;
    // Ranges from 0 to 2: a permission and a question waiting together count as 2.
    m_pane.setPendingApprovals(int(turn.permission().has_value()) + int(turn.question().has_value()));
    if (turn.session() != m_session) {
        m_session = turn.session();
        // The first prompt of a new conversation made the session: from now on it is followed.
        if (m_session && m_pane.sessionStarted(*m_session))
            m_turn->watch();
    }
    // A title that goes away is remembered but not reported, so the pane keeps the last one it was
    // given.
    if (turn.title() != m_title) {
        m_title = turn.title();
        if (m_title)
            m_pane.titleReported(*m_title);
    }
    m_composer->setStateKnown(turn.known());
    // Since m_running starts false, an idle turn's first change reports no stop; turnStopped
    // follows only a run seen here.
    if (turn.running() != m_running) {
        m_running = turn.running();
        m_composer->setRunning(m_running);
        if (!m_running)
            m_pane.turnStopped();
    }
}

} // namespace kestrel
