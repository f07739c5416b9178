#include "kit/wire/serverhandshake.h"

#include "kit/core/background.h"
#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/core/softassert.h"
#include "kit/core/timers.h"
#include "kit/wire/constants.h"
#include "kit/wire/handshaketext.h"
#include "kit/wire/largeline.h"
#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"
#include "kit/wire/wiretransport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace kestrel::Wire {

namespace {

// After a line or request this large the link's buffers are let go of.
constexpr qint64 largeLine = qint64(1024) * 1024;

// Unmapping a line of tens of MiB, or trimming the heaps, takes the thread that does it
// milliseconds (up to a hundred, seen with four such answers under way): every other link would
// wait for the main thread meanwhile. Both happen on the background pool; one trim at a time
// is asked for, as one trim gives back whatever was freed before it.
std::atomic<bool> s_trimAsked{false};

void returnFreedMemorySoon()
{
    if (s_trimAsked.exchange(true))
        return;
    backgroundPool().start([] {
        s_trimAsked = false;
        returnFreedMemory();
    });
}

template <typename Held>
void letGoInBackground(Held held)
{
    backgroundPool().start([held = std::move(held)]() mutable { held = Held(); });
}

} // namespace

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
        m_transport->onSendProgress = nullptr;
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
    m_transport->onSendProgress = [self](qint64, qint64) {
        if (!self)
            return;
        if (!self->m_outgoing.empty())
            self->flushOutgoing();
        else
            self->noteUnsent();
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
    m_received += bytes.size();
    m_lastReceivedAt = (m_timers ? *m_timers : Timers::system()).now();
    // The rest of a request that was refused is let by unread and unkept.
    if (m_refused)
        return;
    const bool lineWasBegun = partialLine();
    m_framer.append(bytes);
    if (!draw())
        return;
    while (self && m_state != State::closed && m_state != State::failing) {
        auto line = m_framer.nextLine();
        if (!line)
            break;
        handleLine(*line);
    }
    if (self && m_state != State::closed && !m_refused)
        draw();
    if (self && m_state == State::authenticated && !m_refused && !lineWasBegun && partialLine() && !m_framer.overflowed())
        Q_EMIT lineBegun();
    if (self && m_state != State::closed && m_framer.overflowed()) {
        // Before authentication anyone may send one, and a flood of them is counted, not listed.
        if (m_channel && m_state == State::authenticated) {
            // Told in words, as a request past the memory budget is; the rest is let by unread.
            qCWarning(lcServer, "refusing a request: a line longer than %lld bytes", qlonglong(m_framer.limit()));
            const qint64 limitMiB = m_framer.limit() / (1024 * 1024);
            m_framer = LineFramer(maxSealedLine);
            m_held = 0;
            m_share.resize(0);
            refuse(HandshakeText::lineTooLong(limitMiB), false);
            return;
        }
        if (m_channel)
            qCWarning(lcServer, "dropping connection: a line longer than %lld bytes", qlonglong(m_framer.limit()));
        else if (m_refusals)
            m_refusals->note(QStringLiteral("line too long before authentication"), peerAddress());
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
    const Security::AuthCheck check(auth->tag, m_serverNonce, auth->nonce, auth->name);
    for (const TrustedKey &candidate : keys) {
        if (!check.matches(candidate.key))
            continue;
        m_channel = SecureChannel::derive(candidate.key, m_serverNonce, auth->nonce);
        // The check accepts only 32-byte keys, and so does derive.
        if (!KESTREL_SOFT_ASSERT(m_channel)) {
            close();
            return;
        }
        m_trustedKey = candidate.key;
        m_peerCompresses = auth->compress.value_or(false);
        m_trustedName = candidate.name;
        m_peerId = QCryptographicHash::hash(candidate.key, QCryptographicHash::Sha256).left(8);
        m_framer.setLimit(maxSealedLine);
        m_state = State::authenticated;
        // The window's own link logs in for every request it makes: that is no news.
        if (candidate.loopback)
            qCDebug(lcServer, "authenticated '%s' (loopback)", qUtf8Printable(logText(auth->name)));
        else
            qCInfo(lcServer, "authenticated '%s'", qUtf8Printable(logText(auth->name)));
        Q_EMIT authenticated(*auth, candidate.loopback);
        return;
    }
    if (m_trust.hasPairedDevices && m_trust.hasPairedDevices()) {
        if (m_refusals)
            m_refusals->noteCritical(QStringLiteral("auth failed"), peerAddress(),
                                     QStringLiteral("for '%1'").arg(logText(auth->name)));
        fail(HandshakeText::notPairedWithThisMac.toString());
    } else {
        fail(HandshakeText::noPairedDevices.toString());
    }
}

void ServerHandshake::handleRequestLine(QByteArray line)
{
    qint64 largest = line.size();
    std::optional<QString> fieldProblem;
    const std::optional<Request> request = openRequest(std::move(line), largest, fieldProblem);
    if (m_state == State::closed || m_refused)
        return; // over the budget
    if (largest >= largeLine) {
        // The line, its payload and the inflated bytes are gone: give their memory back
        // rather than keep it for a line that may never come again.
        m_framer.release();
        returnFreedMemorySoon();
    }
    if (!request && fieldProblem) {
        // Sealed right and read as JSON: a bad request, answered in words; the link stays.
        qCWarning(lcServer, "refusing a request: %s", qUtf8Printable(logText(*fieldProblem, 200)));
        Q_EMIT requestRefused(*fieldProblem);
        return;
    }
    if (!request) {
        qCWarning(lcServer, "dropping connection: undecryptable or malformed frame");
        close();
        return;
    }
    Q_EMIT requestReceived(*request);
}

std::optional<Request> ServerHandshake::openRequest(QByteArray line, qint64 &largest,
                                                    std::optional<QString> &fieldProblem)
{
    // Each step is drawn from the budget before it is taken: the line is still drawn as
    // framed bytes, and decoding holds, besides the inflated bytes, at most once more for
    // unescaping and twice more for the UTF-16 of the text.
    constexpr qint64 decodeFactor = 4;
    const qint64 lineBytes = line.size();
    // A long line leaves in the framer's own buffer, whose room is drawn already; a short one
    // is a copy of its own.
    const qint64 lineCopy = m_framer.holds(line) ? 0 : lineBytes;
    if (!draw(lineCopy + lineBytes))
        return std::nullopt;
    const auto payload = m_channel->open(line);
    line = QByteArray();
    if (!payload)
        return std::nullopt;
    const qint64 free =
        m_share.room() + m_share.size() - (m_held + m_framer.capacity() + lineCopy + payload->size());
    const qsizetype limit = qsizetype(std::clamp<qint64>(free / decodeFactor, 0, Squeeze::maxInflatedSize));
    bool overLimit = false;
    const auto json = Squeeze::decompress(*payload, limit, &overLimit);
    largest = std::max(largest, qint64(json ? json->size() : limit));
    if (!json) {
        if (overLimit && limit < Squeeze::maxInflatedSize)
            overBudget(m_held + m_framer.capacity() + payload->size() + decodeFactor * (qint64(limit) + 1));
        return std::nullopt;
    }
    if (!draw(payload->size() + decodeFactor * json->size()))
        return std::nullopt;
    auto decoded = Request::decode(*json, fieldProblem);
    if (!decoded)
        return std::nullopt;
    // What the request holds lives on with it; the link counts it until it goes.
    m_held = 2 * json->size();
    return std::move(decoded).value();
}

bool ServerHandshake::draw(qint64 extra)
{
    // Before the channel exists a line is short and the server bounds the links that wait;
    // the budget is for requests. What the framer holds is the room its buffer takes, which
    // grows ahead of the bytes in it, not only those bytes.
    if (!m_channel)
        return true;
    const qint64 needed = m_held + m_framer.capacity() + extra;
    if (m_share.resize(needed))
        return true;
    overBudget(needed);
    return false;
}

void ServerHandshake::overBudget(qint64 needed)
{
    const qint64 limitMiB = m_share.limit() / (1024 * 1024);
    qCWarning(lcServer, "refusing a request: it would pass the memory budget of %lld MiB", qlonglong(limitMiB));
    // What the partial line held goes now; what is left of it is let by as it comes.
    m_framer = LineFramer(maxSealedLine);
    m_held = 0;
    m_share.resize(0);
    const ByteBudget *budget = m_share.budget().get();
    const bool othersHoldRoom = budget && needed <= budget->limit() && budget->used() > m_outShare.size();
    refuse(HandshakeText::requestTooLarge(limitMiB, othersHoldRoom), othersHoldRoom);
}

void ServerHandshake::answerOverBudget(const QString &what)
{
    qCWarning(lcServer, "refusing an answer as busy: it would pass the memory budget of %lld MiB",
              qlonglong(m_outShare.limit() / (1024 * 1024)));
    refuse(HandshakeText::busySending(what), true);
}

void ServerHandshake::refuse(const QString &text, bool transient)
{
    if (m_refused || m_state != State::authenticated || !m_transport)
        return;
    m_refused = true;
    // Two short lines, sent past the budget: what they hold is tiny and the link ends its answer
    // with them, which is better than a close the client can only call an interruption.
    failThenDone(
        [this](const Event &event) {
            const auto payload = event.encode();
            const auto line = payload ? m_channel->seal(*payload) : std::nullopt;
            if (!line)
                return;
            if (m_outgoing.empty()) {
                m_transport->send(*line);
                return;
            }
            auto outgoing = std::make_shared<Outgoing>();
            outgoing->line = *line;
            outgoing->ready = true;
            m_outgoing.push_back(std::move(outgoing));
        },
        text, transient);
    if (!m_outgoing.empty())
        flushOutgoing();
    // The link serves nothing more: the other answers it carried would never end, so once the
    // refusal has left it closes, as a refused handshake does.
    QPointer<ServerHandshake> self(this);
    auto closeLater = [self] {
        if (!self || self->m_state == State::closed)
            return;
        if (self->m_outgoing.empty())
            self->close();
        else
            self->m_closeWhenSent = true;
    };
    if (m_closeScheduler)
        m_closeScheduler(m_closeDelay, std::move(closeLater));
    else
        QTimer::singleShot(m_closeDelay, this, std::move(closeLater));
}

bool ServerHandshake::send(const Event &event)
{
    // After a refusal the link's answer has ended: whatever its owner still sends is dropped.
    if (!m_channel || m_state == State::closed || !m_transport || m_refused)
        return false;
    const qint64 memory = LargeLine::memoryFor(event);
    if (memory < backgroundPayload) {
        auto payload = event.encode();
        if (!payload)
            return false;
        const auto line = m_channel->seal(m_peerCompresses ? Squeeze::compress(*payload) : *payload);
        return line && transmit(*line);
    }
    // Large: encoded, compressed and sealed on the background pool, in one buffer, so the main
    // thread never holds it up. Until it is back the most it may hold is drawn (the bytes the
    // event carries and the most its line can take), and later lines wait behind it.
    auto outgoing = std::make_shared<Outgoing>();
    outgoing->reserved = memory;
    if (!drawUnsent(outgoing->reserved)) {
        answerOverBudget(event.file ? event.file->path : QStringLiteral("This answer"));
        return false;
    }
    m_outgoing.push_back(outgoing);
    m_outgoingBytes += outgoing->reserved;
    m_largeSent = true;
    QPointer<ServerHandshake> self(this);
    backgroundPool().start([self, outgoing, channel = *m_channel, compress = m_peerCompresses, event]() mutable {
        auto line = LargeLine::seal(channel, std::move(event), compress);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, outgoing, line = std::move(line)]() mutable {
                outgoing->failed = !line;
                if (line)
                    outgoing->line = std::move(*line);
                outgoing->ready = true;
                if (self)
                    self->lineMade(*outgoing);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void ServerHandshake::lineMade(Outgoing &made)
{
    if (m_state == State::closed)
        return;
    // What was drawn for the making becomes what the line holds.
    m_outgoingBytes += made.line.size() - made.reserved;
    made.reserved = made.line.size();
    m_outShare.resize(unsent());
    flushOutgoing();
}

bool ServerHandshake::transmit(QByteArray line)
{
    // Only lines already made count here: one still being made is the answer under way, not
    // a sign that the client stopped reading.
    qint64 waiting = m_transport->heldBytes() + line.size();
    for (const auto &queued : m_outgoing)
        waiting += queued->ready ? queued->line.size() - queued->sent : 0;
    if (waiting > maxUnsent) {
        qCWarning(lcServer, "dropping connection: the client left %lld bytes unread", qlonglong(waiting));
        close();
        return false;
    }
    // Behind lines waiting to leave this one waits its turn; a large line is handed to the
    // transport a piece at a time as it drains.
    if (!m_outgoing.empty() || line.size() >= largeLine) {
        auto outgoing = std::make_shared<Outgoing>();
        outgoing->reserved = line.size();
        if (!drawUnsent(outgoing->reserved)) {
            answerOverBudget(QStringLiteral("This answer"));
            return false;
        }
        m_largeSent = m_largeSent || line.size() >= largeLine;
        outgoing->line = std::move(line);
        outgoing->ready = true;
        m_outgoingBytes += outgoing->reserved;
        m_outgoing.push_back(std::move(outgoing));
        flushOutgoing();
        return m_state != State::closed;
    }
    if (!drawUnsent(line.size())) {
        answerOverBudget(QStringLiteral("This answer"));
        return false;
    }
    m_transport->send(line);
    line = QByteArray();
    noteUnsent();
    return true;
}

void ServerHandshake::flushOutgoing()
{
    if (m_flushing)
        return;
    m_flushing = true;
    QPointer<ServerHandshake> self(this);
    while (self && m_state != State::closed && m_transport && !m_outgoing.empty() && m_outgoing.front()->ready) {
        Outgoing &head = *m_outgoing.front();
        if (head.failed) {
            m_flushing = false;
            qCWarning(lcServer, "dropping connection: an answer could not be sealed");
            close();
            return;
        }
        // The transport holds a piece or two unsent at a time: the main thread copies little
        // per turn, and the line stays in its one buffer until it has left. What is in flight
        // is the transport's own to bound; it is refilled once half a piece has gone out.
        const qint64 unsentThere = m_transport->unsentBytes();
        if (unsentThere > sendPiece / 2)
            break;
        const qint64 room = sendPiece - unsentThere;
        const qint64 take = std::min<qint64>(room, head.line.size() - head.sent);
        const QByteArray piece = head.sent == 0 && take == head.line.size()
                                     ? head.line
                                     : head.line.mid(head.sent, take);
        head.sent += take;
        const qint64 released = std::min<qint64>(take, head.reserved);
        head.reserved -= released;
        m_outgoingBytes -= released;
        const bool whole = head.sent == head.line.size();
        if (whole) {
            m_outgoingBytes -= std::exchange(head.reserved, 0);
            if (head.line.size() >= largeLine)
                letGoInBackground(std::exchange(head.line, QByteArray()));
            m_outgoing.pop_front();
        }
        m_transport->send(piece);
    }
    if (self)
        m_flushing = false;
    if (self && m_state != State::closed)
        noteUnsent();
    if (self && m_state != State::closed && m_closeWhenSent && m_outgoing.empty())
        close();
}

qint64 ServerHandshake::unsent() const { return (m_transport ? m_transport->heldBytes() : 0) + m_outgoingBytes; }

bool ServerHandshake::drawUnsent(qint64 extra)
{
    return m_outShare.resize(unsent() + extra);
}

void ServerHandshake::noteUnsent()
{
    const qint64 waiting = unsent();
    // Shrinking always succeeds; growth was drawn before it was sent.
    m_outShare.resize(waiting);
    if (waiting == 0 && std::exchange(m_largeSent, false))
        returnFreedMemorySoon();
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
    const bool first = m_state != State::failing;
    m_state = State::failing;
    QPointer<ServerHandshake> self(this);
    if (first)
        Q_EMIT refused();
    if (!self || m_closeScheduled || !m_transport || m_state == State::closed)
        return;
    m_closeScheduled = true;
    QPointer<WireTransport> transport = m_transport;
    auto closeLater = [self, transport] {
        if (self)
            self->close();
        else if (transport)
            transport->close();
    };
    if (m_closeScheduler) {
        m_closeScheduler(m_closeDelay, std::move(closeLater));
        return;
    }
    // Held by the transport, not by us: the close happens even when we are gone.
    QTimer::singleShot(m_closeDelay, m_transport, std::move(closeLater));
}

void ServerHandshake::close() { end(false); }

void ServerHandshake::abort() { end(true); }

void ServerHandshake::end(bool dropQueued)
{
    if (m_state == State::closed)
        return;
    if (m_transport) {
        m_transport->onBytes = nullptr;
        m_transport->onClosed = nullptr;
        m_transport->onSendProgress = nullptr;
        if (dropQueued)
            m_transport->abort();
        else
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
    // What the request holds is the owner's from here; the link no longer counts it.
    m_held = 0;
    m_share.resize(0);
    if (!m_outgoing.empty())
        letGoInBackground(std::exchange(m_outgoing, {}));
    m_outgoingBytes = 0;
    m_outShare.resize(0);
    if (std::exchange(m_largeSent, false)) {
        // Once the owner has let go of the link: the transport's buffer and the lines still on
        // their way go with it, after this turn.
        QTimer::singleShot(0, QCoreApplication::instance(), [] { returnFreedMemorySoon(); });
    }
    Q_EMIT closed();
}

QString ServerHandshake::peerAddress() const { return m_transport ? m_transport->peerAddress() : QString(); }

void ServerHandshake::sendPlain(const Event &event)
{
    if (!m_transport)
        return;
    if (const auto line = Event::plainLine(event))
        m_transport->send(*line);
}

} // namespace kestrel::Wire
