#pragma once

#include <QString>
#include <QStringList>

namespace kestrel::test {

// The pinned OpenCode release the integration tests drive: $KESTREL_TEST_OPENCODE, else the
// one scripts/install-opencode.sh puts under .tools.
QString realOpenCode();

// Offline, OpenCode must not reach for the network: no model list, no update check, no LSP or
// plugin downloads, and in every configuration folder an empty node_modules and a lock file
// that already names its plugin package, or it starts an npm install at the first request.
void prepareOffline(const QStringList &configFolders);

} // namespace kestrel::test
