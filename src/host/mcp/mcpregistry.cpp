#include "host/mcp/mcpregistry.h"

#include "kit/config/mcpconfigedit.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/model/project.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QProcessEnvironment>

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// An unreadable or broken file lists and defaults as an empty one; only edits refuse it.
QJsonObject readConfig(const QString &path)
{
    auto config = OpenCodeConfigFile::read(path);
    return config ? *config : QJsonObject();
}

// Stored defaults count only as a whole: one value that is not a boolean voids them all.
QMap<QString, bool> loadDefaults(const Settings &settings)
{
    const auto stored = settings.map(QString(McpRegistry::defaultsKey));
    if (!stored)
        return {};
    QMap<QString, bool> out;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        if (it.value().metaType().id() != QMetaType::Bool)
            return {};
        out.insert(it.key(), it.value().toBool());
    }
    return out;
}

bool isBuiltin(const QString &name) { return name == McpRegistry::builtinName; }

bool isChatsFolder(const QString &directory) { return directory == Project::chatsFolder(); }

// The built-in is on only in the Chats folder; any other server as stored, on when not.
bool defaultFor(const QString &name, const QString &directory, const QMap<QString, bool> &stored)
{
    if (isBuiltin(name))
        return isChatsFolder(directory);
    return stored.value(name, true);
}

// The built-in last; the rest without regard to case in the user's language. Names equal
// that way keep a fixed order by code point, so a list never shuffles between two asks.
void sortNames(QStringList &names)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(names.begin(), names.end(), [&collator](const QString &a, const QString &b) {
        if (isBuiltin(a) != isBuiltin(b))
            return isBuiltin(b);
        // Folded first as well: some collators of the plain C locale ignore the setting.
        const int order = collator.compare(a.toCaseFolded(), b.toCaseFolded());
        if (order != 0)
            return order < 0;
        return a.toUcs4() < b.toUcs4();
    });
}

} // namespace

McpRegistry::McpRegistry(QObject *parent) : McpRegistry(globalConfigPath(), Settings::shared(), parent) {}

McpRegistry::McpRegistry(QString configPath, Settings &settings, QObject *parent)
    : QObject(parent), m_configPath(std::move(configPath)), m_settings(settings), m_defaults(loadDefaults(settings))
{
}

McpRegistry &McpRegistry::shared()
{
    static QPointer<McpRegistry> instance;
    if (!instance)
        instance = new McpRegistry(QCoreApplication::instance());
    return *instance;
}

QString McpRegistry::globalConfigPath()
{
    return OpenCodeConfigFile::path(QProcessEnvironment::systemEnvironment(), QDir::homePath());
}

