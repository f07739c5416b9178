#include "host/link/connection.h"

#include "host/link/connectedclients.h"
#include "host/link/linkdeadlines.h"
#include "host/link/peerkeys.h"
#include "host/link/readyprobe.h"
#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/pairing/localkey.h"
#include "kit/pairing/pairingstore.h"
#include "kit/wire/handshaketext.h"
#include "kit/wire/wiretransport.h"

#include <algorithm>

namespace kestrel {

namespace {

// The keys a client may prove itself with, in the order they are tried: this machine's
// own workspace first, then each paired device; a device whose key cannot be computed is
// left out so that it keeps no other device out. The workspace's key counts only from a
// loopback address: were it ever to leak, it would still not open the server to the network.
Wire::ServerHandshake::Trust trustOf(const std::shared_ptr<PeerKeys> &peers, WireTransport *transport)
{
    return Wire::ServerHandshake::Trust{
        [peers, fromThisMachine = transport && transport->peerIsLoopback()] {
            QList<Wire::TrustedKey> keys;
            if (fromThisMachine)
                keys.append({localKey(), true});
            keys.append(peers->keys());
            return keys;
        },
        [peers] { return peers->anyPaired(); },
    };
}

} // namespace

Connection::Connection(std::unique_ptr<WireTransport> transport, std::shared_ptr<const LinkContext> env,
                       QObject *parent)
    : QObject(parent), m_transport(std::move(transport)), m_env(std::move(env)),
      // A connection made without the server (tests) reads the store afresh.
      m_peerKeys(m_env->peerKeys ? m_env->peerKeys : std::make_shared<PeerKeys>(m_env->pairing)),
      m_handshake(m_transport.get(), trustOf(m_peerKeys, m_transport.get()))
{
    m_handshake.setCloseDelay(m_env->refusalClose);
    m_handshake.setTimers(m_env->timers);
    m_handshake.setRefusalLog(m_env->refusals);
    if (m_env->requestBudget)
        m_handshake.setBudget(m_env->requestBudget);
    connect(&m_handshake, &Wire::ServerHandshake::authenticated, this, &Connection::onAuthenticated);
    connect(&m_handshake, &Wire::ServerHandshake::requestReceived, this, &Connection::onRequest);
    connect(&m_handshake, &Wire::ServerHandshake::requestRefused, this, &Connection::onBadRequest);
    connect(&m_handshake, &Wire::ServerHandshake::closed, this, &Connection::onClosed);
    connect(&m_handshake, &Wire::ServerHandshake::lineBegun, this, &Connection::lineBegun);
    connect(&m_handshake, &Wire::ServerHandshake::refused, this, &Connection::refused);
}

Connection::~Connection()
{
    // Its requests stop sending before the device is counted gone.
    m_requests.reset();
    if (!m_clientToken.isNull() && m_env->clients)
        m_env->clients->disconnected(m_clientToken);
}

bool Connection::waitingForAuth() const
{
    return m_handshake.state() == Wire::ServerHandshake::State::awaitingAuthentication;
}

bool Connection::beforeAuth() const
{
    return !m_finished
           && (m_handshake.state() == Wire::ServerHandshake::State::awaitingAuthentication
               || m_handshake.state() == Wire::ServerHandshake::State::failing);
}

void Connection::start(LinkDeadlines *deadlines)
{
    if (deadlines) {
        m_handshake.setCloseScheduler(
            [deadlines = QPointer<LinkDeadlines>(deadlines), this](std::chrono::milliseconds delay, std::function<void()> fn) {
                if (deadlines)
                    deadlines->after(delay, this, std::move(fn));
            });
    }
    m_handshake.start();
    // "ready" needs OpenCode's health: it is asked for now, while the client answers the challenge.
    if (m_env->readyProbe && m_env->adapter) {
        if (auto adapter = m_env->adapter())
            m_env->readyProbe->warm(*adapter);
    }
}

bool Connection::closeIfWaiting(bool silentOnly)
{
    if (!waitingForAuth() || (silentOnly && m_handshake.heardFrom()))
        return false;
    if (const auto &refusals = m_handshake.refusalLog())
        refusals->note(silentOnly ? QStringLiteral("silent past its deadline")
                                  : QStringLiteral("not authenticated by its deadline"),
                       m_handshake.peerAddress());
    close();
    return true;
}

void Connection::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    ++m_idleGeneration;
    if (!busy && idle())
        Q_EMIT idleStarted();
}

