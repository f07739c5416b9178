#pragma once

#include "host/opencode/opencodeprocess.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace kestrel {

class RemoteServer;
struct ServerEnvironment;

// The one place that knows every service: it makes them in start-up order, wires them to
// one another, and starts them once from the event loop. Without a window for now: the
// services run until the application is told to quit.
class Application : public QObject {
    Q_OBJECT
public:
    explicit Application(QObject *parent = nullptr);
    ~Application() override;

    // Runs once; a second call does nothing.
    void startServices();

    OpenCodeProcess &opencode() { return *m_opencode; }
    RemoteServer &server() { return *m_server; }

private:
    QPointer<OpenCodeProcess> m_opencode;
    std::shared_ptr<ServerEnvironment> m_serverEnv;
    std::unique_ptr<RemoteServer> m_server;
    bool m_started = false;
};

} // namespace kestrel
