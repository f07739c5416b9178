/*
 * Keeps OpenCode's global config, the stored per-server defaults and a running OpenCode in step.
 * An edit through save or remove writes the file first, then updates the members, and then talks
 * to OpenCode. Reading goes through list, which merges what OpenCode reports with the file, and
 * through defaultsFor, which works out the rules a session needs for applyDefaults to send. The
 * built-in tool server has its own path, registerToolServer for the file and reconnectToolServer
 * for the live connection, both using token(). The registry can be destroyed during a wait, so
 * save, remove and defaultsFor hold a QPointer to it.
 */
#include "host/mcp/mcpregistry.h"

#include "host/models/modelsourcestore.h"
#include "kit/config/mcpconfigedit.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/core/keychain.h"
#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/model/project.h"

#include <openssl/rand.h>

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
        // For example {"github": false, "files": "no"} gives an empty map, so github starts on
        // again too.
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
        // Without this "GitHub" and "github" would compare equal, and as the names come out of a
        // QSet, which has no fixed order, they could land either way round. By code point "GitHub"
        // is first: G is 71, g is 103.
        return a.toUcs4() < b.toUcs4();
    });
}

// 32 random bytes become 64 lowercase hex digits, the one form isToken accepts. RAND_bytes returns
// 1 on success; on anything else qFatal ends the program, so no predictable token comes into use.
QByteArray freshToken()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        qFatal("no secure random source for the tool server token");
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex();
}

