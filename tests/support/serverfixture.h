#pragma once

#include "host/files/knownprojects.h"
#include "host/files/projectfolders.h"
#include "host/files/repodiscovery.h"
#include "host/link/connectedclients.h"
#include "host/link/remoteserver.h"
#include "host/mcp/mcpregistry.h"
#include "host/models/modelsourcestore.h"
#include "host/server/serverenvironment.h"
#include "kit/core/keychain.h"
#include "kit/core/settings.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"
#include "support/fakeopencodeserver.h"
#include "support/wiretestclient.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kestrel::test {

// A server on 127.0.0.1 (a free port) over a fake OpenCode, with this machine's identity
// and a phone's made here, each in a keychain of its own.
class ServerFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString home = dir.filePath(QStringLiteral("home"));
    Settings settings{dir.filePath(QStringLiteral("settings.ini"))};
    MemoryKeychain macKeychain;
    MemoryKeychain phoneKeychain;
    DeviceIdentity mac{macKeychain};
    DeviceIdentity phone{phoneKeychain};
    PairingStore pairing{settings, mac};
    ConnectedClients clients;
    ProjectFolders folders{settings, home};
    RepoDiscovery discovery{home};
    std::shared_ptr<KnownProjects> knownProjects =
        std::make_shared<KnownProjects>(dir.filePath(QStringLiteral("opencode-projects.json")));
    ModelSourceStore modelSources;
    McpRegistry mcp{dir.filePath(QStringLiteral("opencode.json")), settings, macKeychain, modelSources};
    FakeOpenCodeServer opencode;
    bool opencodeRuns = true;
    // The supervisor's text while OpenCode cannot run; absent while it starts.
    std::optional<QString> opencodeFailure;
    std::shared_ptr<ServerEnvironment> env = std::make_shared<ServerEnvironment>();
    RemoteServer::Options serverOptions;
    std::unique_ptr<RemoteServer> server;

    ServerFixture();
    ~ServerFixture() override;

    // Builds and starts the server; tests change `env` first when they need to.
    void startServer();
    // Closes the clients and the server, and lets what they cancelled end. TearDown does it,
    // before a derived fixture's members that the server's environment points at go.
    void stopServer();
    void TearDown() override;
    quint16 port() const { return server->serverPort(); }

    // Adds the folder to this Mac's projects, where `project.add` keeps them, as a client holds
    // a folder before naming it: a request naming a folder in none of them is refused.
    void hold(const QString &folder);

    // Stores the phone as a paired peer of this machine; returns the key the phone holds.
    QByteArray pairPhone(const QString &name = QStringLiteral("Phone"));
    // A peer made up on the spot (stored, but nobody holds its key).
    void pairStranger(const QString &id, QByteArray publicKey);

    // A client with the key, started; the fixture owns it.
    WireTestClient *connect(const QByteArray &key, const QString &name, std::optional<Wire::Request> request,
                            const std::function<void(WireTestClient &)> &configure = {});
    // The same, run to its end.
    WireTestClient *run(const QByteArray &key, const QString &name, std::optional<Wire::Request> request,
                        const std::function<void(WireTestClient &)> &configure = {});
    // One request over the loopback key, run to its end.
    WireTestClient *ask(const Wire::Request &request);

    // The sealed events after "ready", as their kinds.
    static QStringList answerKinds(const WireTestClient &client);
    static QList<Wire::Event> answer(const WireTestClient &client);

private:
    std::vector<std::unique_ptr<WireTestClient>> m_clients;
};

Wire::Request request(const char *kind);
// "a,b" as a list; "" is none.
QStringList list(const char *csv);

} // namespace kestrel::test
