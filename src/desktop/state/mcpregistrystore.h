#pragma once

#include "kit/core/timers.h"
#include "kit/link/link.h"
#include "kit/model/mcpserver.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace kestrel {

// The targeted Mac's MCP servers as its registry lists them. Keeps nothing on disk: every
// operation is one request on a fresh link, and each "mcp" answer replaces the rows. Exchanges
// may overlap; the last answer wins. Main thread.
class McpRegistryStore : public QObject {
    Q_OBJECT
public:
    // OpenCode needs a moment after a restart before it lists its servers again.
    static constexpr std::chrono::milliseconds restartWait{4000};

    explicit McpRegistryStore(MakeLink makeLink, Timers &timers = Timers::system(), QObject *parent = nullptr);

    const QList<McpServer> &servers() const { return m_servers; }
    bool restartNeeded() const { return m_restartNeeded; }
    const std::optional<QString> &configPath() const { return m_configPath; }
    bool loading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    bool loaded() const { return m_loaded; }

    // The one exchange: true when an "mcp" answer was applied. A "failed" answer leaves its text
    // in error().
    QCoro::Task<bool> send(Wire::Request request);
    // The first load; nothing once loaded or while an exchange runs.
    QCoro::Task<> load();
    // Shows the switch at once, before the Mac answers (and keeps it when the Mac refuses).
    QCoro::Task<> setDefault(QString name, bool on);
    // Asks the Mac to restart OpenCode, waits for it, then lists again.
    QCoro::Task<> restart();

Q_SIGNALS:
    void changed();

private:
    void setLoading(bool loading);

    MakeLink m_makeLink;
    Timers &m_timers;
    QList<McpServer> m_servers;
    bool m_restartNeeded = false;
    std::optional<QString> m_configPath;
    bool m_loading = false;
    std::optional<QString> m_error;
    bool m_loaded = false;
};

} // namespace kestrel
