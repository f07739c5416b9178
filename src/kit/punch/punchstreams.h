#pragma once

#include "kit/net/punchpacket.h"
#include "kit/net/udpsocket.h"
#include "kit/punch/punchtransport.h"

#include <QHash>
#include <QPointer>

#include <deque>
#include <memory>

namespace kestrel {

// The socket side of punching as both the listener and the client see it: sends that remember
// what they carried, so an echo of this side's own datagram is known, and the table of live
// streams with the sessions that ended lately.
class PunchPort final : public DatagramPort {
public:
    explicit PunchPort(std::shared_ptr<DatagramPort> socket) : m_socket(std::move(socket)) {}

    void send(const QByteArray &bytes, const PeerEndpoint &to) override;
    void hold() override { m_socket->hold(); }
    void release() override { m_socket->release(); }
    // Whether a received datagram is one this side sent itself, bounced back.
    bool isEcho(QByteArrayView datagram) const { return m_sent.contains(datagram); }

private:
    std::shared_ptr<DatagramPort> m_socket;
    SentTags m_sent;
};

class PunchStreams {
public:
    // Ended sessions remembered, so a late or replayed `open` or data does not revive them.
    static constexpr qsizetype closedMemory = 256;

    explicit PunchStreams(std::shared_ptr<PunchPort> port) : m_port(std::move(port)) {}
    ~PunchStreams() { abortAll(); }

    // Enters a stream under its session; the table forgets it when it tears down.
    void add(PunchTransport *stream, QByteArray key);

    enum class Route {
        delivered, // a live stream of the session, made under the same key, took it
        unknown,   // no stream of that session: the caller decides (a listener accepts an `open`)
        refused,   // an ended session, or a stream of another peer's key
    };
    // An authenticated packet of a non-zero session, under key, from an endpoint. A stream's fin
    // for a session that ended lately is answered with a bare fin, so a peer whose fin's answer
    // was lost stops repeating it; a bare fin is never answered.
    Route route(const PunchPacket &packet, const PeerEndpoint &from, QByteArrayView key);

    PunchTransport *find(quint64 session) const;
    int count() const;
    // Says fin on every stream and forgets them all (the socket is going away).
    void abortAll();
    // Says fin on every stream made under none of the keys, and forgets them.
    void abortUnless(const QList<QByteArray> &keys);

private:
    struct Entry {
        QPointer<PunchTransport> stream;
        QByteArray key;
    };
    void forget(quint64 session);
    void remember(quint64 session); // among the sessions that ended

    std::shared_ptr<PunchPort> m_port;
    QHash<quint64, Entry> m_streams;
    std::deque<quint64> m_closed; // oldest first
};

} // namespace kestrel
