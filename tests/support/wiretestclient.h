#pragma once

#include "kit/wire/messages.h"
#include "kit/wire/securechannel.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpSocket>

#include <chrono>
#include <optional>

namespace kestrel::test {

// A client of the line protocol for the server's tests, written from the protocol's rules
// rather than from the server's code: it answers the challenge with an auth line made
// under the key it is given, opens the sealed lines that follow and sends one request.
// Event-driven, so hundreds can run at once in one thread.
class WireTestClient : public QObject {
    Q_OBJECT
public:
    enum class Phase { connecting, awaitingChallenge, awaitingReady, streaming, finished };

    WireTestClient(quint16 port, QByteArray key, QString name, QObject *parent = nullptr);

    // What to send, in the order given: the request goes out once "ready" arrives unless
    // sendEarly is set (then right after the auth line).
    std::optional<Wire::Request> request;
    // Sent instead of `request`: a request line as a peer wrote it by hand, sealed as is.
    std::optional<QByteArray> rawRequest;
    bool sendEarly = false;
    std::optional<bool> compress = true;
    // Once the request is out the client reads nothing until resumeReading(): what the server
    // sends stays with it, but for what the system's buffers take.
    bool holdOffAfterRequest = false;
    void resumeReading();
    // Replaces the auth line (a bad one, say); the client then waits for whatever comes.
    std::optional<QByteArray> authLine;
    // Sent as the auth line's kind instead of "auth", with a tag that is right.
    std::optional<QString> authKind;

    void start();
    // Runs the event loop until the client finished (done received or the link closed).
    bool waitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Writes raw bytes on the link.
    void write(const QByteArray &bytes);
    // Seals a payload as this connection's channel would.
    std::optional<QByteArray> seal(const QByteArray &payload) const;

    Phase phase() const { return m_phase; }
    const QString &serverNonce() const { return m_serverNonce; }
    const QString &clientNonce() const { return m_clientNonce; }
    // The plain lines received after the challenge (a refusal), decoded.
    const QList<Wire::Event> &plainEvents() const { return m_plain; }
    // The sealed events, "ready" first.
    const QList<Wire::Event> &events() const { return m_events; }
    QStringList kinds() const;
    // The length of the sealed line each of `events()` came in, newline included.
    const QList<qsizetype> &lineBytes() const { return m_lineBytes; }
    // Lines that were sealed but arrived compressed.
    int compressedLines() const { return m_compressed; }
    bool closedByServer() const { return m_closedByServer; }
    bool finishedAfterDone() const { return m_doneSeen; }
    QTcpSocket &socket() { return m_socket; }

Q_SIGNALS:
    void finished();

private:
    void readLines();
    void handleLine(const QByteArray &line);
    void sendRequest();
    void finish();

    QTcpSocket m_socket;
    quint16 m_port;
    QByteArray m_key;
    QString m_name;
    QByteArray m_buffer;
    QString m_serverNonce;
    QString m_clientNonce;
    std::optional<Wire::SecureChannel> m_channel;
    QList<Wire::Event> m_plain;
    QList<Wire::Event> m_events;
    QList<qsizetype> m_lineBytes;
    int m_compressed = 0;
    Phase m_phase = Phase::connecting;
    bool m_holdingOff = false;
    bool m_requestSent = false;
    bool m_closedByServer = false;
    bool m_doneSeen = false;
};

} // namespace kestrel::test
