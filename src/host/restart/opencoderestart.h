#pragma once

#include <QString>

#include <functional>

namespace kestrel {

class LiveTurns;
class McpRegistry;
class ModelSourceStore;

// Restarting OpenCode on the user's word: running turns would stop, so they are asked first;
// then the wait for a restart is over, OpenCode goes down and up again, and the MCP servers
// hidden until the restart are gone for good. The start-up wiring owns the one instance, so the
// supervisor knows nothing of turns, model sources or MCP.
class OpenCodeRestart {
public:
    // Asked with the number of running turns; true to go on.
    using Ask = std::function<bool(int runningTurns)>;

    struct Question {
        QString message;
        QString informativeText;
        QString confirmButton;
        QString cancelButton;
    };

    OpenCodeRestart(LiveTurns &turns, ModelSourceStore &sources, McpRegistry *mcp, Ask ask = {});

    // The status menu's restart: asks first when turns are running (without an Ask such a
    // restart does not happen); true when it restarted.
    bool confirm();

    // Restarts without a question: what a client's restart request asks for.
    static void now(ModelSourceStore *sources, McpRegistry *mcp);

    static Question question(int runningTurns);

private:
    LiveTurns &m_turns;
    ModelSourceStore &m_sources;
    McpRegistry *m_mcp;
    Ask m_ask;
};

} // namespace kestrel
