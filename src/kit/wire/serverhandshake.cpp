#include "kit/wire/serverhandshake.h"

#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/core/softassert.h"
#include "kit/net/wiretransport.h"
#include "kit/wire/constants.h"
#include "kit/wire/handshaketext.h"
#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"

#include <QTimer>

namespace kestrel::Wire {

ServerHandshake::ServerHandshake(WireTransport *transport, Trust trust, QObject *parent)
    : QObject(parent), m_transport(transport), m_trust(std::move(trust)), m_framer(maxPlainLine),
      m_serverNonce(Security::makeNonce())
{
}

ServerHandshake::~ServerHandshake()
{
    if (m_transport) {
        m_transport->onBytes = nullptr;
        m_transport->onClosed = nullptr;
    }
}

void ServerHandshake::start()
{
    if (!m_transport)
        return;
    QPointer<ServerHandshake> self(this);
    m_transport->onBytes = [self](const QByteArray &bytes) {
        if (self)
            self->receive(bytes);
    };
    m_transport->onClosed = [self](const std::optional<QString> &) {
        if (self)
            self->transportClosed();
    };
    m_transport->start();
    Event challenge(Wire::EventKind::challenge);
    challenge.text = m_serverNonce;
    sendPlain(challenge);
}

void ServerHandshake::receive(const QByteArray &bytes)
{
    // After a refusal nothing more is read: the link only waits for its close.
    if (m_state == State::failing || m_state == State::closed)
        return;
    QPointer<ServerHandshake> self(this);
    m_heardFrom = true;
    m_framer.append(bytes);
    while (self && m_state != State::closed && m_state != State::failing) {
        auto line = m_framer.nextLine();
        if (!line)
            break;
        handleLine(*line);
    }
    if (self && m_state != State::closed && m_framer.overflowed()) {
        qCWarning(lcServer, "dropping connection: a line longer than %lld bytes%s", qlonglong(m_framer.limit()),
                  m_channel ? "" : " before authentication");
        close();
    }
}

void ServerHandshake::handleLine(const QByteArray &line)
{
    if (m_channel)
        handleRequestLine(line);
    else
        authenticate(line);
}

void ServerHandshake::authenticate(const QByteArray &line)
{
    const auto auth = Auth::decode(line);
    if (!auth) {
        fail(HandshakeText::expectedAuthentication.toString());
        return;
    }
    const QList<TrustedKey> keys = m_trust.keys ? m_trust.keys() : QList<TrustedKey>();
    for (const TrustedKey &candidate : keys) {
        if (!Security::verifyAuthTag(auth->tag, candidate.key, m_serverNonce, auth->nonce, auth->name))
            continue;
        m_channel = SecureChannel::derive(candidate.key, m_serverNonce, auth->nonce);
        // verifyAuthTag accepts only 32-byte keys, and so does derive.
        if (!KESTREL_SOFT_ASSERT(m_channel)) {
            close();
            return;
        }
        m_peerCompresses = auth->compress.value_or(false);
        m_framer.setLimit(maxSealedLine);
        m_state = State::authenticated;
        qCInfo(lcServer, "authenticated '%s'%s", qUtf8Printable(logText(auth->name)), candidate.loopback ? " (loopback)" : "");
        Q_EMIT authenticated(*auth, candidate.loopback);
        return;
    }
    if (m_trust.hasPairedDevices && m_trust.hasPairedDevices()) {
        if (m_refusals)
            m_refusals->note(m_transport ? m_transport->peerAddress() : QString(), auth->name);
        fail(HandshakeText::notPairedWithThisMac.toString());
    } else {
        fail(HandshakeText::noPairedDevices.toString());
    }
}

void ServerHandshake::handleRequestLine(const QByteArray &line)
{
    std::optional<Request> request;
    if (const auto payload = m_channel->open(line)) {
        if (const auto json = Squeeze::decompress(*payload)) {
            if (auto decoded = Request::decode(*json))
                request = std::move(decoded).value();
        }
    }
    if (!request) {
        qCWarning(lcServer, "dropping connection: undecryptable or malformed frame");
        close();
        return;
    }
    Q_EMIT requestReceived(*request);
}

bool ServerHandshake::send(const Event &event)
{
    if (!m_channel || m_state == State::closed || !m_transport)
        return false;
    auto payload = event.encode();
    if (!payload)
        return false;
    const QByteArray bytes = m_peerCompresses ? Squeeze::compress(*payload) : *payload;
    const auto line = m_channel->seal(bytes);
    if (!line)
        return false;
    m_transport->send(*line);
    return true;
}

bool ServerHandshake::sendReady(std::optional<Capabilities> capabilities)
{
    Event ready(Wire::EventKind::ready);
    ready.compress = true;
    ready.capabilities = std::move(capabilities);
    return send(ready);
}

void ServerHandshake::fail(const QString &message)
{
    if (!KESTREL_SOFT_ASSERT(!m_channel) || m_state == State::closed)
        return;
    failThenDone([this](const Event &event) { sendPlain(event); }, message);
    m_state = State::failing;
    if (m_closeScheduled || !m_transport)
        return;
    m_closeScheduled = true;
    // Held by the transport, not by us: the close happens even when we are gone.
    QPointer<ServerHandshake> self(this);
    QPointer<WireTransport> transport = m_transport;
    QTimer::singleShot(m_closeDelay, m_transport, [self, transport] {
        if (self)
            self->close();
        else if (transport)
            transport->close();
    });
}

void ServerHandshake::close()
{
    if (m_state == State::closed)
        return;
    if (m_transport) {
        m_transport->onBytes = nullptr;
        m_transport->onClosed = nullptr;
        m_transport->close();
    }
    finish();
}

void ServerHandshake::transportClosed()
{
    finish();
}

void ServerHandshake::finish()
{
    if (m_state == State::closed)
        return;
    m_state = State::closed;
    Q_EMIT closed();
}

void ServerHandshake::sendPlain(const Event &event)
{
    if (!m_transport)
        return;
    if (const auto line = Event::plainLine(event))
        m_transport->send(*line);
}

} // namespace kestrel::Wire
