/*
 * Restarts OpenCode either after a question, through confirm(), or at once, through now();
 * confirm() ends in now(), so both do the same work.
 */
#include "host/restart/opencoderestart.h"

#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/turns/liveturns.h"

namespace kestrel {

OpenCodeRestart::OpenCodeRestart(LiveTurns &turns, ModelSourceStore &sources, McpRegistry *mcp, Ask ask)
    : m_turns(turns), m_sources(sources), m_mcp(mcp), m_ask(std::move(ask))
{
}

bool OpenCodeRestart::confirm()
{
    const int running = m_turns.unfinishedCount();
    // A refusal returns before anything has been changed.
    if (running >= 1 && !(m_ask && m_ask(running)))
        return false;
    now(&m_sources, m_mcp);
    return true;
}

void OpenCodeRestart::now(ModelSourceStore *sources, McpRegistry *mcp)
{
    // Either pointer may be null; its half of the work is then skipped.
    if (sources)
        sources->restartNow();
    if (mcp)
        mcp->removedPendingRestart.clear();
}

OpenCodeRestart::Question OpenCodeRestart::question(int runningTurns)
{
    // Only 1 gets the singular; 3 gives "3 turns are running."
    return Question{
        QStringLiteral("Restart OpenCode?"),
        runningTurns == 1 ? QStringLiteral("A turn is running. Restarting stops it.")
                          : QString::number(runningTurns) + QStringLiteral(" turns are running. Restarting stops them."),
        QStringLiteral("Restart"),
        QStringLiteral("Cancel"),
    };
}

} // namespace kestrel
