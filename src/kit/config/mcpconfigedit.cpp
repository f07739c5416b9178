/*
 * Turns entries of the configuration's "mcp" section into McpServerConfig values and back, and
 * builds the text a user approves before a tool call changes that section. Reading runs from
 * servers or entry into fromEntry; writing runs from upsert into configEntry, which starts from
 * the stored entry so that foreign keys survive. Tool rules are looked up and written under the
 * prefix that toolPrefix derives from a server's name. The edits work on a copy of the whole
 * configuration and return it, so an edit takes effect only if the caller keeps the result.
 */
#include "kit/config/mcpconfigedit.h"

#include "kit/config/approvaltext.h"
#include "kit/config/jsonvalues.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrel::McpConfigEdit {
namespace {

// Plain ASCII ranges rather than QChar's letter tests, which would also accept accented and
// non-Latin letters.
bool isPrefixCharacter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_'
        || c == U'-';
}

QJsonObject stringMap(const QMap<QString, QString> &map)
{
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

std::optional<QString> stringOf(const QJsonValue &value)
{
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

const QLatin1StringView mcpKey{"mcp"};
const QLatin1StringView permissionKey{"permission"};

} // namespace

const QStringList &askFirstTools()
{
    // The order matters: approvalPatterns takes index 0 for the add tool and the other index for
    // the removal.
    static const QStringList tools{QString(builtinName) + QStringLiteral("_mcp_add"),
                                   QString(builtinName) + QStringLiteral("_mcp_remove")};
    return tools;
}

// The name and type come from the caller and are not checked here. One element of the wrong type
// in "command", "environment" or "headers" voids that whole field, so ["npx", 3] leaves no
// command. The timeout is taken in seconds, unlike the file's milliseconds that fromEntry
// converts.
McpServerConfig fromToolArguments(const QJsonObject &arguments, const QString &name, const QString &type)
{
    auto string = [&](const QString &key) {
        const QJsonValue value = arguments.value(key);
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    };
    McpServerConfig config{name, type};
    config.command = jsonStringList(arguments.value(QStringLiteral("command")));
    config.cwd = string(QStringLiteral("cwd"));
    config.environment = jsonStringMap(arguments.value(QStringLiteral("environment")));
    config.url = string(QStringLiteral("url"));
    config.headers = jsonStringMap(arguments.value(QStringLiteral("headers")));
    if (const QJsonValue timeout = arguments.value(QStringLiteral("timeout")); timeout.isDouble()) {
        // Fractions dropped; a number past the range is held at its edge, so it cannot wrap.
        constexpr double top = 9007199254740992.0;
        // The clamp has to come before the cast, since converting a double outside qint64's range
        // is undefined. 90.7 becomes 90, and 1e300 becomes 9007199254740992. Zero and negative
        // numbers pass through; configEntry later writes no timeout for them.
        config.timeout = qint64(std::clamp(std::trunc(timeout.toDouble()), -top, top));
    }
    if (const QJsonValue enabled = arguments.value(QStringLiteral("enabled")); enabled.isBool())
        config.enabled = enabled.toBool();
    return config;
}

std::optional<QStringList> approvalPatterns(const QString &tool, const QJsonObject &arguments,
                                            const QJsonObject &config)
{
    // An unknown tool gives -1, which ends in the early return below.
    const qsizetype which = askFirstTools().indexOf(tool);
    const QJsonValue name = arguments.value(QStringLiteral("name"));
    if (which < 0 || !name.isString())
        return std::nullopt;
    std::optional<McpServerConfig> server;
    if (which == 0) {
        const QJsonValue type = arguments.value(QStringLiteral("type"));
        // A missing type becomes an empty string instead of ending the call, so the command, URL
        // and other fields are still put before the user.
        server = fromToolArguments(arguments, name.toString(), type.isString() ? type.toString() : QString());
    } else if (const auto stored = entry(name.toString(), config)) {
        server = fromEntry(name.toString(), *stored);
    }
    // Everything that decides what runs, and where: the approval is of this text.
    QStringList patterns{ApprovalText::visible(name.toString())};
    // A removal whose name has no readable entry in the configuration shows the name alone.
    if (!server)
        return patterns;
    // The fields are shown by their presence, not by the server's type, so an add that carries
    // both a command and a URL lists both.
    if (server->command && !server->command->isEmpty())
        patterns.append(ApprovalText::commandLine(*server->command));
    if (server->environment)
        patterns += ApprovalText::environmentLines(*server->environment);
    if (server->cwd && !server->cwd->isEmpty())
        patterns.append(QStringLiteral("Working folder: ") + ApprovalText::shellWord(*server->cwd));
    if (server->url && !server->url->isEmpty())
        patterns.append(ApprovalText::visible(*server->url));
    if (server->headers)
        patterns += ApprovalText::headerLines(*server->headers);
    return patterns;
}

// Clamped in seconds before multiplying, so the product cannot overflow. The upper bound is
// 2147483647 / 1000 = 2147483, which gives results from 1000 to 2147483000; 0 or a negative number
// becomes 1000.
qint64 timeoutToFile(qint64 seconds)
{
    constexpr qint64 most = maxTimeoutMilliseconds / 1000;
    return std::clamp<qint64>(seconds, 1, most) * 1000;
}

qint64 timeoutFromFile(double milliseconds)
{
    // NaN compares false with everything, so it needs its own test before the cast below. The 0
    // returned here is what configEntry treats as no timeout.
    if (!std::isfinite(milliseconds) || milliseconds <= 0)
        return 0;
    // Whole seconds above the file's own range are held at it, so nothing wraps.
    return qint64(std::ceil(std::min(milliseconds, double(maxTimeoutMilliseconds)) / 1000.0));
}

// Different names can share a prefix: "a.b" and "a b" both give "a_b", so a rule written for one
// also covers the other.
QString toolPrefix(const QString &name)
{
    QString prefix;
    prefix.reserve(name.size());
    // By scalar, not UTF-16 unit: a character outside the BMP is one "_", not two.
    for (const char32_t c : name.toUcs4())
        prefix += isPrefixCharacter(c) ? QChar(char16_t(c)) : QChar(u'_');
    return prefix;
}

QJsonObject configEntry(const McpServerConfig &config, const std::optional<QJsonObject> &existing)
{
    static const QLatin1StringView managed[] = {
        QLatin1StringView("type"),    QLatin1StringView("command"), QLatin1StringView("cwd"),
        QLatin1StringView("environment"), QLatin1StringView("url"), QLatin1StringView("headers"),
        QLatin1StringView("timeout"), QLatin1StringView("enabled"),
    };
    QJsonObject entry = existing.value_or(QJsonObject());
    // Clearing the managed keys first is what lets an unset field disappear. A server changed from
    // local to remote loses its old "command", "cwd" and "environment" this way.
    for (const auto key : managed)
        entry.remove(key);

    entry.insert(QLatin1StringView("type"), config.type);
    if (config.isLocal()) {
        if (config.command && !config.command->isEmpty())
            entry.insert(QLatin1StringView("command"), QJsonArray::fromStringList(*config.command));
        if (config.cwd && !config.cwd->isEmpty())
            entry.insert(QLatin1StringView("cwd"), *config.cwd);
        if (config.environment && !config.environment->isEmpty())
            entry.insert(QLatin1StringView("environment"), stringMap(*config.environment));
        // "oauth" is not among the managed keys, so the copy of the old entry may still hold it; a
        // local server has it taken out here.
        entry.remove(QLatin1StringView("oauth"));
    } else {
        // Unlike an empty command or header map, an empty URL is still written once it is set.
        if (config.url)
            entry.insert(QLatin1StringView("url"), *config.url);
        if (config.headers && !config.headers->isEmpty())
            entry.insert(QLatin1StringView("headers"), stringMap(*config.headers));
        if (config.oauthDisabled.value_or(false)) {
            entry.insert(QLatin1StringView("oauth"), false);
        } else if (existing && existing->value(QLatin1StringView("oauth")) == QJsonValue(false)) {
            // Only our own "off" is taken back; OAuth settings the user wrote stay.
            entry.remove(QLatin1StringView("oauth"));
        }
    }
    // Zero and negative timeouts leave the key out.
    if (config.timeout && *config.timeout > 0) {
        // A value the user wrote that reads back as the same seconds stays as written.
        const QJsonValue written = existing ? existing->value(QLatin1StringView("timeout")) : QJsonValue();
        // For example, 1500 in the file reads as 2 seconds. Saving with the timeout still at 2
        // keeps 1500, where a fresh conversion would turn it into 2000.
        const bool same = written.isDouble() && timeoutFromFile(written.toDouble()) == *config.timeout;
        entry.insert(QLatin1StringView("timeout"), same ? written : QJsonValue(timeoutToFile(*config.timeout)));
    }
    // Just the off state is stored. An entry that held "enabled": true loses the key when
    // rewritten, as it was cleared with the managed ones.
    if (config.enabled == false)
        entry.insert(QLatin1StringView("enabled"), false);
    return entry;
}

std::optional<McpServerConfig> fromEntry(const QString &name, const QJsonObject &entry)
{
    if (entry.isEmpty())
        return std::nullopt;
    // A written string wins even when it is unknown, so "type": "other" yields nothing although a
    // "url" is there. A type that is no string is ignored and the keys decide, "command" before
    // "url".
    QString type;
    if (const QJsonValue written = entry.value(QLatin1StringView("type")); written.isString())
        type = written.toString();
    else if (entry.contains(QLatin1StringView("command")))
        type = QStringLiteral("local");
    else if (entry.contains(QLatin1StringView("url")))
        type = QStringLiteral("remote");
    if (type != u"local" && type != u"remote")
        return std::nullopt;

    McpServerConfig config{name, type};
    config.command = jsonStringList(entry.value(QLatin1StringView("command")));
    config.cwd = stringOf(entry.value(QLatin1StringView("cwd")));
    config.environment = jsonStringMap(entry.value(QLatin1StringView("environment")));
    config.url = stringOf(entry.value(QLatin1StringView("url")));
    config.headers = jsonStringMap(entry.value(QLatin1StringView("headers")));
    // A timeout of zero or less arrives as 0 rather than as absent.
    if (const QJsonValue timeout = entry.value(QLatin1StringView("timeout")); timeout.isDouble())
        config.timeout = timeoutFromFile(timeout.toDouble());
    if (const QJsonValue enabled = entry.value(QLatin1StringView("enabled")); enabled.isBool())
        config.enabled = enabled.toBool();
    // Compared with the literal false, so an object of OAuth settings does not set the flag; it
    // stays in the file through configEntry's copy.
    if (entry.value(QLatin1StringView("oauth")) == QJsonValue(false))
        config.oauthDisabled = true;
    return config;
}

QList<McpServerConfig> servers(const QJsonObject &config)
{
    const QJsonObject mcp = config.value(mcpKey).toObject();
    QList<McpServerConfig> out;
    for (auto it = mcp.begin(); it != mcp.end(); ++it) {
        if (!it.value().isObject())
            continue;
        if (auto server = fromEntry(it.key(), it.value().toObject()))
            out.append(std::move(*server));
    }
    std::sort(out.begin(), out.end(), [](const McpServerConfig &a, const McpServerConfig &b) {
        // QString's own comparison goes by UTF-16 unit and would put characters outside the BMP,
        // stored as surrogates, before U+E000 to U+FFFF. The code points give the true order.
        return a.name.toUcs4() < b.name.toUcs4();
    });
    return out;
}

std::optional<QJsonObject> entry(const QString &name, const QJsonObject &config)
{
    // toObject gives an empty object for a missing or mistyped section, so the lookup then ends as
    // undefined and nothing is returned.
    const QJsonValue value = config.value(mcpKey).toObject().value(name);
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}

QJsonObject upsert(const McpServerConfig &server, QJsonObject config)
{
    QJsonObject mcp = config.value(mcpKey).toObject();
    // The old entry is read from the still unchanged config, so its unmanaged keys reach
    // configEntry.
    mcp.insert(server.name, configEntry(server, entry(server.name, config)));
    config.insert(mcpKey, mcp);
    return config;
}

QJsonObject remove(const QString &name, QJsonObject config)
{
    // An "mcp" that is no object reads as empty here and is therefore dropped below, as an emptied
    // one is.
    QJsonObject mcp = config.value(mcpKey).toObject();
    mcp.remove(name);
    if (mcp.isEmpty())
        config.remove(mcpKey);
    else
        config.insert(mcpKey, mcp);
    return config;
}

QJsonObject deny(const QString &prefix, QJsonObject config)
{
    // One string for all tools is widened into an object: "ask" with the prefix "x" becomes {"*":
    // "ask", "x_*": "deny"}. A permission that is neither object nor string is replaced, and an
    // earlier rule under the same key is overwritten.
    const QJsonValue current = config.value(permissionKey);
    QJsonObject rules;
    if (current.isObject())
        rules = current.toObject();
    else if (current.isString())
        rules.insert(QStringLiteral("*"), current.toString());
    rules.insert(prefix + QLatin1StringView("_*"), QStringLiteral("deny"));
    config.insert(permissionKey, rules);
    return config;
}

// Looks for the exact rule that deny writes. A permission given as one string, or a "*" rule that
// denies, does not count.
bool isDenied(const QString &prefix, const QJsonObject &config)
{
    const QJsonValue permission = config.value(permissionKey);
    if (!permission.isObject())
        return false;
    const QJsonValue rule = permission.toObject().value(prefix + QLatin1StringView("_*"));
    return rule.isString() && rule.toString() == u"deny";
}

// Only the keys of the map are used, not whether a switch is on or off. The result holds prefixes,
// not names, so servers that share a prefix give one element.
QSet<QString> deniedServers(const QMap<QString, bool> &switches, const QJsonObject &config)
{
    QSet<QString> denied;
    for (auto it = switches.cbegin(); it != switches.cend(); ++it) {
        const QString prefix = toolPrefix(it.key());
        if (isDenied(prefix, config))
            denied.insert(prefix);
    }
    return denied;
}

} // namespace kestrel::McpConfigEdit
