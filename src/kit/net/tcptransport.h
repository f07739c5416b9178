#pragma once

#include "kit/wire/wiretransport.h"

#include <QPointer>
#include <QTcpSocket>

namespace kestrel {

// A WireTransport over one TCP connection.
class TCPTransport final : public WireTransport {
    Q_OBJECT
public:
    // A connection a listener accepted; the transport takes the socket over.
    explicit TCPTransport(QTcpSocket *socket, QObject *parent = nullptr);
    // A connection to host:port, opened by start().
    TCPTransport(QString host, quint16 port, QObject *parent = nullptr);
    ~TCPTransport() override;

    void start() override;
    void send(const QByteArray &bytes) override;
    void close() override;
    void abort() override;
    bool peerIsLoopback() const override;
    QString peerAddress() const override;
    qint64 unsentBytes() const override;
    // The kernel's smoothed round trip of the connection.
    std::optional<std::chrono::microseconds> roundTrip() const override;
    // Bytes the kernel holds for the socket, or Qt's buffer does.
    bool bytesArrived() const override;

    // Keep-alive (idle 15 s, then a probe every 5 s, dead after 3) so a peer that vanished
    // ends the stream, and no Nagle delay for the short lines of the handshake. Applied to
    // every connection of the protocol, accepted or opened.
    static void applyParameters(QAbstractSocket &socket);
    static void applyParameters(qintptr descriptor);

    // The address at the other end of an accepted socket's descriptor, written as peerAddress()
    // writes it; empty when it has none.
    static QString peerAddressOf(qintptr descriptor);

private:
    // An IPv4 client as a dual-stack listener sees it (::ffff:a.b.c.d) becomes a.b.c.d.
    static QHostAddress unmapped(QHostAddress peer);
    QHostAddress unmappedPeer() const;
    void readAvailable();
    void onError(QAbstractSocket::SocketError error);
    void endOrderly();

    QTcpSocket *m_socket;
    QString m_host;
    quint16 m_port = 0;
    bool m_outgoing = false;
    bool m_started = false;
    bool m_closing = false;
    qint64 m_queued = 0;  // every byte send() took
    qint64 m_written = 0; // every byte handed to the system
};

} // namespace kestrel
