#pragma once

#include "host/opencode/opencodeprocess.h"
#include "host/schedule/scheduler.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace kestrel {

class OpenCodeRestart;
class PunchListener;
class RemoteServer;
class ToolServer;
struct ServerEnvironment;

// The one place that knows every service: it makes them in start-up order, wires them to
// one another, and starts them once from the event loop.
class Application : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Headless: a port already taken ends the start before OpenCode is launched.
        bool stopOnPortConflict = false;
        // Asked before a restart stops running turns; the desktop shows a dialog.
        std::function<bool(int runningTurns)> confirmRestart;
    };

    explicit Application(QObject *parent = nullptr);
    explicit Application(Options options, QObject *parent = nullptr);
    ~Application() override;

    // Runs once; a second call does nothing.
    void startServices();
    // The status menu's Quit: OpenCode stops, then the event loop ends.
    void quit();

    OpenCodeProcess &opencode() { return *m_opencode; }
    RemoteServer &server() { return *m_server; }
    Scheduler &scheduler() { return *m_scheduler; }
    // The status menu's restart, which asks first while turns run.
    OpenCodeRestart &restart() { return *m_restart; }
    ToolServer &tools();

Q_SIGNALS:
    // The server's port is held by another process and the options say to stop.
    void portTaken(quint16 port);

private:
    Options m_options;
    QPointer<OpenCodeProcess> m_opencode;
    QPointer<Scheduler> m_scheduler;
    std::shared_ptr<ServerEnvironment> m_serverEnv;
    std::unique_ptr<PunchListener> m_punch;
    std::unique_ptr<RemoteServer> m_server;
    quint16 m_port = 0;
    std::unique_ptr<OpenCodeRestart> m_restart;
    QPointer<ToolServer> m_tools;
    bool m_started = false;
};

} // namespace kestrel
