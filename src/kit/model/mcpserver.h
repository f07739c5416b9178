#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"
#include "kit/model/mcpserverconfig.h"

namespace kestrel {

// One row of the MCP server list: the configured entry merged with OpenCode's live status.
struct McpServer {
    QString name;
    std::optional<QString> status;
    bool enabled = false;
    std::optional<bool> defaultEnabled;
    std::optional<QString> type;
    std::optional<QString> summary;
    std::optional<bool> configured;
    std::optional<bool> builtin;
    std::optional<QString> error;
    std::optional<McpServerConfig> config;

    const QString &id() const { return name; }
    // The program's own tool server is shown by what it is, whatever its entry is called.
    QString displayName() const;
    bool isDefaultEnabled() const { return defaultEnabled.value_or(true); }
    bool isConnected() const { return !status || *status == u"connected"; }

    static constexpr auto fields()
    {
        return std::tuple{json::field("name", &McpServer::name),
                          json::field("status", &McpServer::status),
                          json::field("enabled", &McpServer::enabled),
                          json::field("defaultEnabled", &McpServer::defaultEnabled),
                          json::field("type", &McpServer::type),
                          json::field("summary", &McpServer::summary),
                          json::field("configured", &McpServer::configured),
                          json::field("builtin", &McpServer::builtin),
                          json::field("error", &McpServer::error),
                          json::field("config", &McpServer::config)};
    }
    bool operator==(const McpServer &) const = default;
};

inline size_t qHash(const McpServer &s, size_t seed = 0) noexcept { return hashing::hashRecord(s, seed); }

} // namespace kestrel
