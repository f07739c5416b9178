// One Kestrel side of the hole-punching tests, as a process of its own with its own XDG home,
// meant to run inside a network namespace: the real stores, cloud folder, punch listener,
// punch client, remote server and companion link.
//
//   punch_peer identity             makes this device's keys; prints "device ID KEY" (KEY in base64)
//   punch_peer pair ID NAME ROLE KEY stores a paired peer (ROLE "mac" or "phone"); prints "paired"
//   punch_peer serve PROJECT        the Mac: serves over a fake OpenCode that knows no projects,
//                                   with PROJECT among the project folders; prints "listening N"
//                                   once the punch listener is bound to port N; runs until stdin
//                                   closes
//   punch_peer dial PROJECT FILE    the device: asks the first paired Mac for `projects`, then for
//                                   FILE of PROJECT, each over a link that discovery cannot carry;
//                                   prints "projects ROOT,ROOT…" and "file SIZE SHA256", or
//                                   "failed TEXT"; exits 0 when both answered

#include "host/files/projectfolders.h"
#include "host/files/repodiscovery.h"
#include "host/link/connectedclients.h"
#include "host/link/remoteserver.h"
#include "host/server/serverenvironment.h"
#include "kit/core/paths.h"
#include "kit/core/settings.h"
#include "kit/link/companionlink.h"
#include "kit/link/linkenvironment.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchclient.h"
#include "kit/punch/punchlistener.h"
#include "support/fakeopencodeserver.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QSocketNotifier>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace kestrel;

namespace {

void say(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

int identity()
{
    const auto key = DeviceIdentity::shared().agreementKey();
    if (!key)
        return say(QStringLiteral("failed no agreement key")), 1;
    say(QStringLiteral("device %1 %2").arg(DeviceID::current(), QString::fromLatin1(key->publicKey().toBase64())));
    return 0;
}

int pair(const QStringList &args)
{
    const DeviceRole role = args[2] == u"mac" ? DeviceRole::mac : DeviceRole::phone;
    PairingStore::shared().add(
        PairedPeer{args[0], args[1], role, QByteArray::fromBase64(args[3].toLatin1()), Date::now(), false});
    say(QStringLiteral("paired"));
    return 0;
}

int serve(const QString &project)
{
    test::FakeOpenCodeServer opencode;
    opencode.setFallback([](const test::FakeRequest &) { return test::FakeReply::json(QJsonArray{}); });
    const QString home = paths::dataDir() + QStringLiteral("/home");
    QDir().mkpath(home);
    if (auto added = ProjectFolders::shared().add(project); !added)
        return say(QStringLiteral("failed ") + added.error().message()), 1;
    ConnectedClients clients;
    RepoDiscovery discovery(home);

    auto env = std::make_shared<ServerEnvironment>();
    env->adapter = [port = opencode.port()] { return std::optional<OpenCodeAdapter>(OpenCodeAdapter(port)); };
    env->pairing = &PairingStore::shared();
    env->clients = &clients;
    env->folders = &ProjectFolders::shared();
    env->discovery = &discovery;
    env->home = home;
    PunchListener listener(PunchEnvironment::standard());
    env->punch = &listener;
    RemoteServer::Options options;
    options.advertising = DnsSdPublisher::Mode::folderOnly;
    options.registryFolder = paths::cacheDir() + QStringLiteral("/services");
    RemoteServer server(env, options);
    server.start();

    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, &ready, [&] {
        if (!listener.running())
            return;
        ready.stop();
        say(QStringLiteral("listening ") + QString::number(listener.localPort()));
    });
    ready.start(50);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

// Every event of one request over a new link, up to its end.
QCoro::Task<QList<Wire::Event>> ask(LinkFactory &links, const PairedPeer &mac, Wire::Request request)
{
    const auto link = links.make(LinkTarget::peer(mac));
    const auto stream = link->stream(request);
    QList<Wire::Event> events;
    while (auto event = co_await stream->next())
        events.append(*event);
    co_return events;
}

// The first failure's text, if any.
std::optional<QString> failure(const QList<Wire::Event> &events)
{
    for (const Wire::Event &event : events) {
        if (event.is(Wire::EventKind::failed))
            return event.text.value_or(QString());
    }
    return std::nullopt;
}

QCoro::Task<int> dial(QString project, QString file)
{
    const auto peers = PairingStore::shared().peers();
    if (peers.isEmpty()) {
        say(QStringLiteral("failed no paired Mac"));
        co_return 1;
    }
    auto env = std::make_shared<LinkEnvironment>(&PairingStore::shared());
    env->serverPort = [] { return quint16(0); };
    env->makeBrowser = [folder = QString(paths::cacheDir() + QStringLiteral("/no-services"))] {
        return std::make_unique<DnsSdBrowser>(DnsSdBrowser::Mode::folderOnly, folder);
    };
    env->punched = std::make_shared<PunchClients>(PunchEnvironment::standard());
    env->deviceName = QStringLiteral("Phone");
    CompanionLinkFactory links(env);

    const auto listed = co_await ask(links, peers.first(), Wire::Request(Wire::RequestKind::projects));
    if (auto failed = failure(listed)) {
        say(QStringLiteral("failed ") + *failed);
        co_return 1;
    }
    QStringList roots;
    for (const Wire::Event &event : listed) {
        for (const Project &known : event.projects.value_or(QList<Project>{}))
            roots.append(known.worktree);
    }
    say(QStringLiteral("projects ") + roots.join(u','));

    Wire::Request read(Wire::RequestKind::file);
    read.project = project;
    read.path = file;
    const auto answered = co_await ask(links, peers.first(), read);
    if (auto failed = failure(answered)) {
        say(QStringLiteral("failed ") + *failed);
        co_return 1;
    }
    for (const Wire::Event &event : answered) {
        if (!event.file || !event.file->data)
            continue;
        const QByteArray &data = *event.file->data;
        say(QStringLiteral("file %1 %2").arg(data.size()).arg(
            QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex())));
        co_return 0;
    }
    say(QStringLiteral("failed no file data"));
    co_return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == u"identity")
        return identity();
    if (mode == u"pair" && args.size() == 5)
        return pair(args.mid(1));
    if (mode == u"serve" && args.size() == 2)
        return serve(args[1]);
    if (mode == u"dial" && args.size() == 3) {
        int status = 1;
        QTimer::singleShot(0, &app, [&] {
            [](QString project, QString file, int &out) -> QCoro::Task<> {
                out = co_await dial(std::move(project), std::move(file));
                QCoreApplication::quit();
            }(args[1], args[2], status);
        });
        app.exec();
        return status;
    }
    std::fputs("usage: punch_peer identity | pair ID NAME ROLE KEY | serve PROJECT | dial PROJECT FILE\n", stderr);
    return 2;
}
