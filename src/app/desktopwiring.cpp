/*
 * Joins the running services to the desktop shell. State flows one way: service signals run small
 * lambdas that copy a fresh snapshot into m_local, which the shell is given. Actions flow back
 * through m_local.commands, and the workspace links ask two callbacks for the port to dial and for
 * the reason when there is nothing to dial. The constructor does all of this in order and creates
 * the shell last, once everything it is handed exists. Looking up who holds a taken port is the
 * one slow step, so it runs as a coroutine off the main thread.
 */
#include "app/desktopwiring.h"

#include "app/application.h"
#include "app/workspacelinks.h"
#include "desktop/style/motion.h"
#include "host/link/connectedclients.h"
#include "host/link/remoteserver.h"
#include "host/mcp/mcpregistry.h"
#include "host/mcp/toolserver.h"
#include "host/models/modelsourcestore.h"
#include "host/restart/opencoderestart.h"
#include "kit/core/background.h"
#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/net/portholder.h"
#include "kit/wire/linktext.h"
#include "kit/pairing/localkey.h"
#include "kit/pairing/pairingsession.h"
#include "kit/pairing/pairingstore.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace kestrel {

namespace {

LocalServices::OpenCode openCodeStatus(const OpenCodeProcess::State &state)
{
    using From = OpenCodeProcess::State::Kind;
    using To = LocalServices::OpenCode::Kind;
    To kind = To::stopped;
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. Without a case of its own, a new kind would show as stopped.
    switch (state.kind) {
    case From::stopped:
        kind = To::stopped;
        break;
    case From::starting:
        kind = To::starting;
        break;
    case From::running:
        kind = To::running;
        break;
    case From::failed:
        kind = To::failed;
        break;
    }
    return {kind, state.text()};
}

QList<LocalServices::Client> clientList(const ConnectedClients &clients)
{
    QList<LocalServices::Client> list;
    for (const ConnectedClients::Client &client : clients.clients())
        list.append({client.name, client.loopback});
    return list;
}

} // namespace

