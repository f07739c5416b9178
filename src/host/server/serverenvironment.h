#pragma once

#include "host/opencode/opencodeadapter.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace kestrel {

class ConnectedClients;
class PairingStore;
class ProjectFolders;
class RepoDiscovery;

// Yields the client of the running OpenCode server, nothing while none runs. Asked afresh
// for every use, since the port and password change at every launch.
using AdapterProvider = std::function<std::optional<OpenCodeAdapter>()>;

// What the server and each of its connections use of the rest of the program. Shared by
// the server and its connections, which may outlive it.
struct ServerEnvironment {
    AdapterProvider adapter;
    PairingStore *pairing = nullptr;
    ConnectedClients *clients = nullptr;
    ProjectFolders *folders = nullptr;
    RepoDiscovery *discovery = nullptr;

    // The restart bookkeeping the model-source store keeps: an answered permission may need
    // an OpenCode restart to take full effect; a restart request clears that, restarts
    // OpenCode and announces that the configuration applies. Each may be left empty.
    std::function<void(bool needed)> setRestartNeeded;
    std::function<void()> restartOpenCode;
    std::function<void()> configurationApplied;

    // Shown to a client that asks for a kind this build does not know.
    QString appVersion;

    // Limits for the links nobody has vouched for yet.
    std::chrono::milliseconds authDeadline{std::chrono::seconds(10)};
    std::chrono::milliseconds refusalClose{500};
};

} // namespace kestrel
