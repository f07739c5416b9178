#pragma once

#include "kit/mcp/mcphttplistener.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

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
// is written once it reads again, without waiting for the next start. A taken port is said once
// per spell, in one log line naming the port and its holder, and shown by `taken()`.
class ToolServer : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds retryDelay{std::chrono::seconds(10)};

    // The port another program holds while the tools wait for it.
    struct Taken {
        quint16 port = 0;
        QString holder; // "kestrel-headless (process 1234)"; empty until found, or when not seen
        bool operator==(const Taken &) const = default;
    };

    explicit ToolServer(McpRegistry &registry, Timers *timers = nullptr, QObject *parent = nullptr);
    ~ToolServer() override;

    // Builds and starts the listener once; later calls do nothing while it runs.
    void start();

    McpHTTPListener *listener() const { return m_listener; }
    const std::optional<Taken> &taken() const { return m_taken; }

Q_SIGNALS:
    void takenChanged();

private:
    void setTaken(std::optional<Taken> taken);
    // Finds who holds the port, off the main thread, then says it once.
    QCoro::Task<> reportTaken(quint16 port);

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
    std::optional<Taken> m_taken;
};

} // namespace kestrel
