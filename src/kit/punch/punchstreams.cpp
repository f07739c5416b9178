#include "kit/punch/punchstreams.h"

#include <algorithm>

namespace kestrel {

void PunchPort::send(const QByteArray &bytes, const PeerEndpoint &to)
{
    if (!bytes.isEmpty() && SentTags::remembers(PunchPacket::Kind(quint8(bytes[0]))))
        m_sent.remember(bytes);
    m_socket->send(bytes, to);
}

void PunchStreams::add(PunchTransport *stream, QByteArray key)
{
    const quint64 session = stream->session();
    m_streams.insert(session, Entry{stream, std::move(key)});
    stream->onTeardown = [this, session] { forget(session); };
}

void PunchStreams::forget(quint64 session)
{
    m_streams.remove(session);
    remember(session);
}

void PunchStreams::remember(quint64 session)
{
    m_closed.push_back(session);
    if (qsizetype(m_closed.size()) > closedMemory)
        m_closed.pop_front();
}

PunchStreams::Route PunchStreams::route(const PunchPacket &packet, const PeerEndpoint &from, QByteArrayView key)
{
    const auto it = m_streams.constFind(packet.session);
    if (it != m_streams.constEnd() && it->stream) {
        // The session id is chosen by a peer; another peer's datagram never reaches the stream.
        if (it->key != key)
            return Route::refused;
        it->stream->receive(packet, from);
        return Route::delivered;
    }
    if (std::find(m_closed.begin(), m_closed.end(), packet.session) != m_closed.end()) {
        // Only a closing stream's fin, which carries its end's mark and repeats until answered,
        // gets an answer, and a bare one: an end that answered the same way would otherwise
        // answer the answer, for as long as both ends live.
        if (packet.kind == PunchPacket::Kind::fin && !packet.payload.isEmpty())
            m_port->send(PunchPacket{PunchPacket::Kind::fin, packet.session, 0, 0, {}}.encode(key), from);
        return Route::refused;
    }
    return Route::unknown;
}

PunchTransport *PunchStreams::find(quint64 session) const
{
    const auto it = m_streams.constFind(session);
    return it == m_streams.constEnd() ? nullptr : it->stream.data();
}

int PunchStreams::count() const
{
    return int(std::count_if(m_streams.begin(), m_streams.end(), [](const Entry &e) { return !e.stream.isNull(); }));
}

void PunchStreams::abortAll() { abortUnless({}); }

void PunchStreams::abortUnless(const QList<QByteArray> &keys)
{
    QList<QPointer<PunchTransport>> ending;
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        if (keys.contains(it->key)) {
            ++it;
            continue;
        }
        ending.append(it->stream);
        const quint64 session = it.key();
        it = m_streams.erase(it);
        remember(session);
    }
    // Their consumers hear of the end, and may close or delete other streams meanwhile.
    for (const QPointer<PunchTransport> &stream : std::as_const(ending)) {
        if (stream) {
            stream->onTeardown = nullptr;
            stream->abort();
        }
    }
}

} // namespace kestrel