void McpRegistry::setDefaults(const QMap<QString, bool> &changes)
{
    const QMap<QString, bool> before = m_defaults;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (isBuiltin(it.key()))
            continue;
        if (it.value())
            m_defaults.remove(it.key());
        else
            m_defaults.insert(it.key(), false);
    }
    QVariantMap stored;
    for (auto it = m_defaults.begin(); it != m_defaults.end(); ++it)
        stored.insert(it.key(), it.value());
    m_settings.setMap(QString(defaultsKey), stored);
    if (m_defaults != before)
        Q_EMIT defaultsChanged();
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<McpServer>>>
McpRegistry::list(QString directory, std::optional<QString> session, OpenCodeAdapter adapter)
{
    const QJsonObject config = readConfig(m_configPath);
    QHash<QString, McpServerConfig> configured;
    for (McpServerConfig &server : McpConfigEdit::servers(config))
        configured.insert(server.name, std::move(server));
    // Taken before the first wait, so the rows never need the registry once OpenCode answers.
    const QSet<QString> hidden = removedPendingRestart;
    const QMap<QString, bool> stored = m_defaults;

    auto reported = co_await adapter.mcpServers(directory);
    if (!reported)
        co_return reported.error();
    QHash<QString, bool> switches;
    if (session) {
        auto found = co_await adapter.mcpToolSwitches(*session, directory);
        if (!found)
            co_return found.error();
        switches = std::move(*found);
    }

    QSet<QString> nameSet;
    for (auto it = reported->cbegin(); it != reported->cend(); ++it)
        nameSet.insert(it.key());
    for (auto it = configured.cbegin(); it != configured.cend(); ++it)
        nameSet.insert(it.key());
    nameSet.subtract(hidden);
    QStringList names(nameSet.begin(), nameSet.end());
    sortNames(names);

    QList<McpServer> rows;
    rows.reserve(names.size());
    for (const QString &name : names) {
        McpServer row;
        row.name = name;
        const auto status = reported->constFind(name);
        const auto entry = configured.constFind(name);
        const bool inFile = entry != configured.cend();
        if (status != reported->cend()) {
            row.status = status->status;
            row.error = status->error;
        } else if (inFile && entry->enabled == false) {
            row.status = u"disabled"_s;
        }
        const bool byDefault = defaultFor(name, directory, stored);
        row.defaultEnabled = byDefault;
        if (session) {
            const QString prefix = McpConfigEdit::toolPrefix(name);
            const auto own = switches.constFind(prefix);
            row.enabled = own != switches.cend() ? *own : !McpConfigEdit::isDenied(prefix, config);
        } else {
            row.enabled = byDefault;
        }
        row.configured = inFile;
        if (inFile) {
            row.type = entry->type;
            row.summary = entry->summary();
        }
        if (isBuiltin(name))
            row.builtin = true;
        else if (inFile)
            row.config = *entry;
        rows.append(std::move(row));
    }
    co_return rows;
}

QCoro::Task<> McpRegistry::applyDefaults(QString session, QString directory, OpenCodeAdapter adapter)
{
    QPointer<McpRegistry> self(this);
    auto reported = co_await adapter.mcpServers(directory);
    if (!reported) {
        qCCritical(lcMcp, "defaults not applied to %s: %s", qUtf8Printable(session),
                   qUtf8Printable(reported.error().description()));
        co_return;
    }
    if (!self)
        co_return;
    const QJsonObject config = readConfig(m_configPath);
    QMap<QString, bool> switches;
    for (auto it = reported->cbegin(); it != reported->cend(); ++it)
        switches.insert(it.key(), defaultFor(it.key(), directory, m_defaults));
    const QSet<QString> denied = McpConfigEdit::deniedServers(switches, config);

    const bool needsRules = std::any_of(switches.cbegin(), switches.cend(), [](bool on) { return !on; })
                            || !denied.isEmpty();
    // Every switch is on here, so any denied prefix belongs to a server that is switched on.
    if (!needsRules)
        co_return;
    auto applied = co_await adapter.applyMcpTools(session, directory, switches, denied);
    if (!applied)
        qCCritical(lcMcp, "defaults not applied to %s: %s", qUtf8Printable(session),
                   qUtf8Printable(applied.error().description()));
}

QString McpRegistry::statusText(const QString &status, const std::optional<QString> &error)
{
    if (status == u"connected")
        return u"connected"_s;
    if (status == u"failed")
        return error ? u"failed to connect: "_s + *error : u"failed to connect"_s;
    if (status == u"needs_auth")
        return u"needs authentication (run `opencode mcp auth <name>` on the Mac)"_s;
    if (status == u"needs_client_registration")
        return u"needs a pre-registered OAuth client id"_s;
    return status;
}

quint16 McpRegistry::toolServerPort() const
{
    const auto stored = m_settings.integer(QString(toolServerPortKey));
    if (!stored || *stored < 1 || *stored > 65535)
        return defaultToolServerPort;
    return quint16(*stored);
}

QString McpRegistry::toolServerURL() const
{
    return u"http://127.0.0.1:"_s + QString::number(toolServerPort()) + u"/mcp"_s;
}

} // namespace kestrel
