/*
 * Opens the server half of a punched stream lazily. The constructor only installs a datagram
 * handler on the socket; the first datagram that decodes under the key fixes the peer's endpoint
 * and builds the transport, and each decoded packet, that first one included, is then handed to
 * it.
 */
#include "support/punchserverend.h"

#include "kit/net/punchpacket.h"

namespace kestrel::test {

PunchServerEnd::PunchServerEnd(std::shared_ptr<UDPSocket> socket, quint64 session, QByteArray key,
                               std::function<void(PunchTransport &)> opened)
    : m_socket(std::move(socket))
{
    m_socket->onDatagram = [this, session, key = std::move(key), opened = std::move(opened)](
                               const QByteArray &datagram, const PeerEndpoint &from) {
        const auto packet = PunchPacket::decode(datagram, key);
        if (!packet)
            return;
        if (!m_transport) {
            m_transport = std::make_unique<PunchTransport>(PunchTransport::Role::server, session, from, key, m_socket,
                                                           PunchClock::system());
            m_transport->begin();
            m_transport->start();
            if (opened)
                opened(*m_transport);
        }
        m_transport->receive(*packet, from);
    };
}

PunchServerEnd::~PunchServerEnd()
{
    // The handler captures this, and the shared socket can outlive this object, so a later
    // datagram would otherwise reach a destroyed end.
    m_socket->onDatagram = nullptr;
}

} // namespace kestrel::test