bool isToken(const QByteArray &token)
{
    return token.size() == 64
           && std::all_of(token.cbegin(), token.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

Error McpRegistry::EditError::missing(const QString &name)
{
    return makeError(u"No MCP server named \""_s + name + u"\" is in opencode.json."_s);
}

Error McpRegistry::EditError::builtin()
{
    return makeError(u"Kestrel's own tool server is managed by the app and can't be edited or removed."_s);
}

McpRegistry::McpRegistry(QObject *parent)
    : McpRegistry(globalConfigPath(), Settings::shared(), Keychain::shared(), ModelSourceStore::shared(), parent)
{
}

// The stored defaults are read once, here; from then on m_defaults counts and setDefaults writes
// it back. The settings, keychain and model source store are held by reference, not owned, and
// must outlive the registry.
McpRegistry::McpRegistry(QString configPath, Settings &settings, Keychain &keychain, ModelSourceStore &modelSources,
                         QObject *parent)
    : QObject(parent), m_configPath(std::move(configPath)), m_settings(settings), m_keychain(keychain),
      m_modelSources(modelSources), m_defaults(loadDefaults(settings))
{
}

// The first call settles the token for the life of the object, unless renewToken replaces it. It
// looks in the keychain, then at the older copy in the settings, then makes a new one. Keychain
// failures are logged, and the caller still gets a token.
QByteArray McpRegistry::token()
{
    if (!m_token.isEmpty())
        return m_token;
    const QString service(tokenService);
    const QString account(tokenAccount);
    auto stored = m_keychain.read(service, account);
    if (!stored) {
        // An item that is there but unreadable is never overwritten: this launch runs with a
        // token of its own, and the entry is rewritten with it.
        qCCritical(lcMcp, "could not read the tool server token: %s", qUtf8Printable(stored.error().reason));
        m_token = freshToken();
        return m_token;
    }
    // There are two layers: stored is set when the read worked, *stored when an item exists. No
    // item and a malformed one both go on to the settings copy, and the write below replaces what
    // was there.
    if (*stored && isToken(**stored)) {
        m_token = **stored;
        return m_token;
    }
    const QByteArray legacy = m_settings.string(QString(legacyTokenKey)).value_or(QString()).toUtf8();
    m_token = legacy.isEmpty() ? freshToken() : legacy;
    // If the write fails, the settings copy stays, so the next launch can find the same token.
    // Without such a copy a new token lasts for this run alone.
    if (m_keychain.write(service, account, m_token)) {
        // Taken over once: the plain copy goes, so the secret lives in one guarded place.
        m_settings.remove(QString(legacyTokenKey));
    } else {
        qCCritical(lcMcp, "could not store the tool server token");
    }
    return m_token;
}

// Changes the token here and in the keychain, nothing more. OpenCode learns of it when
// builtinEntry is built anew: registerToolServer puts it in the file, reconnectToolServer in the
// running OpenCode.
void McpRegistry::renewToken()
{
    m_token = freshToken();
    if (!m_keychain.write(QString(tokenService), QString(tokenAccount), m_token))
        qCCritical(lcMcp, "could not store the tool server token");
}

// The file and the live connection both take the entry from here, so address and token agree. The
// bearer header does the authentication, hence no OAuth. A call may create and store a token.
McpServerConfig McpRegistry::builtinEntry()
{
    McpServerConfig builtin{QString(builtinName), u"remote"_s};
    builtin.url = toolServerURL();
    builtin.headers = QMap<QString, QString>{{u"Authorization"_s, u"Bearer "_s + QString::fromLatin1(token())}};
    builtin.oauthDisabled = true;
    return builtin;
}

bool McpRegistry::registerToolServer()
{
    auto read = OpenCodeConfigFile::read(m_configPath);
    if (!read) {
        qCCritical(lcMcp, "could not register the tool server: %s", qUtf8Printable(read.error().message()));
        return false;
    }
    const McpServerConfig builtin = builtinEntry();
    // The deny rule covers the built-in's whole tool prefix in the global config; sessions in the
    // Chats folder get the tools back through the rules from defaultsOver. Both edits are made on
    // the object in memory, so the file is written once.
    const QJsonObject updated =
        McpConfigEdit::deny(McpConfigEdit::toolPrefix(builtin.name), McpConfigEdit::upsert(builtin, *read));
    // Untouched when nothing changed, so the file's time stays and OpenCode sees no edit.
    if (updated == *read)
        return true;
    auto written = OpenCodeConfigFile::write(updated, m_configPath);
    if (!written) {
        qCCritical(lcMcp, "could not register the tool server: %s", qUtf8Printable(written.error().message));
        return false;
    }
    qCInfo(lcMcp, "registered the tool server in %s%s", qUtf8Printable(m_configPath),
           written->has_value() ? qUtf8Printable(u", backup at "_s + **written) : "");
    return true;
}

QCoro::Task<> McpRegistry::reconnectToolServer()
{
    const std::optional<OpenCodeAdapter> client = adapter();
    if (!client)
        co_return;
    // The tools are on in the Chats folder only: that is where OpenCode must reach them.
    const auto added = co_await client->addMcp(builtinEntry(), Project::chatsFolder());
    if (added)
        qCInfo(lcMcp, "reconnected the tool server in OpenCode: %s", qUtf8Printable(added->status));
    else
        qCWarning(lcMcp, "could not reconnect the tool server in OpenCode: %s",
                  qUtf8Printable(added.error().description()));
}

QCoro::Task<Result<QString>> McpRegistry::save(McpServerConfig server, QString directory,
                                               std::optional<bool> defaultEnabled)
{
    QPointer<McpRegistry> self(this);
    // Trimmed before anything looks at the name, so " github " replaces github instead of adding a
    // second entry, and padding does not get past the built-in check.
    server.name = server.name.trimmed();
    const QString name = server.name;
    if (isBuiltin(name))
        co_return EditError::builtin();
    if (auto problem = server.validate())
        co_return EditError::invalid(*problem);

    // Read, edit and write with no wait between them, so two edits never interleave.
    auto read = OpenCodeConfigFile::read(m_configPath);
    if (!read)
        co_return read.error().toError();
    const bool existed = McpConfigEdit::entry(name, *read).has_value();
    auto written = OpenCodeConfigFile::write(McpConfigEdit::upsert(server, *read), m_configPath);
    if (!written)
        co_return written.error();
    // A server added back after a removal must show in list again. These members change before the
    // first wait, while the registry still exists. With no defaultEnabled the stored default
    // stays: replacing a server that starts off leaves it off.
    removedPendingRestart.remove(name);
    if (defaultEnabled)
        setDefaults({{name, *defaultEnabled}});
    qCInfo(lcMcp, "%s MCP server %s", existed ? "replaced" : "added", qUtf8Printable(logText(name)));

    QString message = (existed ? u"Updated \""_s : u"Added \""_s) + name + u"\" in opencode.json."_s;
    if (const std::optional<OpenCodeAdapter> client = adapter()) {
        if (existed)
            co_await client->disconnectMcp(name, directory);
        // A failed connection is not an error: the file is already written, so the failure just
        // becomes part of the message.
        auto added = co_await client->addMcp(server, directory);
        if (added)
            message += u" OpenCode reports it "_s + statusText(added->status, added->error) + u"."_s;
        else
            message += u" OpenCode couldn't connect it yet: "_s + added.error().description();
    }
    if (!self)
        co_return message;
    m_modelSources.needRestartFor(ModelSourceStore::RestartCause::mcpServers);
    co_return QString(message + u" Other projects pick it up when OpenCode restarts."_s);
}

QCoro::Task<Result<QString>> McpRegistry::remove(QString name, QString directory)
{
    QPointer<McpRegistry> self(this);
    if (isBuiltin(name))
        co_return EditError::builtin();
    auto read = OpenCodeConfigFile::read(m_configPath);
    if (!read)
        co_return read.error().toError();
    if (!McpConfigEdit::entry(name, *read))
        co_return EditError::missing(name);
    auto written = OpenCodeConfigFile::write(McpConfigEdit::remove(name, *read), m_configPath);
    if (!written)
        co_return written.error();
    // OpenCode may go on reporting the server until it restarts, so list hides the name until save
    // brings it back. Setting the default to true deletes the stored value, so a later server of
    // that name does not inherit an old "off".
    removedPendingRestart.insert(name);
    setDefaults({{name, true}});
    qCInfo(lcMcp, "removed MCP server %s", qUtf8Printable(logText(name)));
    if (const std::optional<OpenCodeAdapter> client = adapter())
        co_await client->disconnectMcp(name, directory);
    if (self)
        m_modelSources.needRestartFor(ModelSourceStore::RestartCause::mcpServers);
    co_return QString(u"Removed \""_s + name
                      + u"\" from opencode.json and disconnected it. It disappears from other projects when OpenCode "
                        u"restarts."_s);
}

McpRegistry &McpRegistry::shared()
{
    // The application owns the instance and deletes it as its child, at which the QPointer turns
    // null where a plain pointer would dangle. The application object has to exist before the
    // first call, or the registry gets no parent.
    static QPointer<McpRegistry> instance;
    if (!instance)
        instance = new McpRegistry(QCoreApplication::instance());
    return *instance;
}

QString McpRegistry::globalConfigPath()
{
    return OpenCodeConfigFile::path(QProcessEnvironment::systemEnvironment(), QDir::homePath());
}

// Switching on removes the name, since defaultFor falls back to on; switching off stores false.
// From {github: false}, setting github to true leaves {} and emits defaultsChanged; doing so again
// writes the settings but emits nothing. The built-in is skipped because its default follows the
// folder.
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
        // What OpenCode reports wins over the file. An unset enabled is not equal to false, so
        // "disabled" is for entries switched off explicitly; any other server that OpenCode does
        // not report keeps an empty status.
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
            // The conversation's own switch wins; without one the deny rules in the config decide,
            // not the stored default, which counts for new conversations.
            row.enabled = own != switches.cend() ? *own : !McpConfigEdit::isDenied(prefix, config);
        } else {
            row.enabled = byDefault;
        }
        row.configured = inFile;
        if (inFile) {
            row.type = entry->type;
            row.summary = entry->summary();
        }
        // The built-in's entry carries the token in its header, so it is not handed out with the
        // row.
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
    auto defaults = co_await defaultsFor(directory, adapter);
    co_await applyDefaults(std::move(session), std::move(directory), std::move(defaults), std::move(adapter));
}

