#pragma once

#include "kit/model/mcpserverconfig.h"

#include <QJsonObject>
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

} // namespace kestrel::McpConfigEdit
