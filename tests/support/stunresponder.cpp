/*
 * Answers STUN Binding requests on a UDP socket with a hand-built success response. The
 * constructor binds and installs the callback, which counts each accepted request and sends back
 * what answer() builds.
 */
#include "support/stunresponder.h"

#include <QHostAddress>
#include <QtEndian>

namespace kestrel::test {

namespace {

constexpr quint32 cookie = 0x2112A442;

} // namespace

StunResponder::StunResponder(const QString &address, quint16 port) : m_address(address)
{
    auto socket = UDPSocket::open(address, port);
    if (!socket)
        qFatal("the STUN responder cannot bind: %s", qUtf8Printable(socket.error().message));
    m_socket = std::move(*socket);
    m_socket->onDatagram = [this](const QByteArray &bytes, const PeerEndpoint &from) {
        // Only a bare 20-byte header is accepted; a request carrying attributes is ignored.
        if (bytes.size() != 20 || qFromBigEndian<quint16>(bytes.constData()) != 0x0001)
            return;
        ++requests;
        m_socket->send(answer(bytes.mid(8, 12), reports ? reports(from) : from), from);
    };
}

PeerEndpoint StunResponder::endpoint() const { return {m_address, m_socket->localPort()}; }

QByteArray StunResponder::answer(const QByteArray &transactionId, const PeerEndpoint &endpoint)
{
    // A 20-byte header, a 4-byte attribute header and an 8-byte value make 32; the length field
    // counts the last 12. transactionId must be 12 bytes, filling offsets 8 to 19.
    QByteArray out(32, '\0');
    char *p = out.data();
    qToBigEndian(quint16(0x0101), p);
    qToBigEndian(quint16(12), p + 2);
    qToBigEndian(cookie, p + 4);
    std::copy(transactionId.begin(), transactionId.end(), p + 8);
    qToBigEndian(quint16(0x0020), p + 20);
    qToBigEndian(quint16(8), p + 22);
    p[25] = 0x01;
    // Port 5000 (0x1388) goes out as 0x329A.
    qToBigEndian(quint16(endpoint.port ^ 0x2112), p + 26);
    qToBigEndian(QHostAddress(endpoint.host).toIPv4Address() ^ cookie, p + 28);
    return out;
}

} // namespace kestrel::test
