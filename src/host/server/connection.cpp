/*
 * Drives one client link from its challenge to its close, with m_state deciding what is still
 * accepted. Incoming bytes are framed into lines; the first must prove a known key against the
 * challenge's nonce, which yields the channel that opens later lines and seals events. One request
 * is then dispatched. A failed proof is answered in plain text and the link closes after a short
 * delay. Both close and the transport's own end lead to closed, which acts once and schedules the
 * object's deletion.
 */
#include "host/server/connection.h"

#include "host/server/connectedclients.h"
#include "host/server/readyprobe.h"
#include "kit/core/log.h"
#include "kit/net/wiretransport.h"
#include "kit/pairing/localkey.h"
#include "kit/pairing/pairingstore.h"
#include "kit/wire/constants.h"
#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"

namespace kestrel {

namespace {

// Names come from the peer: keep log lines single and short.
QString loggable(const QString &name)
{
    QString out;
    for (const QChar c : name.left(64))
        out.append(c.isPrint() ? c : QChar(u'?'));
    return out;
}

} // namespace

Connection::Connection(std::unique_ptr<WireTransport> transport, std::shared_ptr<const ServerEnvironment> env,
                       QObject *parent)
    : QObject(parent), m_transport(std::move(transport)), m_env(std::move(env)), m_framer(Wire::maxPlainLine),
      m_serverNonce(Wire::Security::makeNonce())
{
    m_authDeadline.setSingleShot(true);
    connect(&m_authDeadline, &QTimer::timeout, this, [this] {
        if (waitingForAuth()) {
            qCDebug(lcServer, "closing a link that did not authenticate in time");
            close();
        }
    });
}

Connection::~Connection()
{
    if (m_transport) {
        // The transport is destroyed after this body, and must not call back into a half-destroyed
        // connection.
        m_transport->onBytes = nullptr;
        m_transport->onClosed = nullptr;
    }
    // Still set only if closed has not run, so the client is signed off once either way.
    if (!m_clientToken.isNull() && m_env->clients)
        m_env->clients->disconnected(m_clientToken);
}

void Connection::start()
{
    if (m_state != State::created)
        return;
    m_state = State::awaitingAuth;
    m_startedAt = std::chrono::steady_clock::now();
    QPointer<Connection> self(this);
    // Both callbacks are in place before the transport starts, so no early bytes or close are
    // lost.
    m_transport->onBytes = [self](const QByteArray &bytes) {
        if (self)
            self->receive(bytes);
    };
    m_transport->onClosed = [self](const std::optional<QString> &) {
        if (self)
            self->closed();
    };
    m_authDeadline.start(m_env->authDeadline);
    m_transport->start();
    Wire::Event challenge(QStringLiteral("challenge"));
    challenge.text = m_serverNonce;
    sendPlain(challenge);
}

void Connection::close()
{
    if (m_state == State::closed)
        return;
    // If the transport reports the close during this call, closed runs from there and the call
    // below finds nothing left to do.
    m_transport->close();
    // The transport may report its own close late or not at all.
    closed();
}

void Connection::receive(const QByteArray &bytes)
{
    // Bytes that arrive after a refusal are dropped here, while the link waits to close.
    if (m_state != State::awaitingAuth && m_state != State::authenticated)
        return;
    m_framer.append(bytes);
    // The limit changes once the channel exists, so lines are taken one at a time.
    while (m_state == State::awaitingAuth || m_state == State::authenticated) {
        auto line = m_framer.nextLine();
        if (!line)
            break;
        // This may refuse or close the link, which is why the loop tests the state again before
        // taking another line.
        handleLine(*line);
    }
    if (m_framer.overflowed() && m_state != State::closed) {
        qCWarning(lcServer, "dropping connection: line too long");
        close();
    }
}

void Connection::handleLine(const QByteArray &line)
{
    if (m_state == State::awaitingAuth) {
        authenticate(line);
        return;
    }
    if (m_requestSeen) {
        // One request per link, so a recorded sealed line cannot be played into it again.
        qCWarning(lcServer, "dropping connection: a second request on one link");
        close();
        return;
    }
    auto opened = m_channel->open(line);
    auto payload = opened ? Wire::Squeeze::decompress(*opened) : std::nullopt;
    // A failure to open, decompress or decode ends up as the same empty request, so the one test
    // below covers all three.
    auto request = payload ? Wire::Request::decode(*payload) : Result<Wire::Request>(makeError({}));
    if (!request) {
        qCCritical(lcServer, "dropping connection: undecryptable or malformed frame");
        close();
        return;
    }
    m_requestSeen = true;
    dispatch(*request);
}

void Connection::authenticate(const QByteArray &line)
{
    const auto auth = Wire::Auth::decode(line);
    if (!auth) {
        refuse(QStringLiteral("Expected authentication."));
        return;
    }
    struct Candidate {
        QByteArray key;
        bool loopback;
    };
    // The key that verifies the tag decides who is calling: the local key, tried first, marks the
    // link as loopback, a peer's key does not. Without a pairing store only the local key can
    // match.
    QList<Candidate> candidates{{localKey(), true}};
    QList<PairedPeer> peers;
    if (m_env->pairing) {
        peers = m_env->pairing->peers();
        for (const PairedPeer &peer : std::as_const(peers)) {
            // A peer whose key cannot be computed must not keep the others out.
            if (auto key = peer.channelKey(m_env->pairing->identity()))
                candidates.append({*key, false});
        }
    }
    for (const Candidate &candidate : std::as_const(candidates)) {
        if (!Wire::Security::verifyAuthTag(auth->tag, candidate.key, m_serverNonce, auth->nonce, auth->name))
            continue;
        m_channel = Wire::SecureChannel::derive(candidate.key, m_serverNonce, auth->nonce);
        if (!m_channel)
            break;
        m_state = State::authenticated;
        m_authDeadline.stop();
        m_framer.setLimit(Wire::maxSealedLine);
        // A client that doesn't mention compression gets its events uncompressed.
        m_peerCompresses = auth->compress.value_or(false);
        m_name = auth->name;
        m_loopback = candidate.loopback;
        if (m_env->clients)
            m_clientToken = m_env->clients->connected(m_name, m_loopback);
        qCInfo(lcServer, "authenticated '%s'%s", qUtf8Printable(loggable(m_name)),
               m_loopback ? " (loopback)" : "");
        // The state and channel are already set, so a slot on this signal can send at once.
        Q_EMIT authenticated();
        sendReady();
        return;
    }
    // Asks the peers, not the candidates, which hold the local key in any case. A single paired
    // device whose key can't be computed still counts as a pairing here.
    if (!peers.isEmpty()) {
        qCCritical(lcServer, "auth failed for '%s'", qUtf8Printable(loggable(auth->name)));
        refuse(QStringLiteral("This device isn't paired with this Mac."));
    } else {
        refuse(QStringLiteral("This Mac isn't paired with a device yet. Open Devices in the Mac menu bar app to pair."));
    }
}

void Connection::refuse(const QString &message)
{
    m_state = State::refused;
    m_authDeadline.stop();
    Wire::Event failed(QStringLiteral("failed"));
    failed.text = message;
    sendPlain(failed);
    // The timer below is tied to this object, so it lapses if the connection is deleted first.
    sendPlain(Wire::Event(QStringLiteral("done")));
    // The refusal goes out before the link ends; nothing more is read meanwhile.
    QTimer::singleShot(m_env->refusalClose, this, &Connection::close);
}

void Connection::sendPlain(const Wire::Event &event)
{
    if (auto line = Wire::Event::plainLine(event))
        m_transport->send(*line);
}

QCoro::Task<> Connection::sendReady()
{
    QPointer<Connection> self(this);
    Wire::Event ready(QStringLiteral("ready"));
    ready.compress = true;
    auto adapter = m_env->adapter ? m_env->adapter() : std::nullopt;
    if (adapter && m_env->readyProbe) {
        // The environment keeps the probe alive while it runs, whatever happens to us.
        const auto env = m_env;
        // The link keeps reading during this wait, so its request may be dispatched before "ready"
        // goes out.
        ready.capabilities = co_await env->readyProbe->capabilities(*adapter);
        // The connection may have been deleted meanwhile, so no member may be touched before this
        // test. If it is closed but not yet deleted, send drops the event.
        if (!self)
            co_return;
    }
    // Reached without an adapter or probe too; "ready" then goes out with no capabilities filled
    // in.
    send(ready);
}

void Connection::send(const Wire::Event &event)
{
    if (!m_channel || m_state == State::closed)
        return;
    auto payload = event.encode();
    if (!payload)
        return;
    // Compression has to come before sealing, since encrypted bytes hardly shrink.
    if (auto line = m_channel->seal(m_peerCompresses ? Wire::Squeeze::compress(*payload) : *payload))
        m_transport->send(*line);
}

void Connection::closed()
{
    if (m_state == State::closed)
        return;
    // Set before anything else, so a call that comes back in from the steps below returns at once.
    m_state = State::closed;
    m_authDeadline.stop();
    if (!m_clientToken.isNull()) {
        // Emptying the member keeps the destructor from reporting the same client again.
        const QUuid token = std::exchange(m_clientToken, QUuid());
        if (m_env->clients)
            m_env->clients->disconnected(token);
    }
    Q_EMIT finished();
    // Deletion waits for the event loop, because this can run inside receive's loop or a transport
    // callback, and both still use the object on return.
    deleteLater();
}

} // namespace kestrel
