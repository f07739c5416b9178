#pragma once

#include "kit/model/mcpserverconfig.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

// The opencode.json side of MCP servers: the form of one entry under "mcp", the tool prefix
// that names a server's tools in permission rules, and the edits of the "mcp" section and of the
// global rules that switch a server's tools off. Every edit takes the whole file's object and
// returns the changed copy.
namespace kestrel::McpConfigEdit {

// The app's own tool server.
inline constexpr QLatin1StringView builtinName{"kestrel"};

// The built-in's tools that add or remove servers, as OpenCode names them. Where the built-in's
// tools are on they still ask first: a program the agent names never starts without the user.
const QStringList &askFirstTools();

// The arguments of the built-in's add tool as a server config; a value of the wrong JSON type
// counts as absent.
McpServerConfig fromToolArguments(const QJsonObject &arguments, const QString &name, const QString &type);
// What a call of one of askFirstTools will change, for the user who approves it: the server's
// name, then what it runs (for a removal, as `config` holds it): the command line quoted as a
// shell needs it, each environment variable, the working folder, the URL and each header,
// values that look secret masked. Nothing for any other tool, or for a call that names no
// server.
std::optional<QStringList> approvalPatterns(const QString &tool, const QJsonObject &arguments,
                                            const QJsonObject &config);

// OpenCode reads "timeout" in milliseconds; people and peers speak of seconds. The file value
// is held below the largest delay a JavaScript timer takes, past which it would fire at once.
inline constexpr qint64 maxTimeoutMilliseconds = 2147483647;
qint64 timeoutToFile(qint64 seconds);
// Whole seconds, rounded up, so a timeout under a second never reads as none.
qint64 timeoutFromFile(double milliseconds);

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

// The object under "mcp"."<name>", or nothing.
std::optional<QJsonObject> entry(const QString &name, const QJsonObject &config);

// The config with the server's entry written (other keys of an entry already there kept).
QJsonObject upsert(const McpServerConfig &server, QJsonObject config);

// The config without the entry; an "mcp" left empty goes altogether.
QJsonObject remove(const QString &name, QJsonObject config);

// Whether the global permission rules hold "<prefix>_*": "deny".
bool isDenied(const QString &prefix, const QJsonObject &config);

// The tool prefixes of the switched servers that the configuration denies: switching such a
// server on takes an explicit allow in the session.
QSet<QString> deniedServers(const QMap<QString, bool> &switches, const QJsonObject &config);

// The config with "<prefix>_*": "deny" among the global rules; a rule for every tool given as
// one string is kept as "*".
QJsonObject deny(const QString &prefix, QJsonObject config);

} // namespace kestrel::McpConfigEdit