void Connection::close() { m_handshake.close(); }

std::optional<std::chrono::microseconds> Connection::roundTrip() const
{
    return m_transport ? m_transport->roundTrip() : std::nullopt;
}

bool Connection::bytesArrived() const { return m_transport && m_transport->bytesArrived(); }

void Connection::cut() { m_handshake.abort(); }

void Connection::send(const Wire::Event &event)
{
    m_handshake.send(event);
    // "done" ends the link's one answer: nothing more comes on it.
    if (event.is(Wire::EventKind::done))
        setBusy(false);
}

void Connection::onAuthenticated(const Wire::Auth &auth, bool loopback)
{
    m_name = auth.name;
    m_loopback = loopback;
    // A revoked device loses what it has open at once, not only its next login: its watch,
    // the turn it follows and any answer on its way.
    if (!loopback)
        connect(m_peerKeys.get(), &PeerKeys::changed, this, &Connection::checkStillPaired);
    if (m_env->clients)
        m_clientToken = m_env->clients->connected(m_name, m_loopback);
    m_authenticated = true;
    m_transport->proven();
    ++m_idleGeneration;
    QPointer<Connection> self(this);
    Q_EMIT authenticated();
    if (!self || m_finished)
        return;
    Q_EMIT idleStarted();
    sendReady();
}

void Connection::checkStillPaired()
{
    if (m_handshake.state() != Wire::ServerHandshake::State::authenticated)
        return;
    const QList<Wire::TrustedKey> &keys = m_peerKeys->keys();
    if (std::any_of(keys.begin(), keys.end(),
                    [&](const Wire::TrustedKey &k) { return k.key == m_handshake.trustedKey(); }))
        return;
    qCInfo(lcServer, "closing the link of '%s': its device is no longer paired", qUtf8Printable(logText(m_name)));
    // Told why, under the channel so that no one else can say it, where nothing else waits to
    // go: the device then stops at once rather than retry a Mac it takes for unreachable. An
    // answer still on its way is dropped with the link instead, never let out after the revoke.
    if (m_readySent && m_handshake.unsent() == 0) {
        Wire::Event refusal = Wire::Event::failed(Wire::HandshakeText::notPairedWithThisMac.toString());
        refusal.refused = true;
        if (m_handshake.send(refusal) && m_handshake.send(Wire::Event::done())) {
            close();
            return;
        }
    }
    cut();
}

QCoro::Task<> Connection::sendReady()
{
    QPointer<Connection> self(this);
    std::optional<Capabilities> capabilities;
    auto adapter = m_env->adapter ? m_env->adapter() : std::nullopt;
    if (adapter && m_env->readyProbe) {
        // The environment keeps the probe alive while it runs, whatever happens to us.
        const auto env = m_env;
        auto probed = co_await env->readyProbe->capabilities(*adapter);
        if (!self)
            co_return;
        if (probed)
            capabilities = std::move(*probed);
    }
    m_readySent = m_handshake.sendReady(std::move(capabilities));
}

void Connection::onRequest(const Wire::Request &request)
{
    if (std::exchange(m_requestSeen, true)) {
        qCWarning(lcServer, "dropping connection: a second request on one link");
        close();
        return;
    }
    setBusy(true);
    m_requests->dispatch(request);
}

void Connection::onBadRequest(const QString &text)
{
    // It is the link's one request, answered as a refusal is.
    if (std::exchange(m_requestSeen, true)) {
        qCWarning(lcServer, "dropping connection: a second request on one link");
        close();
        return;
    }
    setBusy(true);
    Wire::failThenDone([this](const Wire::Event &event) { send(event); }, text);
}

void Connection::onClosed()
{
    if (std::exchange(m_finished, true))
        return;
    m_requests->linkClosed();
    if (!m_clientToken.isNull()) {
        const QUuid token = std::exchange(m_clientToken, QUuid());
        if (m_env->clients)
            m_env->clients->disconnected(token);
    }
    Q_EMIT finished();
    deleteLater();
}

} // namespace kestrel
