#include "app/application.h"


#include "host/files/knownprojects.h"
#include "host/files/projectfolders.h"
#include "host/files/projectroots.h"
#include "host/files/repodiscovery.h"
#include "host/files/statusrefresher.h"
#include "host/link/connectedclients.h"
#include "host/link/remoteserver.h"
#include "host/mcp/mcpregistry.h"
#include "host/mcp/toolserver.h"
#include "host/models/modelsourcestore.h"
#include "host/opencode/opencodeprocess.h"
#include "host/restart/opencoderestart.h"
#include "host/schedule/scheduler.h"
#include "host/server/serverenvironment.h"
#include "host/turns/adapterturnbackend.h"
#include "host/turns/liveturns.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/core/background.h"
#include "kit/core/descriptorlimit.h"
#include "kit/core/filemodes.h"
#include "kit/core/keychain.h"
#include "kit/core/log.h"
#include "kit/core/paths.h"
#include "kit/core/settings.h"
#include "kit/net/dnssd.h"
#include "kit/model/project.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingcloud.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchlistener.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

namespace kestrel {

namespace {

// Interrupted saves of an earlier run left their temporaries beside the files: whole copies
// that may hold API keys and keys. Only names of the form the writers give them go.
void removeStrayTemporaries()
{
    const QString config = McpRegistry::globalConfigPath();
    const int removed = files::removeStrayTemporaries(config, files::Neighbours::user) +
                        files::removeStrayTemporaries(config + OpenCodeConfigFile::backupSuffix, files::Neighbours::user) +
                        files::removeStrayTemporaries(Settings::shared().filePath()) +
                        files::removeStrayTemporaries(KnownProjects::shared().path()) +
                        files::removeStrayTemporaries(DnsSdPublisher::defaultRegistryFolder() + QStringLiteral("/*.json")) +
                        Keychain::shared().removeStrayTemporaries() +
                        FolderCloudDatabase::shared().removeStrayTemporaries();
    if (removed > 0)
        qCInfo(lcCore, "removed %d temporary files that interrupted saves left behind", removed);
    // A save into a project (a file from a device, its opencode.json) that was killed leaves its
    // temporary there, at any depth: the folders are walked off the main thread, OpenCode's
    // projects and those added by hand alike. OpenCode's global project ("/") and the home
    // folder are no project's own folder to walk.
    QStringList projects = KnownProjects::shared().worktrees() + ProjectFolders::shared().folders();
    projects.removeDuplicates();
    projects.removeIf([home = QDir::homePath()](const QString &folder) {
        const QString clean = QDir::cleanPath(folder);
        return clean == u"/" || home == clean || home.startsWith(clean + u'/');
    });
    backgroundPool().start([projects] {
        int inProjects = 0;
        for (const QString &folder : projects)
            inProjects += files::removeTemporariesUnder(folder);
        if (inProjects > 0)
            qCInfo(lcCore, "removed %d temporary files that interrupted saves left in project folders", inProjects);
    });
    // A killed server's entry would otherwise stay, one more per start.
    if (const int dead = DnsSdRegistry::removeDeadEntries(DnsSdPublisher::defaultRegistryFolder()); dead > 0)
        qCInfo(lcCore, "removed %d service entries of servers that are gone", dead);
}

} // namespace

Application::Application(QObject *parent) : Application(Options{}, parent) {}

Application::Application(Options options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    // Links, child processes and threads all draw on one table of descriptors; the server keeps
    // a reserve below whatever limit this leaves.
    qCInfo(lcServer, "descriptors: up to %lld open", qlonglong(raiseDescriptorLimit()));
    // A person may edit the file while Kestrel runs; what is read at each use follows at once.
    Settings::shared().followFile();
    ConnectedClients &clients = ConnectedClients::shared();
    ModelSourceStore &modelSources = ModelSourceStore::shared();

    m_opencode = new OpenCodeProcess(this);
    // Asked afresh at every use: nothing while OpenCode is not running.
    QPointer<OpenCodeProcess> process = m_opencode;
    auto adapter = [process]() -> std::optional<OpenCodeAdapter> {
        return process ? process->adapter() : std::nullopt;
    };

    m_serverEnv = std::make_shared<ServerEnvironment>();
    m_serverEnv->adapter = adapter;
    m_serverEnv->roots = std::make_shared<ProjectRoots>(paths::dataDir() + QStringLiteral("/project-roots.json"));
    // Whatever hands OpenCode a folder outside the server's requests (a scheduled run, the MCP
    // registry) goes through the same check of the project roots as the server's requests.
    const auto checkedOpenCode = [env = std::weak_ptr<ServerEnvironment>(m_serverEnv)]() -> std::optional<OpenCodeAdapter> {
        const auto held = env.lock();
        return held ? held->openCode() : std::nullopt;
    };

    // Scheduled runs ask for OpenCode at every try, as turns over the MCP registry's switches.
    TurnBackendProvider backends = [checkedOpenCode]() -> std::shared_ptr<TurnBackend> {
        const auto current = checkedOpenCode();
        if (!current)
            return nullptr;
        return std::make_shared<AdapterTurnBackend>(*current, nullptr, &McpRegistry::shared());
    };
    m_scheduler = new Scheduler(std::move(backends), {}, this);

    m_serverEnv->opencodeFailure = [process]() -> std::optional<QString> {
        if (!process || process->state().kind != OpenCodeProcess::State::Kind::failed)
            return std::nullopt;
        return process->state().message;
    };
    m_serverEnv->pairing = &PairingStore::shared();
    m_serverEnv->clients = &clients;
    m_serverEnv->folders = &ProjectFolders::shared();
    m_serverEnv->discovery = &RepoDiscovery::shared();
    m_serverEnv->knownProjects = std::shared_ptr<KnownProjects>(std::shared_ptr<void>(), &KnownProjects::shared());
    m_serverEnv->git.refresher = std::make_shared<ProjectGit::StatusRefresher>();
    // The file requests' git runs (and the filters they started) end with the quit, so the
    // background pool is free at once rather than waiting out a slow filter.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this,
                [runs = m_serverEnv->git.runs] { runs->endAll(); });
    }
    m_serverEnv->modelSources = &modelSources;
    McpRegistry::shared().adapter = checkedOpenCode;
    m_serverEnv->mcp = &McpRegistry::shared();
    m_serverEnv->scheduler = m_scheduler;
    m_serverEnv->requestBudget = std::make_shared<ByteBudget>(RemoteServer::configuredRequestBudget(Settings::shared()));
    RemoteServer::Options serverOptions;
    serverOptions.port = m_port = RemoteServer::configuredPort(Settings::shared());
    m_server = std::make_unique<RemoteServer>(m_serverEnv, serverOptions);

    m_tools = new ToolServer(McpRegistry::shared(), nullptr, this);

    modelSources.restartOpenCode = [process] {
        if (process)
            process->restart();
    };
    m_restart = std::make_unique<OpenCodeRestart>(LiveTurns::shared(), modelSources, &McpRegistry::shared(),
                                                  m_options.confirmRestart);
    modelSources.activeTurns = [] { return LiveTurns::shared().unfinishedCount(); };

    QTimer::singleShot(0, this, &Application::startServices);
}

