/*
 * Plays the client's side of the line protocol over loopback TCP and records what the server
 * sends. readLines cuts the input at newlines and handleLine takes each line through the phases:
 * answer the challenge, wait for "ready", send the request, collect events until "done". A "done",
 * an unreadable line, a disconnect and a socket error lead to finish, whose signal ends
 * waitFinished. Options that shape the auth line or the request must be set before start.
 */
#include "support/wiretestclient.h"

#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"

#include <QEventLoop>
#include <QTimer>

namespace kestrel::test {

WireTestClient::WireTestClient(quint16 port, QByteArray key, QString name, QObject *parent)
    : QObject(parent), m_port(port), m_key(std::move(key)), m_name(std::move(name))
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &WireTestClient::readLines);
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        if (m_phase != Phase::finished)
            m_closedByServer = true;
        finish();
    });
    // Qt reports a remote close as an error before it emits disconnected. finish has then already
    // run, so the flag must be set here too.
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError && m_phase != Phase::finished)
            m_closedByServer = true;
        finish();
    });
}

void WireTestClient::start()
{
    m_phase = Phase::awaitingChallenge;
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
}

bool WireTestClient::waitFinished(std::chrono::milliseconds timeout)
{
    // The signal has already gone out by then, and the loop below would wait for it until the
    // timeout.
    if (m_phase == Phase::finished)
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &WireTestClient::finished, &loop, &QEventLoop::quit);
    timer.start(timeout);
    loop.exec();
    return m_phase == Phase::finished;
}

void WireTestClient::write(const QByteArray &bytes) { m_socket.write(bytes); }

std::optional<QByteArray> WireTestClient::seal(const QByteArray &payload) const
{
    if (!m_channel)
        return std::nullopt;
    return m_channel->seal(payload);
}

QStringList WireTestClient::kinds() const
{
    QStringList out;
    for (const Wire::Event &event : m_events)
        out.append(event.kind);
    return out;
}

void WireTestClient::resumeReading()
{
    // Cleared first, or readLines would return at once. The direct call is needed because lines
    // may already be waiting with no new readyRead to come.
    m_holdingOff = false;
    m_socket.setReadBufferSize(0);
    readLines();
}

void WireTestClient::readLines()
{
    if (m_holdingOff)
        return;
    m_buffer.append(m_socket.readAll());
    qsizetype end;
    // Handling a line can finish the client or start a hold, so both are checked on each turn. An
    // incomplete line stays in the buffer for the next read.
    while (m_phase != Phase::finished && !m_holdingOff && (end = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        handleLine(line);
    }
}

void WireTestClient::handleLine(const QByteArray &line)
{
    if (m_phase == Phase::awaitingChallenge) {
        const auto challenge = Wire::Event::decode(line);
        if (!challenge || !challenge->is(Wire::EventKind::challenge) || !challenge->text) {
            finish();
            return;
        }
        m_serverNonce = *challenge->text;
        m_clientNonce = Wire::Security::makeNonce();
        // Derived before the auth line goes out, so that a request sent early can already be
        // sealed.
        m_channel = Wire::SecureChannel::derive(m_key, m_serverNonce, m_clientNonce);
        if (authLine) {
            write(*authLine);
        } else {
            Wire::Auth auth(m_name, m_clientNonce,
                            Wire::Security::authTag(m_key, m_serverNonce, m_clientNonce, m_name), compress);
            if (authKind)
                auth.kind = *authKind;
            write(auth.encode().value() + '\n');
        }
        m_phase = Phase::awaitingReady;
        if (sendEarly)
            sendRequest();
        return;
    }
    std::optional<QByteArray> opened = m_channel ? m_channel->open(line) : std::nullopt;
    if (!opened) {
        // A line that does not open but decodes as a plain event is kept apart, and the client
        // goes on reading.
        if (auto plain = Wire::Event::decode(line)) {
            m_plain.append(*plain);
            return;
        }
        finish();
        return;
    }
    // A leading zero byte marks a compressed payload, so it is counted before decompressing.
    if (opened->startsWith('\0'))
        ++m_compressed;
    const auto payload = Wire::Squeeze::decompress(*opened);
    const auto event = payload ? Wire::Event::decode(*payload) : Result<Wire::Event>(makeError({}));
    if (!event) {
        finish();
        return;
    }
    m_events.append(*event);
    // The newline cut off by readLines is added back: a 99-byte line counts as 100.
    m_lineBytes.append(line.size() + 1);
    if (m_phase == Phase::awaitingReady && event->is(Wire::EventKind::ready)) {
        m_phase = Phase::streaming;
        sendRequest();
        return;
    }
    if (event->is(Wire::EventKind::done)) {
        m_doneSeen = true;
        finish();
    }
}

void WireTestClient::sendRequest()
{
    // After an early send, the call made at "ready" does nothing.
    if (m_requestSent || (!request && !rawRequest) || !m_channel)
        return;
    m_requestSent = true;
    if (auto line = m_channel->seal(rawRequest ? *rawRequest : request->encode().value()))
        write(*line);
    if (holdOffAfterRequest) {
        m_holdingOff = true;
        // With a small read buffer and nobody reading, TCP flow control holds the server's sending
        // back.
        m_socket.setReadBufferSize(4096);
    }
}

void WireTestClient::finish()
{
    if (m_phase == Phase::finished)
        return;
    // Set before disconnecting, which can emit disconnected at once and enter this method again;
    // the check above then stops a second signal.
    m_phase = Phase::finished;
    m_socket.disconnectFromHost();
    Q_EMIT finished();
}

} // namespace kestrel::test
