#pragma once

#include "host/files/projectgit.h"
#include "host/files/projectroots.h"
#include "host/link/linkcontext.h"
#include "host/opencode/opencodeadapter.h"
#include "kit/core/appversion.h"

#include <QDir>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class KnownProjects;
class LiveTurns;
class McpRegistry;
class ModelSourceStore;
class ProjectFolders;
class RepoDiscovery;
class Scheduler;
class Timers;

// The supervisor's own text while OpenCode cannot run (not installed, keeps crashing); nothing
// while it runs or is really starting.
using FailureProvider = std::function<std::optional<QString>()>;

// What the requests of the server's links use of the rest of the program, besides what the
// links themselves use. Shared by the server and its links, which may outlive it; made shared,
// since each link's dispatch holds it.
struct ServerEnvironment : LinkContext, std::enable_shared_from_this<ServerEnvironment> {
    // A dispatch over this environment.
    std::unique_ptr<LinkRequests> requestsFor(RequestLink &link) const override;

    // The running OpenCode's client as the server and whatever runs turns for it (the
    // scheduler, the MCP registry) use it: every folder it names goes through the project
    // roots' one check first. Nothing while OpenCode does not run.
    std::optional<OpenCodeAdapter> openCode() const;

    FailureProvider opencodeFailure;
    ProjectFolders *folders = nullptr;
    RepoDiscovery *discovery = nullptr;
    // OpenCode's last project list, which file requests go by while OpenCode cannot answer;
    // without one they serve only the other sources then. Shared: a request still waiting on
    // OpenCode when the rest goes down touches it once OpenCode's call ends.
    std::shared_ptr<KnownProjects> knownProjects;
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

    // What "~" in a client's project means, and how the file requests run git.
    QString home = QDir::homePath();
    GitTool git;

    // Shown to a client that asks for a kind this build does not know.
    QString appVersion = kestrel::appVersion();
};

} // namespace kestrel