QCoro::Task<> McpRegistry::applyDefaults(QString session, QString directory, SessionDefaults defaults,
                                         OpenCodeAdapter adapter, std::optional<OpenCodeAdapter::RulesSeen> seen)
{
    // There are three outcomes: an error is logged and the session goes without rules, an empty
    // optional means none are needed and no request is made, and a pair is sent to OpenCode. The
    // caller is not told which it was.
    if (!defaults) {
        qCCritical(lcMcp, "defaults not applied to %s: %s", qUtf8Printable(session),
                   qUtf8Printable(defaults.error().description()));
        co_return;
    }
    if (!*defaults)
        co_return;
    auto applied =
        co_await adapter.applyMcpTools(session, directory, (*defaults)->first, (*defaults)->second, std::move(seen));
    if (!applied)
        qCCritical(lcMcp, "defaults not applied to %s: %s", qUtf8Printable(session),
                   qUtf8Printable(applied.error().description()));
}

QCoro::Task<McpRegistry::SessionDefaults> McpRegistry::defaultsFor(QString directory, OpenCodeAdapter adapter)
{
    QPointer<McpRegistry> self(this);
    auto reported = co_await adapter.mcpServers(directory);
    if (!reported)
        co_return reported.error();
    if (!self)
        co_return SessionDefaults(std::nullopt);
    const QStringList servers = reported->keys();
    // At the cap the whole cache is dropped, but just for a new key, since refreshing a known one
    // does not make it grow. After that likelyDefaultsFor has no answer for a folder until it is
    // listed again.
    if (m_lastListed.size() >= lastListedCap && !m_lastListed.contains(listedKey(directory, adapter)))
        m_lastListed.clear();
    m_lastListed.insert(listedKey(directory, adapter), servers);
    co_return defaultsOver(servers, directory);
}

