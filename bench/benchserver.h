// This machine's side for the server's benchmarks: its stores in a folder of their own, and its
// remote server on a free loopback port, advertised only in that folder.
#pragma once

#include "host/files/projectfolders.h"
#include "host/files/repodiscovery.h"
#include "host/link/connectedclients.h"
#include "host/link/remoteserver.h"
#include "host/server/serverenvironment.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"

#include <QTemporaryDir>

#include <memory>

namespace kestrel::bench {

struct BenchMachine {
    QTemporaryDir dir;
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    MemoryKeychain keychain;
    DeviceIdentity identity{keychain};
    PairingStore pairing{settings, identity};
    ConnectedClients clients;
    ProjectFolders folders{settings, dir.path()};
    RepoDiscovery discovery{dir.path()};

    // Pairs `device` as a phone; the key its links authenticate with.
    QByteArray pair(const QString &id, const QString &name, const DeviceIdentity &device)
    {
        const QByteArray publicKey = device.agreementKey().value().publicKey();
        pairing.add(PairedPeer{id, name, DeviceRole::phone, publicKey, Date::now(), false});
        return device.channelKey(identity.agreementKey().value().publicKey()).value();
    }
};

// Serves `env` (its stores taken from `machine`, the rest as the caller set it), started.
inline std::unique_ptr<RemoteServer> startBenchServer(BenchMachine &machine, std::shared_ptr<ServerEnvironment> env)
{
    env->pairing = &machine.pairing;
    env->clients = &machine.clients;
    env->folders = &machine.folders;
    env->discovery = &machine.discovery;
    RemoteServer::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = 0;
    options.advertising = DnsSdPublisher::Mode::folderOnly;
    options.registryFolder = machine.dir.filePath(QStringLiteral("services"));
    auto server = std::make_unique<RemoteServer>(std::move(env), options);
    server->start();
    return server;
}

} // namespace kestrel::bench
