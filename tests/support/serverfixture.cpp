/*
 * Runs a RemoteServer over a fake OpenCode and drives it with test clients. The constructor puts
 * the addresses of the fixture's members into the shared environment, startServer gives that
 * environment to a new server, and connect, run and ask open clients whose events the answer
 * helpers read back. A client needs startServer first, because port() asks the server. Shutdown
 * takes the clients, then the server, then OpenCode's streams, turning the event loop so that
 * cancelled work ends while the members still exist.
 */
#include "support/serverfixture.h"

#include "kit/pairing/localkey.h"

#include <QDir>

namespace kestrel::test {

ServerFixture::ServerFixture()
{
    QDir().mkpath(home);
    // This lambda and the failure one below read opencodeRuns when called, so a test can change it
    // while the server runs.
    env->adapter = [this]() -> std::optional<OpenCodeAdapter> {
        if (!opencodeRuns)
            return std::nullopt;
        return OpenCodeAdapter(opencode.port());
    };
    env->opencodeFailure = [this] { return opencodeRuns ? std::nullopt : opencodeFailure; };
    env->pairing = &pairing;
    env->clients = &clients;
    env->folders = &folders;
    env->discovery = &discovery;
    env->knownProjects = knownProjects;
    env->modelSources = &modelSources;
    env->mcp = &mcp;
    env->refusalClose = std::chrono::milliseconds(20);
    serverOptions.address = QHostAddress::LocalHost;
    serverOptions.port = 0;
    serverOptions.advertising = DnsSdPublisher::Mode::folderOnly;
    serverOptions.registryFolder = dir.filePath(QStringLiteral("services"));
}

// Usually a second call after TearDown: the client list is then empty and resetting a null server
// does nothing.
ServerFixture::~ServerFixture() { stopServer(); }

void ServerFixture::TearDown()
{
    stopServer();
    // Turns still following OpenCode's events lose them and end, on the clocks and registries
    // of the fixture, which are still here.
    opencode.closeStreams();
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Deferred deletions are sent explicitly because processEvents does not deliver them when no event
// loop is running.
void ServerFixture::stopServer()
{
    m_clients.clear();
    server.reset();
    // Connections delete themselves from the event loop, and the watches they cancelled wake
    // from it, to end while what they use is still here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ServerFixture::startServer()
{
    server = std::make_unique<RemoteServer>(env, serverOptions);
    server->start();
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure.
    ASSERT_TRUE(server->listening());
}

QByteArray ServerFixture::pairPhone(const QString &name)
{
    // Every name gets the same key, since there is one phone identity. The name "Tablet" is stored
    // with the id "PHONE-Tablet".
    const QByteArray phonePublic = phone.agreementKey().value().publicKey();
    pairing.add(PairedPeer{QStringLiteral("PHONE-") + name, name, DeviceRole::phone, phonePublic, Date::now(), false});
    return phone.channelKey(mac.agreementKey().value().publicKey()).value();
}

void ServerFixture::pairStranger(const QString &id, QByteArray publicKey)
{
    pairing.add(PairedPeer{id, id, DeviceRole::mac, std::move(publicKey), Date::now(), false});
}

WireTestClient *ServerFixture::connect(const QByteArray &key, const QString &name,
                                       std::optional<Wire::Request> request,
                                       const std::function<void(WireTestClient &)> &configure)
{
    // The vector holds pointers, so the returned client stays at its address as more are added,
    // until stopServer clears them.
    m_clients.push_back(std::make_unique<WireTestClient>(port(), key, name));
    WireTestClient *client = m_clients.back().get();
    client->request = std::move(request);
    // Runs before start, so the client's options are set before the challenge can arrive.
    if (configure)
        configure(*client);
    client->start();
    return client;
}

WireTestClient *ServerFixture::run(const QByteArray &key, const QString &name, std::optional<Wire::Request> request,
                                   const std::function<void(WireTestClient &)> &configure)
{
    WireTestClient *client = connect(key, name, std::move(request), configure);
    // EXPECT records a timeout as a failure but still returns the client for inspection.
    EXPECT_TRUE(client->waitFinished());
    return client;
}

void ServerFixture::hold(const QString &folder)
{
    QDir().mkpath(folder);
    ASSERT_TRUE(folders.add(folder)) << folder.toStdString();
}

WireTestClient *ServerFixture::ask(const Wire::Request &request)
{
    return run(localKey(), QStringLiteral("Workspace"), request);
}

QList<Wire::Event> ServerFixture::answer(const WireTestClient &client)
{
    QList<Wire::Event> out = client.events();
    // Only a leading "ready" is dropped: ready, file, done gives file, done, while a list that
    // starts otherwise is returned whole.
    if (!out.isEmpty() && out.first().is(Wire::EventKind::ready))
        out.removeFirst();
    return out;
}

QStringList ServerFixture::answerKinds(const WireTestClient &client)
{
    QStringList out;
    for (const Wire::Event &event : answer(client))
        out.append(event.kind);
    return out;
}

Wire::Request request(const char *kind)
{
    // Any text, so that tests can send kinds this build does not know.
    Wire::Request out;
    out.kind = QString::fromUtf8(kind);
    return out;
}

QStringList list(const char *csv) { return QString::fromUtf8(csv).split(u',', Qt::SkipEmptyParts); }

} // namespace kestrel::test
