#pragma once

#include "kit/core/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace kestrel {

// One tool the server offers. The handler's error text is what the agent is shown.
struct McpTool {
    using Handler = std::function<QCoro::Task<Result<QString>>(QJsonObject arguments)>;

    QString name;
    QString description;
    QJsonObject inputSchema;
    Handler handler;
};

// The JSON-RPC 2.0 side of an MCP server that offers tools: "initialize", "ping",
// "tools/list" and "tools/call"; notifications are ignored. It knows no transport: a request
// body in, a response body (or nothing) out. Immutable once made, and kept by shared pointer
// so a call in progress keeps it alive.
class McpToolServer : public std::enable_shared_from_this<McpToolServer> {
public:
    static constexpr QLatin1StringView defaultProtocolVersion{"2025-03-26"};

    McpToolServer(QString name, QString version, std::optional<QString> instructions, QList<McpTool> tools);

    const QString &name() const { return m_name; }
    const QList<McpTool> &tools() const { return m_tools; }

    // The answer to one POST body; nothing when it held only notifications. Parsing, every
    // answer that needs no tool and the answer's text are worked out on the background pool;
    // a tool's handler is called, and the answer delivered, on the calling (main) thread.
    QCoro::Task<std::optional<QByteArray>> handle(QByteArray body) const;
    // The answer to one message; nothing for a notification.
    QCoro::Task<std::optional<QJsonObject>> dispatch(QJsonValue message) const;

    static QJsonObject errorEnvelope(const QJsonValue &id, int code, const QString &message);

private:
    // A tools/call for one of the tools, still to be run.
    struct ToolCall {
        QJsonValue id;
        qsizetype tool = 0;
        QJsonObject arguments;
    };
    // What one message comes to without running a tool: its answer, nothing, or the call to make.
    using Routed = std::variant<std::optional<QJsonObject>, ToolCall>;
    Routed route(const QJsonValue &message) const;
    QCoro::Task<QJsonObject> call(ToolCall call) const;

    QString m_name;
    QString m_version;
    std::optional<QString> m_instructions;
    QList<McpTool> m_tools;
};

} // namespace kestrel
