#pragma once

#include "host/files/projectgit.h"
#include "host/files/projectroots.h"
#include "host/opencode/opencodeadapter.h"
#include "kit/core/bytebudget.h"
#include "kit/wire/constants.h"
#include "kit/wire/refusallog.h"

#include <QDir>

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class ConnectedClients;
class KnownProjects;
class LiveTurns;
class McpRegistry;
class ModelSourceStore;
class PairingStore;
class PeerKeys;
class ProjectFolders;
class PunchListener;
class ReadyProbe;
class RepoDiscovery;
class Scheduler;
class Timers;

// Yields the client of the running OpenCode server, nothing while none runs. Asked afresh
// for every use, since the port and password change at every launch.
using AdapterProvider = std::function<std::optional<OpenCodeAdapter>()>;

// The supervisor's own text while OpenCode cannot run (not installed, keeps crashing); nothing
// while it runs or is really starting.
using FailureProvider = std::function<std::optional<QString>()>;

// What the server and each of its connections use of the rest of the program. Shared by
// the server and its connections, which may outlive it.
struct ServerEnvironment {
    // The running OpenCode's client as the server and whatever runs turns for it (the
    // scheduler, the MCP registry) use it: every folder it names goes through the project
    // roots' one check first. Nothing while OpenCode does not run.
    std::optional<OpenCodeAdapter> openCode() const;

    AdapterProvider adapter;
    FailureProvider opencodeFailure;
    PairingStore *pairing = nullptr;
    ConnectedClients *clients = nullptr;
    ProjectFolders *folders = nullptr;
    RepoDiscovery *discovery = nullptr;
    // OpenCode's last project list, which file requests go by while OpenCode cannot answer;
    // without one they serve only the other sources then.
    KnownProjects *knownProjects = nullptr;
    // The project roots held open for the file requests; without one, each request resolves
    // and holds its root afresh.
    std::shared_ptr<ProjectRoots> roots = std::make_shared<ProjectRoots>();

    // Where an answered permission marks that OpenCode needs a restart, and whose hook a
    // restart request calls; and the registry whose pending removals a restart settles.
    ModelSourceStore *modelSources = nullptr;
    McpRegistry *mcp = nullptr;

    // The live-turn registry and the clock turns and watches run on: the shared registry and
    // the system clock when unset.
    LiveTurns *turns = nullptr;
    Timers *turnClock = nullptr;

    // Answers the schedule requests; without one they are kinds this build does not know.
    Scheduler *scheduler = nullptr;

    // Punches holes for paired devices the local network does not carry; the server starts
    // it, restarts it when the peers change, stops it while paused and serves its streams.
    PunchListener *punch = nullptr;

    // What "ready" tells of OpenCode; made by the server when left empty.
    std::shared_ptr<ReadyProbe> readyProbe;
    // The paired devices' channel keys, over `pairing`; made by the server when left empty.
    std::shared_ptr<PeerKeys> peerKeys;

    // What "~" in a client's project means, and how the file requests run git.
    QString home = QDir::homePath();
    GitTool git;

    // Shown to a client that asks for a kind this build does not know.
    QString appVersion;

    // Limits for the links nobody has vouched for yet: a link says nothing for
    // firstLineDeadline and it is closed; it has authDeadline to finish authenticating.
    std::chrono::milliseconds firstLineDeadline{std::chrono::seconds(2)};
    std::chrono::milliseconds authDeadline{std::chrono::seconds(10)};
    // Limits for authenticated links: one idle (no request under way) for idleDeadline is
    // closed, and so is one whose begun line receives nothing for lineStallDeadline.
    std::chrono::milliseconds idleDeadline{std::chrono::minutes(3)};
    std::chrono::milliseconds lineStallDeadline{std::chrono::seconds(30)};
    // What the deadlines run on; real time when unset.
    Timers *timers = nullptr;
    std::chrono::milliseconds refusalClose{500};
    // Counts refused tags across the server's links, so a flood of them writes few lines.
    std::shared_ptr<Wire::RefusalLog> refusals = std::make_shared<Wire::RefusalLog>();
    // What the links may hold together of the requests they read.
    std::shared_ptr<ByteBudget> requestBudget = std::make_shared<ByteBudget>(Wire::defaultRequestBudget);
};

} // namespace kestrel
