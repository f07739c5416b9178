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
const QByteArray whoLine = QByteArrayLiteral("who\n");
// What a running instance is, followed by its process id: its answer to either line.
const QByteArray headlessAnswer = QByteArrayLiteral("headless ");
const QByteArray desktopAnswer = QByteArrayLiteral("desktop ");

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
        probe.write(role == Role::desktop ? showLine : whoLine);
        probe.waitForBytesWritten(connectWait);
        // A desktop answers "show" by showing its window, a headless one by saying it has none.
        while (!probe.canReadLine() && probe.bytesAvailable() < 64 && probe.waitForReadyRead(connectWait)) {
        }
        const QByteArray answer = probe.canReadLine() ? probe.readLine().trimmed() : QByteArray();
        if (answer.startsWith(headlessAnswer)) {
            outcome = Outcome::headlessRunning;
            m_runningPid = answer.mid(headlessAnswer.size()).toLongLong();
        } else if (answer.startsWith(desktopAnswer) && role == Role::headless) {
            outcome = Outcome::desktopRunning;
            m_runningPid = answer.mid(desktopAnswer.size()).toLongLong();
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
            const QByteArray line = socket->readLine();
            if (line != showLine && line != whoLine) {
                socket->disconnectFromServer();
                return;
            }
            const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
            // Every answer says what runs: the later launch need not wait out a silence.
            socket->write((m_role == Role::headless ? headlessAnswer : desktopAnswer) + pid);
            if (m_role == Role::desktop && line == showLine)
                Q_EMIT showRequested();
            socket->disconnectFromServer();
        });
    }
}

} // namespace kestrel
