#pragma once

#include <QObject>
#include <QSet>
#include <QString>

namespace kestrel {

// The MCP servers in OpenCode's configuration. Bound to the main thread. So far it holds what
// the OpenCode supervisor empties after a restart: the servers removed since OpenCode last
// started, which listings hide until then.
class McpRegistry : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The process-wide registry, made on first use and owned by the application object.
    static McpRegistry &shared();

    QSet<QString> removedPendingRestart;
};

} // namespace kestrel
