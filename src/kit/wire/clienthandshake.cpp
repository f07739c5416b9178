/*
 * Runs one attempt as a state machine over lines. Bytes from the transport go through the framer,
 * and the current stage picks the handler of each line: the challenge is answered, a sealed
 * "ready" releases the request, and what follows is opened and passed on as events. Results leave
 * through signals, whose slots may delete this object or abandon the attempt, so after emitting, a
 * method must learn that it is still alive before it touches a member.
 */
#include "kit/wire/clienthandshake.h"

#include "kit/core/log.h"
#include "kit/wire/constants.h"
#include "kit/wire/handshaketext.h"
#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"
#include "kit/wire/wiretransport.h"

namespace kestrel::Wire {

ClientHandshake::ClientHandshake(WireTransport *transport, QByteArray channelKey, QString name, Request request,
                                 Timers &timers, QObject *parent)
    : QObject(parent), m_transport(transport), m_channelKey(std::move(channelKey)), m_name(std::move(name)),
      m_request(std::move(request)), m_clientNonce(Security::makeNonce()), m_framer(maxPlainLine), m_timers(timers)
{
}

ClientHandshake::~ClientHandshake()
{
    // The transport belongs to the owner and may outlive this object or be gone already; the
    // QPointer is null in the second case.
    if (m_transport) {
        m_transport->onBytes = nullptr;
        m_transport->onClosed = nullptr;
    }
}

void ClientHandshake::start(std::chrono::milliseconds deadline)
{
    if (!m_transport) {
        report(Outcome::dead);
        return;
    }
    QPointer<ClientHandshake> self(this);
    m_transport->onBytes = [self](const QByteArray &bytes) {
        if (self)
            self->receive(bytes);
    };
    m_transport->onClosed = [self](const std::optional<QString> &reason) {
        if (self)
            self->transportClosed(reason);
    };
    // The timer is not cancelled: clearing this flag turns its later firing into a no-op.
    m_deadlineArmed = true;
    m_timers.after(deadline, this, [this] {
        if (m_deadlineArmed)
            report(Outcome::dead);
    });
    m_transport->start();
}

void ClientHandshake::abandon()
{
    stopDeadline();
    // Also ends a receive() loop further up the stack when a slot calls this, so the rest of the
    // chunk is not handled.
    m_stage = Stage::finished;
    closeTransport();
}

void ClientHandshake::receive(const QByteArray &bytes)
{
    QPointer<ClientHandshake> self(this);
    m_framer.append(bytes);
    // The stage is read afresh for every line: an earlier line of the chunk may change it.
    while (self && m_stage != Stage::finished) {
        auto line = m_framer.nextLine();
        if (!line)
            break;
        handleLine(*line);
    }
    // Checked only after the complete lines are drained, so those ahead of an overlong one still
    // count.
    if (self && m_stage != Stage::finished && m_framer.overflowed())
        onOverflow();
}

void ClientHandshake::handleLine(const QByteArray &line)
{
    switch (m_stage) {
    case Stage::awaitingChallenge: onChallenge(line); return;
    case Stage::awaitingReady: onReadyOrRefusal(line); return;
    case Stage::streaming: onStreamed(line); return;
    case Stage::finished: return;
    }
}

void ClientHandshake::onChallenge(const QByteArray &line)
{
    const auto challenge = Event::decode(line);
    if (!challenge || !challenge->is(Wire::EventKind::challenge) || !challenge->text) {
        failAttempt(HandshakeText::unexpectedAnswer);
        return;
    }
    const QString &serverNonce = *challenge->text;
    // The tag and the channel come from the same key and nonces; the tag also covers the name.
    const QString tag = Security::authTag(m_channelKey, serverNonce, m_clientNonce, m_name);
    m_channel = SecureChannel::derive(m_channelKey, serverNonce, m_clientNonce);
    const auto auth = Auth(m_name, m_clientNonce, tag, true).encode();
    // Only a key that is not 32 bytes, or a name that cannot be encoded, gets here: no
    // Mac can verify such an attempt.
    if (tag.isEmpty() || !m_channel || !auth) {
        failAttempt(HandshakeText::couldNotVerifyMac);
        return;
    }
    m_transport->send(*auth + '\n');
    // Raised before receive() takes its next line, since a sealed line may be far longer than the
    // plain limit allows.
    m_framer.setLimit(maxSealedLine);
    m_stage = Stage::awaitingReady;
}

void ClientHandshake::onReadyOrRefusal(const QByteArray &line)
{
    std::optional<Event> ready;
    // The sealed reading is tried first. A line that does not open, or opens to something other
    // than "ready", is then read as plain text below, where only "failed" is accepted.
    if (const auto opened = m_channel->open(line)) {
        if (auto event = Event::decode(*opened); event && event->is(Wire::EventKind::ready))
            ready = std::move(event).value();
    }
    if (ready) {
        // The request is made ready to go before anything is delivered, so an attempt that
        // cannot send it has delivered nothing and the owner may try another path.
        std::optional<QByteArray> sealed;
        if (const auto encoded = m_request.encode()) {
            // A "ready" that does not mention compression gets the request uncompressed.
            // Compression has to precede sealing, as sealed bytes no longer shrink.
            const bool compress = ready->compress.value_or(false);
            sealed = m_channel->seal(compress ? Squeeze::compress(*encoded) : *encoded);
        }
        if (!sealed) {
            m_stage = Stage::finished;
            stopDeadline();
            closeTransport();
            report(Outcome::dead);
            return;
        }
        m_stage = Stage::streaming;
        if (!deliver(*ready))
            return;
        // The slot that received "ready" may have abandoned the attempt or destroyed the
        // transport; the request must not go out then.
        if (m_stage != Stage::streaming || !m_transport)
            return;
        m_transport->send(*sealed);
        stopDeadline();
        report(Outcome::committed);
        return;
    }
    if (const auto plain = Event::decode(line); plain && plain->is(Wire::EventKind::failed)) {
        // Stored before the report, so that a slot handling the outcome can already read
        // refusal().
        m_refusal = *plain;
        m_stage = Stage::finished;
        stopDeadline();
        closeTransport();
        report(Outcome::refused);
        return;
    }
    failAttempt(HandshakeText::couldNotVerifyMac);
}

void ClientHandshake::onStreamed(const QByteArray &line)
{
    std::optional<Event> event;
    if (const auto payload = m_channel->open(line)) {
        if (const auto json = Squeeze::decompress(*payload)) {
            if (auto decoded = Event::decode(*json))
                event = std::move(decoded).value();
        }
    }
    if (!event) {
        interrupt(HandshakeText::interrupted.toString());
        return;
    }
    const bool done = event->is(Wire::EventKind::done);
    // Set before delivery, so that lines after "done" are ignored even if the slot brings in more
    // bytes.
    if (done)
        m_stage = Stage::finished;
    if (!deliver(*event) || !done)
        return;
    endAndClose();
}

void ClientHandshake::onOverflow()
{
    qCWarning(lcPairing, "the Mac sent a line longer than %lld bytes", qlonglong(m_framer.limit()));
    switch (m_stage) {
    case Stage::awaitingChallenge: failAttempt(HandshakeText::unexpectedAnswer); return;
    case Stage::awaitingReady: failAttempt(HandshakeText::couldNotVerifyMac); return;
    case Stage::streaming: interrupt(HandshakeText::interrupted.toString()); return;
    case Stage::finished: return;
    }
}

void ClientHandshake::transportClosed(const std::optional<QString> &reason)
{
    // When the stage is finished an outcome normally stands already, and report() drops this one;
    // before streaming, it is what tells the owner that the attempt died.
    if (m_stage != Stage::streaming) {
        report(Outcome::dead);
        return;
    }
    interrupt(reason);
}

bool ClientHandshake::report(Outcome outcome)
{
    if (m_outcome)
        return true;
    // Recorded before the signal, so a slot that causes another report finds the outcome taken.
    m_outcome = outcome;
    stopDeadline();
    QPointer<ClientHandshake> self(this);
    Q_EMIT outcomeReported(outcome);
    return bool(self);
}

bool ClientHandshake::deliver(const Event &event)
{
    QPointer<ClientHandshake> self(this);
    Q_EMIT eventReceived(event);
    return bool(self);
}

void ClientHandshake::failAttempt(QStringView message)
{
    m_stage = Stage::finished;
    // Committed goes first, telling the owner to try no other path before the events arrive. With
    // a wrong key, for example, the reader sees "failed", "done" and then ended(). The chain stops
    // at the first slot that deletes this object.
    if (!report(Outcome::committed) || !deliver(Event::localFailure(message.toString())) || !deliver(Event::done()))
        return;
    endAndClose();
}

void ClientHandshake::interrupt(const std::optional<QString> &text)
{
    m_stage = Stage::finished;
    Event interrupted(Wire::EventKind::interrupted);
    interrupted.text = text;
    if (!deliver(interrupted))
        return;
    endAndClose();
}

void ClientHandshake::endAndClose()
{
    QPointer<ClientHandshake> self(this);
    Q_EMIT ended();
    // The slot for ended() may delete this object; the destructor then detaches the handlers, and
    // closing is left to the transport's owner.
    if (self)
        closeTransport();
}

void ClientHandshake::closeTransport()
{
    if (!m_transport)
        return;
    // Detached before closing, so that our own close() does not come back as transportClosed().
    m_transport->onBytes = nullptr;
    m_transport->onClosed = nullptr;
    m_transport->close();
}

} // namespace kestrel::Wire
