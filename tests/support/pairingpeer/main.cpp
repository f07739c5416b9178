// One Kestrel device for the pairing tests, as a process of its own with its own XDG home:
// the real settings, keychain, peer store, folder cloud and remote server.
//
//   pairing_peer pair CLOUD NAME    serves on a free port, pairs through the cloud folder and
//                                   takes commands on stdin: "approve", "connect PORT", "quit".
//                                   Prints "port N", "code NNNNNN", "paired ID", "authenticated"
//                                   or "refused", one a line.
//   pairing_peer stress CLOUD TAG N publishes N times as devices TAG-0 … TAG-(N-1), and N times
//                                   on the shared device record "stress" and field record
//                                   "stress-fields", then prints "done".

#include "host/link/remoteserver.h"
#include "host/server/serverenvironment.h"
#include "kit/core/keychain.h"
#include "kit/core/paths.h"
#include "kit/core/settings.h"
#include "kit/core/timers.h"
#include "kit/net/tcptransport.h"
#include "kit/pairing/clouddatabasefolder.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingcloud.h"
#include "kit/pairing/pairingsession.h"
#include "kit/pairing/pairingstore.h"
#include "kit/wire/clienthandshake.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTcpSocket>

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

// Authenticates to a paired device's server with the key this device derives for it.
void connectTo(quint16 port, PairingStore &store)
{
    const auto peers = store.peers();
    if (peers.isEmpty())
        return say(QStringLiteral("refused"));
    auto key = peers.first().channelKey(store.identity());
    if (!key)
        return say(QStringLiteral("refused"));
    auto socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, port);
    auto transport = new TCPTransport(socket);
    auto handshake =
        new Wire::ClientHandshake(transport, *key, QStringLiteral("peer"), [] {
                                        // Any request will do: the peer only proves the key.
                                        Wire::Request request;
                                        request.kind = QStringLiteral("capabilities");
                                        return request;
                                    }());
    QObject::connect(handshake, &Wire::ClientHandshake::outcomeReported, handshake,
                     [](Wire::ClientHandshake::Outcome outcome) {
                         say(outcome == Wire::ClientHandshake::Outcome::committed ? QStringLiteral("authenticated")
                                                                                  : QStringLiteral("refused"));
                     });
    handshake->start(std::chrono::seconds(10));
}

int pair(const QString &cloudFolder, const QString &name)
{
    Settings settings(paths::configDir() + QStringLiteral("/settings.ini"));
    FileKeychain keychain(paths::dataDir() + QStringLiteral("/keychain"));
    DeviceIdentity identity(keychain);
    PairingStore store(settings, identity);
    const QString id = DeviceID::current(settings);
    FolderCloudDatabase cloud(cloudFolder, {&settings, id});

    auto env = std::make_shared<ServerEnvironment>();
    env->adapter = [] { return std::optional<OpenCodeAdapter>(); };
    env->pairing = &store;
    RemoteServer::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = 0;
    options.advertising = DnsSdPublisher::Mode::folderOnly;
    options.registryFolder = paths::cacheDir() + QStringLiteral("/services");
    RemoteServer server(env, options);
    server.start();
    say(QStringLiteral("port ") + QString::number(server.serverPort()));

    PairingSession::Options sessionOptions;
    sessionOptions.deviceName = name;
    sessionOptions.pollInterval = std::chrono::milliseconds(100);
    PairingSession session(PairingCloud(cloud, id), store, Timers::system(), &Date::now, sessionOptions);
    QObject::connect(&session, &PairingSession::phaseChanged, &session, [&] {
        if (session.phaseKind() == PairingSession::PhaseKind::peerFound)
            say(QStringLiteral("code ") + session.code());
        else if (session.phaseKind() == PairingSession::PhaseKind::paired)
            say(QStringLiteral("paired ") + store.peers().value(0).id);
        else if (session.phaseKind() == PairingSession::PhaseKind::failed)
            say(QStringLiteral("failed ") + session.text());
    });
    QObject::connect(&server, &RemoteServer::peersChanged, &server, [] { say(QStringLiteral("peers changed")); });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            return QCoreApplication::quit();
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            if (line == u"approve")
                session.approve();
            else if (line.startsWith(u"connect "))
                connectTo(quint16(line.mid(8).toUInt()), store);
            else if (line == u"quit")
                QCoreApplication::quit();
        }
    });
    session.start();
    return QCoreApplication::exec();
}

QCoro::Task<> stress(FolderCloudDatabase &cloud, QString tag, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString device = tag + u'-' + QString::number(i);
        PeerRecord record;
        record.deviceName = device;
        record.role = DeviceRole::mac;
        record.pubKeyAgreement = QByteArray(32, 'a');
        record.pubKeySigning = QByteArray(32, 's');
        record.heartbeatAt = Date{double(i)};
        // Each process writes its own fields of the one shared record: its endpoints, or
        // its approval, so a lost merge shows as a missing or stale field.
        if (tag == u"A")
            record.endpoints = QStringList{device};
        else
            record.approvedAt = Date{double(i)};
        const auto fields = PeerRecord::Field::base | (tag == u"A" ? PeerRecord::Field::endpoints : PeerRecord::Field::approval);
        auto own = co_await PairingCloud(cloud, device).publish(record, fields, false);
        auto shared = co_await PairingCloud(cloud, QStringLiteral("stress")).publish(record, fields, false);
        auto field = co_await PairingCloud::saveMerged(cloud, QStringLiteral("stress-fields"),
                                                       [&](CloudRecord &stored, bool) {
                                                           stored.fields.insert(device, qint64(i));
                                                           return true;
                                                       });
        if (!own || !shared || !field) {
            say(QStringLiteral("failed ") + device);
            co_return;
        }
    }
    say(QStringLiteral("done"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == u"pair")
        return pair(args[2], args[3]);
    if (args.size() == 5 && args[1] == u"stress") {
        FolderCloudDatabase cloud(args[2]);
        QCoro::waitFor(stress(cloud, args[3], args[4].toInt()));
        return 0;
    }
    std::fputs("usage: pairing_peer pair CLOUD NAME | stress CLOUD TAG N\n", stderr);
    return 2;
}
