// The four tools through which a chat manages the MCP servers: list, add, remove, and whether
// new conversations start with a server on. Each acts for the Chats folder.
#include "host/mcp/mcpregistry.h"

#include "kit/config/mcpconfigedit.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/core/appversion.h"
#include "kit/mcp/mcptoolserver.h"
#include "kit/model/project.h"

#include <QJsonArray>
#include <QPointer>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// The two errors mark different absences: the first that the registry has no adapter to reach
// OpenCode, the second that the registry itself is gone. Each handler tests the registry first,
// before asking it for anything.
const QString notRunning = u"OpenCode is not running on this Mac."_s;
const QString shuttingDown = u"The companion is shutting down."_s;

QJsonObject stringSchema(const QString &description = {})
{
    QJsonObject schema{{u"type"_s, u"string"_s}};
    if (!description.isEmpty())
        schema.insert(u"description"_s, description);
    return schema;
}

QJsonObject typed(const char *type, const QString &description)
{
    return QJsonObject{{u"type"_s, QString::fromLatin1(type)}, {u"description"_s, description}};
}

// Here additionalProperties holds a schema instead of false: keys are free and values must be
// strings, so {"PATH": "/bin"} matches and {"PORT": 8080} does not.
QJsonObject stringMapSchema(const QString &description)
{
    return QJsonObject{{u"type"_s, u"object"_s},
                       {u"additionalProperties"_s, QJsonObject{{u"type"_s, u"string"_s}}},
                       {u"description"_s, description}};
}

