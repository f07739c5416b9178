#pragma once

#include "app/modelsourcesadapter.h"
#include "app/pamauthenticator.h"
#include "desktop/shell/desktopshell.h"
#include "desktop/state/localservices.h"
#include "desktop/state/workspacecommands.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>

namespace kestrel {

class Application;
class LinkFactory;

// Hands the desktop what it reads of this machine's services: the supervisor's state, the
// server's flags, the linked clients and the model sources, kept up to date; and carries the
// menu's commands back to them. The desktop itself knows none of these objects.
class DesktopWiring : public QObject {
    Q_OBJECT
public:
    explicit DesktopWiring(Application &app, QObject *parent = nullptr);
    ~DesktopWiring() override;

    DesktopShell &shell() { return *m_shell; }
    LocalServices &local() { return m_local; }
    LocalModelSources &modelSources() { return m_modelSources; }

    // The dialog that asks before a restart stops running turns.
    static bool confirmRestart(int runningTurns);

private:
    // Finds what holds the server's port, and tells the windows.
    QCoro::Task<> showPortHolder(quint16 port);

    PamAuthenticator m_owner;
    LocalServices m_local;
    ModelSourcesAdapter m_modelSources;
    WorkspaceBus m_bus;
    std::shared_ptr<LinkFactory> m_links;
    std::unique_ptr<DesktopShell> m_shell;
};

} // namespace kestrel