Application::~Application()
{
    // Connections go with the server, before the services they use.
    m_server.reset();
    m_serverEnv->punch = nullptr;
    m_punch.reset();
}

ToolServer &Application::tools() { return *m_tools; }

void Application::startServices()
{
    if (m_started)
        return;
    m_started = true;
    if (m_options.stopOnPortConflict) {
        // Without a window to show the conflict in, a taken port ends the start before anything
        // is written or launched for nothing (the tool server's entry, a second OpenCode).
        m_server->start();
        if (m_server->conflict()) {
            Q_EMIT portTaken(m_port);
            return;
        }
    }
    // Its cloud side names this device, which a first start makes and stores: only once the
    // start goes on. The server hands it no stream before the event loop runs again.
    m_punch = std::make_unique<PunchListener>(PunchEnvironment::standard());
    m_serverEnv->punch = m_punch.get();
    // Each step handles and reports its own failures; none waits for the network.
    removeStrayTemporaries();
    // An approval a pairing attempt of the last run left standing must not let another device
    // finish pairing with nobody acting here.
    [](PairingCloud cloud) -> QCoro::Task<> {
        co_await cloud.withdrawApproval(DeviceRole::mac);
    }(PairingCloud(FolderCloudDatabase::shared(), DeviceID::current()));
    // A first prompt into Chats may come before anything lists the projects.
    Project::chats();
    // The tool server comes first, so the OpenCode launched next finds it; it writes its entry
    // once its port is bound.
    m_tools->start();
    m_opencode->reapOrphan();
    if (m_opencode->state().kind != OpenCodeProcess::State::Kind::running)
        m_opencode->launch();
    m_server->start();
    m_scheduler->start();
    // Last, so a check at start finds the services it may restart already running.
    ModelSourceStore::shared().restartLoop();
}

void Application::quit()
{
    m_opencode->stop();
    QCoreApplication::quit();
}

} // namespace kestrel
