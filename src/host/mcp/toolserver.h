#pragma once

#include "kit/mcp/mcphttplistener.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>

namespace kestrel {

class McpRegistry;
class Timers;
namespace Wire {
class RefusalLog;
}

// Owns the app's one MCP tool server: the loopback listener at the registry's port and path,
// with the registry's token and management tools, and writes its state to the log and its
// refusals to a refusal log (counted per address, so a flood of requests logs a few lines).
// The entry in opencode.json is written once the port is bound, never before. When another
// program holds the port, the token is replaced at once (an entry an earlier run wrote may
// lead OpenCode to that program) and the start is tried again; once the port is bound, the
// entry is written with the new token and the running OpenCode connects it afresh. Bound to
// the main thread. While the file cannot be read (broken by hand), it is watched, and the entry
// is written once it reads again, without waiting for the next start.
class ToolServer : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds retryDelay{std::chrono::seconds(10)};

    explicit ToolServer(McpRegistry &registry, Timers *timers = nullptr, QObject *parent = nullptr);
    ~ToolServer() override;

    // Builds and starts the listener once; later calls do nothing while it runs.
    void start();

    McpHTTPListener *listener() const { return m_listener; }

private:
    Timers &timers() const;
    // Writes the entry, or watches the file until it can.
    void registerEntry();

    McpRegistry &m_registry;
    Timers *m_timers;
    QPointer<McpHTTPListener> m_listener;
    QPointer<QFileSystemWatcher> m_configWatch;
    std::unique_ptr<Wire::RefusalLog> m_refusals;
    bool m_retrying = false;
    bool m_renewed = false;
};

} // namespace kestrel
