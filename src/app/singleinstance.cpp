#include "app/singleinstance.h"

#include "kit/core/log.h"
#include "kit/core/paths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

namespace kestrel {

namespace {

constexpr int connectWait = 1000; // ms: a running instance answers on its own event loop
const QByteArray showLine = QByteArrayLiteral("show\n");
// The answer of a running instance without a window, followed by its process id.
const QByteArray headlessAnswer = QByteArrayLiteral("headless ");

} // namespace

SingleInstance::SingleInstance(QString name, QObject *parent) : QObject(parent), m_name(std::move(name)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultName()
{
    const QByteArray folder = paths::dataDir().toUtf8();
    return QStringLiteral("kestrel-") +
           QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16));
}

SingleInstance::Outcome SingleInstance::claim(Role role)
{
    m_role = role;
    QLocalSocket probe;
    probe.connectToServer(m_name);
    if (probe.waitForConnected(connectWait)) {
        Outcome outcome = Outcome::handedOver;
        if (role == Role::desktop) {
            probe.write(showLine);
            probe.waitForBytesWritten(connectWait);
            // A desktop answers by showing its window; only a headless one says anything.
            while (!probe.canReadLine() && probe.bytesAvailable() < 64 && probe.waitForReadyRead(connectWait)) {
            }
            const QByteArray answer = probe.canReadLine() ? probe.readLine().trimmed() : QByteArray();
            if (answer.startsWith(headlessAnswer)) {
                outcome = Outcome::headlessRunning;
                m_runningPid = answer.mid(headlessAnswer.size()).toLongLong();
            }
        }
        probe.disconnectFromServer();
        return outcome;
    }
    // Nobody answers: a socket file left by a crash is stale and goes.
    QLocalServer::removeServer(m_name);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        qCWarning(lcCore, "cannot listen for later launches: %s", qUtf8Printable(m_server->errorString()));
        return Outcome::unreachable;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return Outcome::first;
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // One short line; anything longer is not ours.
            if (socket->bytesAvailable() > 64) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            if (socket->readLine() != showLine) {
                socket->disconnectFromServer();
                return;
            }
            if (m_role == Role::headless)
                socket->write(headlessAnswer + QByteArray::number(QCoreApplication::applicationPid()) + '\n');
            else
                Q_EMIT showRequested();
            socket->disconnectFromServer();
        });
    }
}

} // namespace kestrel
