#pragma once

#include "kit/model/mcpserverconfig.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

// The opencode.json side of MCP servers: the form of one entry under "mcp" and the tool
// prefix that names a server's tools in permission rules.
namespace kestrel::McpConfigEdit {

// Every Unicode scalar other than an ASCII letter, digit, "_" or "-" becomes one "_".
QString toolPrefix(const QString &name);

// The entry to store under "mcp"."<name>": the managed keys rewritten from the config,
// every other key of an existing entry kept as it was.
QJsonObject configEntry(const McpServerConfig &config, const std::optional<QJsonObject> &existing = std::nullopt);

// An entry as the user or OpenCode wrote it, read tolerantly: a value of the wrong JSON type
// leaves its field absent. Nothing when the entry is empty or its type is neither "local"
// nor "remote" (written, or implied by "command" or "url").
std::optional<McpServerConfig> fromEntry(const QString &name, const QJsonObject &entry);

// Every entry of the "mcp" object that fromEntry understands, by name in code point order
// (so capitals come first).
QList<McpServerConfig> servers(const QJsonObject &config);

// Whether the global permission rules hold "<prefix>_*": "deny".
bool isDenied(const QString &prefix, const QJsonObject &config);

// The tool prefixes of the switched servers that the configuration denies: switching such a
// server on takes an explicit allow in the session.
QSet<QString> deniedServers(const QMap<QString, bool> &switches, const QJsonObject &config);

} // namespace kestrel::McpConfigEdit
