#pragma once

#include "host/opencode/opencodeadapter.h"
#include "kit/model/mcpserver.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kestrel {

class Settings;

// The MCP servers of OpenCode's global opencode.json, merged with what the running OpenCode
// reports about them, and whether new conversations start with each one's tools on. Bound to
// the main thread.
class McpRegistry : public QObject {
    Q_OBJECT
public:
    // The app's own tool server: never saved, removed or given a default by the user.
    static constexpr QLatin1StringView builtinName{"kestrel"};
    static constexpr QLatin1StringView defaultsKey{"mcpDefaults"};
    static constexpr QLatin1StringView toolServerPortKey{"McpToolServerPort"};
    static constexpr quint16 defaultToolServerPort = 8767;

    // The registry of the global opencode.json with the shared settings.
    explicit McpRegistry(QObject *parent = nullptr);
    McpRegistry(QString configPath, Settings &settings, QObject *parent = nullptr);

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

    // OpenCode's status word (and error) as a phrase for messages.
    static QString statusText(const QString &status, const std::optional<QString> &error);

    quint16 toolServerPort() const;
    QString toolServerURL() const;

Q_SIGNALS:
    void defaultsChanged();

private:
    QString m_configPath;
    Settings &m_settings;
    QMap<QString, bool> m_defaults;
};

} // namespace kestrel