// A missing key reads as an undefined value, which is not a string, so absent and wrongly typed
// arguments both give nullopt: a name of 5 is treated like no name. An empty string counts as
// given and goes on to the registry.
std::optional<QString> stringArgument(const QJsonObject &arguments, const QString &key)
{
    const QJsonValue value = arguments.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// No conversion is tried, so the string "true" gives nullopt. The callers differ in what follows:
// mcp_add leaves the stored default alone, mcp_set_default refuses the call.
std::optional<bool> boolArgument(const QJsonObject &arguments, const QString &key)
{
    const QJsonValue value = arguments.value(key);
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

// Flattens a row from McpRegistry::list for the chat. Fields with a fallback are written in every
// row, the others when set, so a server OpenCode reports but the file lacks has no type and no
// command or url. The full entry in server.config is not passed on.
QJsonObject listRow(const McpServer &server)
{
    // The status is unset when the file has the server, OpenCode does not report it and the entry
    // is not switched off; such a row reads "unknown".
    QJsonObject row{{u"name"_s, server.name},
                    {u"status"_s, server.status.value_or(u"unknown"_s)},
                    {u"default_enabled"_s, server.defaultEnabled.value_or(true)},
                    {u"configured_globally"_s, server.configured.value_or(false)}};
    if (server.type)
        row.insert(u"type"_s, *server.type);
    if (server.summary && !server.summary->isEmpty())
        row.insert(server.type == u"remote" ? u"url"_s : u"command"_s, *server.summary);
    if (server.error)
        row.insert(u"error"_s, *server.error);
    if (server.builtin.value_or(false))
        row.insert(u"note"_s, u"Kestrel's own management tools; not editable."_s);
    return row;
}

// The QPointer turns null when the registry is destroyed, so a tool that outlives it answers with
// an error instead of reaching into freed memory.
McpTool listTool(QPointer<McpRegistry> registry, QString chats)
{
    return McpTool{
        u"mcp_list"_s,
        u"List the MCP servers configured in OpenCode on this Mac: name, type, command or URL, connection status, "
        u"and whether new conversations start with the server's tools on."_s,
        QJsonObject{{u"type"_s, u"object"_s}, {u"properties"_s, QJsonObject()}, {u"additionalProperties"_s, false}},
        [registry, chats](QJsonObject) -> QCoro::Task<Result<QString>> {
            if (!registry)
                co_return makeError(shuttingDown);
            const std::optional<OpenCodeAdapter> client = registry->adapter();
            if (!client)
                co_return makeError(notRunning);
            // Copied before the wait: the registry may be gone when list returns, and nothing
            // after that call touches it. With no session given, list skips the switches of a
            // conversation, so the rows speak of new ones.
            const QString configPath = registry->configPath();
            auto rows = co_await registry->list(chats, std::nullopt, *client);
            if (!rows)
                co_return rows.error().toError();
            QJsonArray servers;
            for (const McpServer &server : *rows)
                servers.append(listRow(server));
            auto text = OpenCodeConfigFile::serialize(QJsonObject{{u"servers"_s, servers}, {u"config"_s, configPath}});
            if (!text)
                co_return text.error();
            co_return QString::fromUtf8(*text);
        }};
}

McpTool addTool(QPointer<McpRegistry> registry, QString chats)
{
    // The schema does not tie command to local or url to remote: it requires name and type alone,
    // and save refuses whatever validate() objects to. The switches enabled and default_enabled
    // are separate: one is about connecting the server at all, the other about new conversations.
    const QJsonObject addProperties{
        {u"name"_s, stringSchema(u"Config key and tool prefix, e.g. \"github\". Letters, digits, dash, underscore."_s)},
        {u"type"_s, QJsonObject{{u"type"_s, u"string"_s}, {u"enum"_s, QJsonArray{u"local"_s, u"remote"_s}}}},
        {u"command"_s,
         QJsonObject{{u"type"_s, u"array"_s},
                     {u"items"_s, QJsonObject{{u"type"_s, u"string"_s}}},
                     {u"description"_s, u"local: the executable and its arguments, e.g. [\"npx\", \"-y\", "
                                        u"\"@modelcontextprotocol/server-github\"]."_s}}},
        {u"cwd"_s, stringSchema(u"local: working directory, optional."_s)},
        {u"environment"_s, stringMapSchema(u"local: environment variables, optional."_s)},
        {u"url"_s, stringSchema(u"remote: the server URL."_s)},
        {u"headers"_s, stringMapSchema(u"remote: extra request headers, e.g. an Authorization header."_s)},
        {u"timeout"_s, typed("integer", u"Seconds OpenCode waits to connect and per call, optional."_s)},
        {u"enabled"_s, typed("boolean", u"False parks the server in the config without connecting it. Default true."_s)},
        {u"default_enabled"_s,
         typed("boolean", u"Whether new conversations start with this server's tools on. Default true."_s)},
    };

    return McpTool{
        u"mcp_add"_s,
        u"Add an MCP server to OpenCode's global config on this Mac, or replace one with the same name, and connect "
        u"it. A local server is a command OpenCode runs (stdio); a remote server is an HTTP URL (Streamable HTTP, "
        u"with an SSE fallback)."_s,
        QJsonObject{{u"type"_s, u"object"_s},
                    {u"properties"_s, addProperties},
                    {u"required"_s, QJsonArray{u"name"_s, u"type"_s}},
                    {u"additionalProperties"_s, false}},
        [registry, chats](QJsonObject arguments) -> QCoro::Task<Result<QString>> {
            if (!registry)
                co_return makeError(shuttingDown);
            const auto name = stringArgument(arguments, u"name"_s);
            const auto type = stringArgument(arguments, u"type"_s);
            if (!name || !type)
                co_return makeError(u"name and type are required."_s);
            // The default travels apart from the server because setDefaults keeps it in the
            // settings, not in the config entry. OpenCode need not be running: save then writes
            // the file and leaves the connection report out of its message.
            co_return co_await registry->save(McpConfigEdit::fromToolArguments(arguments, *name, *type), chats,
                                              boolArgument(arguments, u"default_enabled"_s));
        }};
}

McpTool removeTool(QPointer<McpRegistry> registry, QString chats)
{
    return McpTool{
        u"mcp_remove"_s,
        u"Remove an MCP server from OpenCode's global config on this Mac and disconnect it."_s,
        QJsonObject{{u"type"_s, u"object"_s},
                    {u"properties"_s, QJsonObject{{u"name"_s, stringSchema()}}},
                    {u"required"_s, QJsonArray{u"name"_s}},
                    {u"additionalProperties"_s, false}},
        [registry, chats](QJsonObject arguments) -> QCoro::Task<Result<QString>> {
            if (!registry)
                co_return makeError(shuttingDown);
            const auto name = stringArgument(arguments, u"name"_s);
            if (!name)
                co_return makeError(u"name is required."_s);
            // Needs no running OpenCode either, since remove edits the file first and disconnects
            // when it can. The refusal of the built-in, the check that the name exists and the
            // reset of its default happen in there.
            co_return co_await registry->remove(*name, chats);
        }};
}

// Unlike the other handlers, this one uses the registry again after a wait. A lambda coroutine
// reads its captures from the lambda object, not from its own frame, so the McpTool holding it has
// to stay alive until the call ends.
McpTool setDefaultTool(QPointer<McpRegistry> registry, QString chats)
{
    return McpTool{
        u"mcp_set_default"_s,
        u"Set whether new conversations start with an MCP server's tools on (true) or off (false). Existing "
        u"conversations keep their own switches."_s,
        QJsonObject{{u"type"_s, u"object"_s},
                    {u"properties"_s, QJsonObject{{u"name"_s, stringSchema()},
                                                  {u"enabled"_s, QJsonObject{{u"type"_s, u"boolean"_s}}}}},
                    {u"required"_s, QJsonArray{u"name"_s, u"enabled"_s}},
                    {u"additionalProperties"_s, false}},
        [registry, chats](QJsonObject arguments) -> QCoro::Task<Result<QString>> {
            if (!registry)
                co_return makeError(shuttingDown);
            const auto name = stringArgument(arguments, u"name"_s);
            const auto enabled = boolArgument(arguments, u"enabled"_s);
            if (!name || !enabled)
                co_return makeError(u"name and enabled are required."_s);
            // Refused here because setDefaults skips the built-in without a word, and the reply
            // below would then claim a change that did not happen.
            if (*name == McpRegistry::builtinName)
                co_return McpRegistry::EditError::builtin();
            const std::optional<OpenCodeAdapter> client = registry->adapter();
            if (!client)
                co_return makeError(notRunning);
            const QString configPath = registry->configPath();
            auto reported = co_await client->mcpServers(chats);
            if (!reported)
                co_return reported.error().toError();
            if (!registry)
                co_return makeError(shuttingDown);
            // A name passes when OpenCode reports it, even if the global file lacks it, or failing
            // that when opencode.json has it. This keeps a misspelt name out of the stored
            // defaults. An unreadable file counts as having no such server.
            if (!reported->contains(*name)) {
                auto config = OpenCodeConfigFile::read(configPath);
                if (!config || !McpConfigEdit::entry(*name, *config))
                    co_return McpRegistry::EditError::missing(*name);
            }
            registry->setDefaults({{*name, *enabled}});
            co_return QString(u"New conversations now start with \""_s + *name + u"\" "_s
                              + (*enabled ? u"on"_s : u"off"_s) + u". Existing conversations keep their own switches."_s);
        }};
}

} // namespace

// The server is handed out with shared ownership and may live longer than the registry, which is
// why the tools get a QPointer and not a plain this. The Chats folder is looked up once, here, and
// the tools keep that value.
std::shared_ptr<McpToolServer> McpRegistry::makeToolServer()
{
    const QPointer<McpRegistry> registry(this);
    const QString chats = Project::chatsFolder();
    return std::make_shared<McpToolServer>(
        u"Kestrel"_s, appVersion(),
        u"These tools manage the MCP servers configured in OpenCode on this Mac, through the Kestrel companion. Call "
        u"mcp_list before changing anything. mcp_add writes a server into the global opencode.json and connects it; "
        u"mcp_remove deletes one; mcp_set_default decides whether new conversations start with a server's tools on. "
        u"A conversation's own tool switches in the app still override the defaults."_s,
        QList<McpTool>{listTool(registry, chats), addTool(registry, chats), removeTool(registry, chats),
                       setDefaultTool(registry, chats)});
}

} // namespace kestrel