// Answers without a wait, from the last server list seen for this folder and port but with the
// present defaults and config. An outer nullopt means no list is cached; "no rules needed" is a
// nullopt inside a set result.
std::optional<McpRegistry::SessionDefaults> McpRegistry::likelyDefaultsFor(const QString &directory,
                                                                           const OpenCodeAdapter &adapter) const
{
    const auto listed = m_lastListed.constFind(listedKey(directory, adapter));
    if (listed == m_lastListed.cend())
        return std::nullopt;
    return defaultsOver(*listed, directory);
}

// The port keeps two OpenCode instances apart. Its digits hold no newline, so the first newline
// ends it and two different pairs never share a key.
QString McpRegistry::listedKey(const QString &directory, const OpenCodeAdapter &adapter)
{
    return QString::number(adapter.port()) + u'\n' + directory;
}

McpRegistry::SessionDefaults McpRegistry::defaultsOver(const QStringList &servers, const QString &directory) const
{
    const QJsonObject config = readConfig(m_configPath);
    // Take github and files, neither denied: both on gives nullopt, while files off gives the
    // pair, with the switches of both servers. Outside the Chats folder a reported built-in is
    // off, so its presence alone calls for rules.
    QMap<QString, bool> switches;
    for (const QString &name : servers)
        switches.insert(name, defaultFor(name, directory, m_defaults));
    const QSet<QString> denied = McpConfigEdit::deniedServers(switches, config);

    // The built-in switched on always carries rules: its server-changing tools must ask.
    const bool needsRules = std::any_of(switches.cbegin(), switches.cend(), [](bool on) { return !on; })
                            || !denied.isEmpty() || switches.value(QString(builtinName), false);
    // Every switch is on here, so any denied prefix belongs to a server that is switched on.
    if (!needsRules)
        return SessionDefaults(std::nullopt);
    return std::optional(std::pair(std::move(switches), std::move(denied)));
}

// Wording for the message from save. A status without a case here passes through as it is, so
// "disabled" becomes "OpenCode reports it disabled."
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
    return quint16(SettingsSchema::checkedInteger(m_settings, toolServerPortKey).value_or(defaultToolServerPort));
}

QString McpRegistry::settingsFile() const { return m_settings.filePath(); }

// The host is the loopback address, so the URL works on this machine alone. The port is read from
// the settings at each call, so a changed one shows in the next builtinEntry.
QString McpRegistry::toolServerURL() const
{
    return u"http://127.0.0.1:"_s + QString::number(toolServerPort()) + u"/mcp"_s;
}

} // namespace kestrel
