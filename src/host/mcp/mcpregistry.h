#pragma once

#include "host/opencode/opencodeadapter.h"
#include "kit/config/mcpconfigedit.h"
#include "kit/core/result.h"
#include "kit/model/mcpserver.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class Keychain;
class McpToolServer;
class ModelSourceStore;
class Settings;

// The MCP servers of OpenCode's global opencode.json, merged with what the running OpenCode
// reports about them, and whether new conversations start with each one's tools on. Bound to
// the main thread.
class McpRegistry : public QObject {
    Q_OBJECT
public:
    // The app's own tool server: never saved, removed or given a default by the user.
    static constexpr QLatin1StringView builtinName = McpConfigEdit::builtinName;
    static constexpr QLatin1StringView defaultsKey{"mcpDefaults"};
    static constexpr QLatin1StringView toolServerPortKey{"McpToolServerPort"};
    static constexpr quint16 defaultToolServerPort = 8767;
    // Where the tool server's bearer token is kept; an earlier release kept it in the settings.
    static constexpr QLatin1StringView tokenService{"mcp"};
    static constexpr QLatin1StringView tokenAccount{"tool-server-token"};
    static constexpr QLatin1StringView legacyTokenKey{"mcpTools.token"};

    // The errors of save and remove, with the text the user reads.
    struct EditError {
        static Error invalid(const QString &message) { return makeError(message); }
        static Error missing(const QString &name);
        static Error builtin();
    };

    // The registry of the global opencode.json with the shared settings, keychain and store.
    explicit McpRegistry(QObject *parent = nullptr);
    McpRegistry(QString configPath, Settings &settings, Keychain &keychain, ModelSourceStore &modelSources,
                QObject *parent = nullptr);

    // The process-wide registry, made on first use and owned by the application object.
    static McpRegistry &shared();

    // The global opencode.json of this process's environment and home folder.
    static QString globalConfigPath();

    const QString &configPath() const { return m_configPath; }

    // Servers whose tools new conversations start with switched off; an absent name means on.
    const QMap<QString, bool> &defaults() const { return m_defaults; }

    // true: new conversations start with the server on (which forgets its entry). The whole
    // map is written back every time.
    void setDefaults(const QMap<QString, bool> &changes);

    // The client of the running OpenCode, nothing while none runs; the application sets it.
    std::function<std::optional<OpenCodeAdapter>()> adapter = [] { return std::optional<OpenCodeAdapter>(); };

    // Names removed from the file since OpenCode last started; OpenCode may still report them
    // until it restarts, so listings hide them.
    QSet<QString> removedPendingRestart;

    // Every server of the file and of OpenCode for a project folder, with its tools' state in
    // the session when one is given, else the default. Fails when OpenCode cannot be asked.
    QCoro::Task<OpenCodeAdapter::Outcome<QList<McpServer>>> list(QString directory, std::optional<QString> session,
                                                                 OpenCodeAdapter adapter);

    // Writes the defaults into a session just made, as its permission rules. Failures are
    // only logged: the session works without them.
    QCoro::Task<> applyDefaults(QString session, QString directory, OpenCodeAdapter adapter);
    // The same in two steps, the first needing no session: the tool switches and denied prefixes
    // a new session of the folder gets (nothing when it needs no rules), or why OpenCode could not
    // list its servers; then writing them, which logs a failure of either step. `seen`: the
    // session's rules as its creation answered them, which spares reading them first.
    using SessionDefaults = OpenCodeAdapter::Outcome<std::optional<std::pair<QMap<QString, bool>, QSet<QString>>>>;
    QCoro::Task<SessionDefaults> defaultsFor(QString directory, OpenCodeAdapter adapter);
    // The same from the servers OpenCode last listed for the folder, without asking it again;
    // nothing when it was never asked. A guess: a new session may be made with it, so long as
    // the defaults OpenCode's answer leads to are written before the prompt.
    std::optional<SessionDefaults> likelyDefaultsFor(const QString &directory, const OpenCodeAdapter &adapter) const;
    static QCoro::Task<> applyDefaults(QString session, QString directory, SessionDefaults defaults,
                                       OpenCodeAdapter adapter,
                                       std::optional<OpenCodeAdapter::RulesSeen> seen = std::nullopt);

    // Adds or replaces a server in the file and connects it in the running OpenCode; the
    // message tells what happened. `defaultEnabled` also sets whether new conversations start
    // with it on.
    QCoro::Task<Result<QString>> save(McpServerConfig server, QString directory,
                                      std::optional<bool> defaultEnabled = std::nullopt);
    // Takes a server out of the file and disconnects it in the running OpenCode.
    QCoro::Task<Result<QString>> remove(QString name, QString directory);

    // Writes the built-in entry (pointing at the tool server with the current token) and the
    // rule that switches its tools off globally, unless the file holds both already. False when
    // the file could not be read or written.
    bool registerToolServer();
    // Has the running OpenCode connect the built-in entry afresh, as it now stands (a new
    // token, a listener that is now ours); nothing while OpenCode does not run, since it reads
    // the file when it starts.
    QCoro::Task<> reconnectToolServer();

    // The tool server's bearer token: 64 lower-case hex digits, kept in the keychain so the
    // header already in opencode.json keeps working across launches.
    QByteArray token();
    // Replaces the token with a fresh one; the entry needs writing again afterwards.
    void renewToken();

    // The tool server carrying the four management tools over this registry.
    std::shared_ptr<McpToolServer> makeToolServer();

    // OpenCode's status word (and error) as a phrase for messages.
    static QString statusText(const QString &status, const std::optional<QString> &error);

    // The settings file that holds the port.
    QString settingsFile() const;
    quint16 toolServerPort() const;
    QString toolServerURL() const;
    static constexpr QLatin1StringView toolServerPath{"/mcp"};

Q_SIGNALS:
    void defaultsChanged();

private:
    McpServerConfig builtinEntry();
    SessionDefaults defaultsOver(const QStringList &servers, const QString &directory) const;
    static QString listedKey(const QString &directory, const OpenCodeAdapter &adapter);

    QString m_configPath;
    Settings &m_settings;
    Keychain &m_keychain;
    ModelSourceStore &m_modelSources;
    QMap<QString, bool> m_defaults;
    QByteArray m_token;
    // The server names OpenCode last reported, by its port and the folder; a few folders' worth.
    QHash<QString, QStringList> m_lastListed;
    static constexpr int lastListedCap = 64;
};

} // namespace kestrel