DesktopWiring::DesktopWiring(Application &app, QObject *parent)
    : QObject(parent), m_modelSources(ModelSourceStore::shared(), &McpRegistry::shared())
{
    OpenCodeProcess &opencode = app.opencode();
    RemoteServer &server = app.server();
    ConnectedClients &clients = ConnectedClients::shared();
    ModelSourceStore &modelSources = ModelSourceStore::shared();

    // Copies the whole state on every signal instead of just the part that changed, so one lambda
    // serves all the connections below. It holds plain references: opencode and server must be
    // alive whenever one of those signals fires.
    const auto refresh = [this, &opencode, &server, &clients, &modelSources] {
        m_local.setOpenCode(openCodeStatus(opencode.state()));
        m_local.setConflict(server.conflict());
        m_local.setPaused(server.paused());
        m_local.setClients(clientList(clients));
        m_local.setRestartNeeded(modelSources.restartNeeded());
        m_local.setPendingModelPlans(int(modelSources.pending().size()));
        m_local.setReviewRequested(modelSources.reviewRequested());
    };
    // The signals report only later changes, so this first call brings in what already holds, such
    // as a conflict found before the windows were wired.
    refresh();
    // Who holds the port is looked up once per conflict.
    const auto findHolder = [this, &server, port = RemoteServer::configuredPort(Settings::shared())] {
        // conflictChanged also fires when a conflict ends, and then there is nobody to look up.
        // The port is the one configured when this object was built.
        if (server.conflict())
            showPortHolder(port);
    };
    findHolder();
    connect(&server, &RemoteServer::conflictChanged, this, findHolder);
    ToolServer &tools = app.tools();
    // Passing nullopt matters as much as passing a value: it clears the notice once the tool
    // server no longer reports its port as taken.
    const auto toolPort = [this, &tools] {
        const auto &taken = tools.taken();
        m_local.setToolPortTaken(taken ? std::optional(LocalServices::ToolPortTaken{
                                             taken->port, taken->holder, Settings::shared().filePath()})
                                       : std::nullopt);
    };
    toolPort();
    connect(&tools, &ToolServer::takenChanged, this, toolPort);

    // What the settings file holds that Kestrel could not take as it stands is said in the windows.
    const auto settingsNotes = [this] {
        // The list is rebuilt from nothing each time, so a notice that Settings has dropped
        // disappears from the windows too.
        QList<LocalServices::SettingsNote> notes;
        for (const Settings::Notice &notice : Settings::shared().notices())
            notes.append({notice.text, notice.brief});
        m_local.setSettingsNotes(std::move(notes));
    };
    settingsNotes();
    connect(&Settings::shared(), &Settings::noticesChanged, this, settingsNotes);
    connect(&opencode, &OpenCodeProcess::stateChanged, this, refresh);
    connect(&server, &RemoteServer::conflictChanged, this, refresh);
    connect(&server, &RemoteServer::pausedChanged, this, refresh);
    connect(&clients, &ConnectedClients::changed, this, refresh);
    connect(&modelSources, &ModelSourceStore::restartNeededChanged, this, refresh);
    connect(&modelSources, &ModelSourceStore::pendingChanged, this, refresh);
    connect(&modelSources, &ModelSourceStore::reviewRequestedChanged, this, refresh);

    // The commands are kept in m_local and may be called late. These guards turn null when the
    // server or the application is destroyed, and the command then does nothing.
    QPointer<RemoteServer> serverGuard = &server;
    QPointer<Application> appGuard = &app;
    m_local.commands.restartOpenCode = [appGuard] {
        if (appGuard)
            appGuard->restart().confirm();
    };
    m_local.commands.setPaused = [serverGuard](bool paused) {
        if (serverGuard)
            serverGuard->setPaused(paused);
    };
    m_local.commands.quit = [appGuard] {
        if (appGuard)
            appGuard->quit();
    };
    m_local.commands.requestModelReview = [this, &modelSources] {
        // Every request counts, also one made while an earlier one still waits (the workspace
        // was on a paired Mac): the window and the page follow the flag's changes.
        modelSources.setReviewRequested(false);
        modelSources.setReviewRequested(true);
        // m_shell is set on the last line of the constructor, so this command must not run before
        // then.
        m_shell->openWorkspace();
    };
    connect(&modelSources, &ModelSourceStore::applied, &m_local, &LocalServices::announceModelsApplied);

    // Qt 6.4 exposes no platform wish for less motion; the person can ask for it here.
    Motion::setReduced(Settings::shared().boolean(Motion::reduceKey).value_or(false));

    // The workspace reaches this machine through its own server alone: while that server does not
    // listen the link says why rather than dialling whoever else holds the port.
    m_links = workspaceLinks(
        [serverGuard] {
            // Asked at each call: a listening server gives the port it really has, otherwise the
            // configured port is read again from the settings.
            return serverGuard && serverGuard->listening() ? serverGuard->serverPort()
                                                           : RemoteServer::configuredPort(Settings::shared());
        },
        [this, serverGuard]() -> std::optional<QString> {
            // No text means no known reason to hold back. That covers a listening server and also
            // one that is already gone.
            if (!serverGuard || serverGuard->listening())
                return std::nullopt;
            // The order picks the reason shown: a conflict comes before a pause, so a paused
            // server whose port is taken reports the conflict. The general text is left for when
            // neither applies.
            if (const auto conflict = m_local.conflictText())
                return conflict;
            if (serverGuard->paused())
                return QStringLiteral("Remote access is paused, and this window reaches this computer through it. "
                                      "Choose Resume Remote Access in the Kestrel menu.");
            return LinkText::loopbackUnreachable.toString();
        });

    // The shell receives plain pointers to members of this object and to shared stores, so it has
    // to be destroyed before m_local, m_links, m_modelSources, m_bus and m_owner.
    DesktopShell::Services services;
    services.local = &m_local;
    services.links = m_links.get();
    services.modelSources = &m_modelSources;
    services.peers = &PairingStore::shared();
    services.bus = &m_bus;
    services.localKey = localKey();
    services.settings = &Settings::shared();
    // Each session pane shows the real conversation and its inspector; approvals ask the owner's
    // password in the window, checked by the system.
    services.conversation = windowConversations(Settings::shared(), &m_owner);
    services.makePairingSession = [] { return std::make_unique<PairingSession>(); };
    // A function rather than a stored answer, since a tray can appear or vanish while the desktop
    // session runs.
    services.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    m_shell = std::make_unique<DesktopShell>(std::move(services));
}

DesktopWiring::~DesktopWiring() = default;

// Callers drop the returned task: QCoro starts the body at once and lets it finish on its own. The
// port is taken by value, so it stays valid across the suspension.
QCoro::Task<> DesktopWiring::showPortHolder(quint16 port)
{
    QPointer<DesktopWiring> self(this);
    // It reads every descriptor of every process this user may see: never on the main thread.
    const std::optional<PortHolder> holder = co_await inBackground([port] { return PortHolder::find(port); });
    // This object may have been destroyed during the lookup, so no member may be touched before
    // this check.
    if (!self)
        co_return;
    // With no holder found the conflict is still recorded, with an empty description beside the
    // port and the settings path.
    m_local.setPortConflict({port, holder ? holder->describe() : QString(), Settings::shared().filePath()});
    qCWarning(lcCore, "port %u is held by %s", unsigned(port),
              holder ? qUtf8Printable(holder->describe()) : "a process this user cannot see");
}

// Blocks in a modal dialog, whose own event loop keeps timers and signals running, until the
// person answers.
bool DesktopWiring::confirmRestart(int runningTurns)
{
    const OpenCodeRestart::Question question = OpenCodeRestart::question(runningTurns);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Kestrel"), question.message);
    box.setInformativeText(question.informativeText);
    QPushButton *restart = box.addButton(question.confirmButton, QMessageBox::DestructiveRole);
    box.addButton(question.cancelButton, QMessageBox::RejectRole);
    box.exec();
    // Only a click on the restart button gives true. Escape or closing the window counts as the
    // reject button, so the running turns are left alone.
    return box.clickedButton() == restart;
}

} // namespace kestrel
