#pragma once

#include "host/opencode/opencodeprocess.h"
#include "kit/core/settings.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

namespace kestrel::test {

// The pinned OpenCode release the integration tests drive: $KESTREL_TEST_OPENCODE, else the
// one scripts/install-opencode.sh puts under .tools.
QString realOpenCode();

// Offline, OpenCode must not reach for the network: no model list, no update check, no LSP or
// plugin downloads, and in every configuration folder an empty node_modules and a lock file
// that already names its plugin package, or it starts an npm install at the first request.
void prepareOffline(const QStringList &configFolders);

// The real OpenCode under its supervisor, wired as the app wires it, with its settings and pid
// file in `workspace`.
struct SupervisedOpenCode {
    explicit SupervisedOpenCode(const QString &workspace);

    // Launches and waits until the start has ended one way or the other; true when running.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(90));

    Settings settings;
    OpenCodeProcess::Environment env;
    std::unique_ptr<OpenCodeProcess> supervisor;
};

} // namespace kestrel::test
