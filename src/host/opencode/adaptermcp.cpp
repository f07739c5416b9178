// MCP servers in the running OpenCode, and a session's per-server tool switches.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adaptercall.h"
#include "host/opencode/lenientjson.h"
#include "kit/config/mcpconfigedit.h"

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

OpenCodeAdapter::McpStatus statusOf(const QJsonValue &value)
{
    // A value that is no object ends as status "unknown" with no error text, so one malformed
    // entry doesn't spoil the whole answer.
    const QJsonObject object = lenient::objectOrEmpty(value);
    return OpenCodeAdapter::McpStatus{lenient::string(object, u"status").value_or(u"unknown"_s),
                                      lenient::string(object, u"error")};
}

} // namespace

QHash<QString, OpenCodeAdapter::McpStatus> OpenCodeAdapter::decodeMcpServers(const QJsonValue &answer)
{
    QHash<QString, McpStatus> out;
    const QJsonObject object = lenient::objectOrEmpty(answer);
    // The answer is an object keyed by server name, and those names become the keys of the result.
    for (auto it = object.begin(); it != object.end(); ++it)
        out.insert(it.key(), statusOf(it.value()));
    return out;
}

QCoro::Task<OpenCodeAdapter::Outcome<QHash<QString, OpenCodeAdapter::McpStatus>>>
OpenCodeAdapter::mcpServers(std::optional<QString> directory) const
{
    // The directory is captured by value because the task can outlive this call and its parameter.
    return adaptercall::run<QHash<QString, McpStatus>>(
        *this, [directory](const OpenCodeAdapter &v2) { return v2.mcpServersV2(directory); },
        {.method = "GET", .path = u"/mcp"_s, .directory = directory}, decodeMcpServers);
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::McpStatus>>
OpenCodeAdapter::addMcp(McpServerConfig config, std::optional<QString> directory) const
{
    // The name stands beside the configuration entry in the body, not inside it.
    const QJsonObject body{{u"name"_s, config.name}, {u"config"_s, McpConfigEdit::configEntry(config)}};
    return adaptercall::run<McpStatus>(
        *this, [config, directory](const OpenCodeAdapter &v2) { return v2.addMcpV2(config, directory); },
        {.method = "POST", .path = u"/mcp"_s, .directory = directory, .body = body, .timeout = addMcpTimeout},
        [name = config.name](const QJsonValue &answer) {
            // The answer is looked up by the name just added: for "docs", {"docs": {"status":
            // "connected"}} gives "connected". If the entry is missing the call still succeeds,
            // with status "unknown".
            const QJsonValue entry = lenient::objectOrEmpty(answer).value(name);
            return entry.isObject() ? statusOf(entry) : McpStatus{u"unknown"_s, std::nullopt};
        });
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::disconnectMcp(QString name,
                                                                         std::optional<QString> directory) const
{
    // The name goes in as the id, apart from the fixed parts around it: "docs" belongs between
    // "/mcp/" and "/disconnect".
    return adaptercall::run<Ok>(
        *this, [name, directory](const OpenCodeAdapter &v2) { return v2.disconnectMcpV2(name, directory); },
        {.method = "POST", .path = u"/mcp/"_s, .directory = directory, .body = QJsonObject(), .id = name,
         .suffix = u"/disconnect"_s},
        [](const QJsonValue &) { return Ok{}; });
}

QList<QJsonObject> OpenCodeAdapter::toolSwitchRules(const QMap<QString, bool> &switches, const QSet<QString> &denied)
{
    // QString's own comparison goes by UTF-16 units and would put U+1F600, stored from 0xD83D on,
    // before U+FF5E. Comparing code points puts it after.
    QStringList names = switches.keys();
    // By code point, so the rules come out in the same order whatever the map's own order.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
    QList<QJsonObject> rules;
    for (const QString &name : names) {
        // The denied set holds tool prefixes and not server names, so the lookup below has to use
        // the prefix.
        const QString prefix = McpConfigEdit::toolPrefix(name);
        // For a server with prefix "docs", off gives a deny for "docs_*", on gives no rule, and on
        // with "docs" in the denied set gives an allow for "docs_*".
        const bool on = switches.value(name);
        // Switched on, a server needs a rule only to lift a deny of the agent configuration.
        if (!on || denied.contains(prefix))
            rules.append(QJsonObject{{u"permission"_s, QString(prefix + u"_*"_s)},
                                     {u"pattern"_s, u"*"_s},
                                     {u"action"_s, on ? u"allow"_s : u"deny"_s}});
        // After the allow, since the last matching rule decides: adding or removing a server
        // still goes through the user's approval.
        if (on && name == McpConfigEdit::builtinName) {
            // Added even when no allow was needed above. A server switched off gets none of these:
            // coming after its deny, they would win and make the tools available on approval.
            for (const QString &tool : McpConfigEdit::askFirstTools())
                rules.append(QJsonObject{{u"permission"_s, tool}, {u"pattern"_s, u"*"_s}, {u"action"_s, u"ask"_s}});
        }
    }
    return rules;
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::applyMcpTools(QString sessionId,
                                                                         std::optional<QString> directory,
                                                                         QMap<QString, bool> switches,
                                                                         QSet<QString> denied,
                                                                         std::optional<RulesSeen> seen) const
{
    const QList<QJsonObject> rules = toolSwitchRules(switches, denied);
    // Passes a function and not a finished list, so the switch rules are worked into the session's
    // rules as they stand when setSessionRules applies it.
    return setSessionRules(
        std::move(sessionId), std::move(directory),
        [rules](const QList<QJsonObject> &current) { return replaceToolSwitchRules(current, rules); },
        std::move(seen));
}

QCoro::Task<OpenCodeAdapter::Outcome<QHash<QString, bool>>>
OpenCodeAdapter::mcpToolSwitches(QString sessionId, std::optional<QString> directory) const
{
    auto rules = co_await sessionRules(std::move(sessionId), std::move(directory));
    if (!rules)
        co_return rules.error();
    QHash<QString, bool> switches;
    for (const QJsonObject &rule : *rules) {
        // A session's rules also hold entries that are no tool switches, such as remembered
        // grants; they say nothing about a server.
        if (!isToolSwitchRule(rule))
            continue;
        QString prefix = rule.value(u"permission").toString();
        // Takes off the "_*" that toolSwitchRules put on: "docs_*" becomes "docs". The keys of the
        // result are therefore tool prefixes, which can differ from the server names.
        prefix.chop(2);
        // A later rule for the same prefix overwrites the earlier one, in keeping with the last
        // matching rule deciding. Any action other than "allow" reads as off, and a server without
        // a rule is absent from the map.
        switches.insert(prefix, rule.value(u"action").toString() == u"allow");
    }
    co_return switches;
}

} // namespace kestrel
