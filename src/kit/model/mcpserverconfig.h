#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// The configuration of one MCP server in its line-protocol form: type "local" (a command
// the agent starts) or "remote" (an HTTP endpoint).
struct McpServerConfig {
    QString name;
    QString type;
    std::optional<QStringList> command;
    std::optional<QString> cwd;
    std::optional<QMap<QString, QString>> environment;
    std::optional<QString> url;
    std::optional<QMap<QString, QString>> headers;
    std::optional<qint64> timeout;
    std::optional<bool> enabled;
    std::optional<bool> oauthDisabled;

    static constexpr qsizetype maxNameLength = 100;

    // One line for lists: a local server's command words joined by blanks, else its URL.
    QString summary() const;
    // The first reason the config may not be saved, as the user reads it; nothing when it may.
    // The name is checked as trimmed; callers trim it before they save.
    std::optional<QString> validate() const;
    bool isEnabled() const { return enabled.value_or(true); }
    bool isLocal() const { return type == u"local"; }

    static constexpr auto fields()
    {
        return std::tuple{json::field("name", &McpServerConfig::name),
                          json::field("type", &McpServerConfig::type),
                          json::field("command", &McpServerConfig::command),
                          json::field("cwd", &McpServerConfig::cwd),
                          json::field("environment", &McpServerConfig::environment),
                          json::field("url", &McpServerConfig::url),
                          json::field("headers", &McpServerConfig::headers),
                          json::field("timeout", &McpServerConfig::timeout),
                          json::field("enabled", &McpServerConfig::enabled),
                          json::field("oauthDisabled", &McpServerConfig::oauthDisabled)};
    }
    bool operator==(const McpServerConfig &) const = default;
};

inline size_t qHash(const McpServerConfig &c, size_t seed = 0) noexcept { return hashing::hashRecord(c, seed); }

} // namespace kestrel
