#pragma once

#include "host/opencode/configerror.h"
#include "host/opencode/opencodeadapter.h"
#include "host/opencode/opencodepidfile.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

class QProcess;

namespace kestrel {

class Settings;
class Timers;

// Finds the `opencode` executable, runs `opencode serve` on 127.0.0.1 at a port the child
// picks, learns the port from its output, probes its API generation, and restarts it with a
// growing delay when it exits on its own (five times in a row at most). It is the only holder of
// the server's port and password; everyone else asks it for an adapter while it runs. Bound to
// the main thread.
class OpenCodeProcess : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { stopped, starting, running, failed };
        Kind kind = Kind::stopped;
        int port = 0;     // running
        QString version;  // running
        QString message;  // failed

        static State stopped() { return {}; }
        static State starting() { return {Kind::starting, 0, {}, {}}; }
        static State running(int port, QString version) { return {Kind::running, port, std::move(version), {}}; }
        static State failed(QString message) { return {Kind::failed, 0, {}, std::move(message)}; }

        // The status menu's line.
        QString text() const;
        bool operator==(const State &other) const;
    };

    // Everything the supervisor reaches outside itself; each has the real one as its default.
    struct Environment {
        Timers *timers = nullptr;          // real time
        Settings *settings = nullptr;      // Settings::shared(), for "OpenCodeBinary"
        QString pidFile;                   // $XDG_DATA_HOME/kestrel/opencode.pid
        std::optional<QString> path;           // the PATH to look in: the inherited one
        std::optional<QStringList> searchList; // the fixed places to look, in order
        std::optional<QString> loginShell; // from the password database, else /bin/sh
        std::chrono::milliseconds loginShellTimeout = std::chrono::seconds(5);
        std::chrono::milliseconds startupDeadline = std::chrono::seconds(60);
        std::chrono::milliseconds quitWait = std::chrono::seconds(2);
        // A stopped child that ignores the terminate request is killed after this long.
        std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
    };

    // The setting that names the executable; a change to it while OpenCode has failed is tried at once.
    static constexpr QLatin1StringView binaryKey{"OpenCodeBinary"};
    static constexpr int maxRestarts = 5;
    static constexpr int maxProbes = 20;

    explicit OpenCodeProcess(QObject *parent = nullptr);
    explicit OpenCodeProcess(Environment environment, QObject *parent = nullptr);
    ~OpenCodeProcess() override;

    const State &state() const { return m_state; }
    OpenCodeAdapter::API api() const { return m_api; }
    int restartAttempts() const { return m_restartAttempts; }
    // The process id of the current child, 0 without one.
    qint64 childPid() const;

    // A fresh adapter for the running server; absent in every other state.
    std::optional<OpenCodeAdapter> adapter() const;

    // Starts a new child. The caller makes sure none runs (see restart).
    void launch();
    // Stops the child, if any, forgets it and deletes the pid file; its exit is then ignored.
    void stop();
    // What the model-source store's restart hook does: stop, reset the restart count, launch.
    void restart();
    // Kills a child an earlier run left behind, named by the pid file; call once before the first launch.
    void reapOrphan();
    // At quit: stops the child, waiting briefly for it to go. Runs on aboutToQuit by itself.
    void willTerminate();

    // The pieces of the algorithm that need no process, for tests.
    static QString newPassword();
    static QString childPath(const QString &inherited, const QString &home);
    static std::optional<int> listeningPort(const QString &text);
    // The failure when no executable was found; it names the setting's path when one is set.
    static QString notFoundText(const QString &configured, const QString &settingsFile);
    // Why a configured path is not what OpenCode can be started from ("names no file", …).
    static QString whyNotRunnable(const QString &configured);

Q_SIGNALS:
    void stateChanged(const kestrel::OpenCodeProcess::State &state);

private:
    // logged: what the log says of a failure, when not its message.
    void setState(State state, const std::optional<QString> &logged = std::nullopt);
    QString configuredBinary() const;
    void binarySettingChanged();
    void lookUpInLoginShell(quint64 ticket);
    void start(const QString &executable);
    void readOutput(quint64 generation);
    void handleLine(quint64 generation, const QByteArray &line);
    void announced(quint64 generation, int port);
    void startupDeadline(quint64 generation);
    void exited(quint64 generation);
    void failedToStart(quint64 generation, const QString &error);
    // Ends a child and all its launch started: its group, and whatever carries its mark.
    void retire(QProcess *process, const QByteArray &mark);

    Environment m_env;
    OpenCodePidFile m_pidFile;
    State m_state;
    OpenCodeAdapter::API m_api = OpenCodeAdapter::API::v1;
    QString m_password;
    QByteArray m_mark; // the current launch's, in all it starts
    QPointer<QProcess> m_process;
    int m_restartAttempts = 0;
    bool m_stopping = false;
    quint64 m_generation = 0;
    quint64 m_announced = 0;
    quint64 m_launchTicket = 0; // moves on at every launch and stop, so a pending look-up can tell
    QByteArray m_output;        // the child's output not yet ending in a line end
    ConfigError::OutputReader m_outputReader; // this launch's output, as it may be logged
};

} // namespace kestrel
