/*
 * Finds a working UDP path to one paired Mac and opens streams over it. A call to open goes
 * through locate and path, which starts a dial or joins the one running and suspends the caller.
 * The tick then pings either the remembered endpoint or the candidates from the Mac's record,
 * while announce publishes our own. An authenticated ping or pong reaches prove, which ends the
 * dial through finish and resumes the waiting callers; a passed deadline ends it with an error.
 * Socket, key and proven endpoint outlive a dial, and PunchClients keeps one such client per peer
 * id.
 */
#include "kit/punch/punchclient.h"

#include "kit/core/log.h"
#include "kit/net/sendfaults.h"
#include "kit/net/udpsocket.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchtransport.h"
#include "kit/wire/linktext.h"
#include "kit/wire/security.h"

#include <QPointer>
#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

using Kind = PunchPacket::Kind;

// Whole seconds from a record's heartbeat to `now`. The heartbeat is what the synced file holds,
// any finite number: the age keeps within what a count of seconds holds.
qint64 secondsSince(Date heartbeat, Date now)
{
    // Just below the largest qint64, about 9.22e18, as converting a larger double is undefined.
    // Rounding goes down: 12.7 seconds give 12, and a heartbeat half a second ahead gives -1.
    constexpr double bound = 9.0e18;
    return qint64(std::clamp(std::floor(now.sinceReference - heartbeat.sinceReference), -bound, bound));
}

} // namespace

PunchClient::PunchClient(PunchEnvironment env, QObject *parent)
    : QObject(parent), m_env(std::move(env)), m_sendFaults(std::make_unique<SendFaults>()), m_probe(m_env.stunServers)
{
}

PunchClient::~PunchClient()
{
    // Set before finish, which resumes the waiters inside this destructor: a QPointer to this
    // object is not yet null then, so open needs the flag to see that it must stop.
    m_gone = true;
    // A stream handed on keeps the socket: what it receives may no longer reach this object.
    if (m_socket) {
        m_socket->onDatagram = nullptr;
        m_socket->onSendError = nullptr;
    }
    if (m_streams)
        m_streams->abortAll();
    finish(PairingError::network(LinkText::lostConnection.toString()));
}

quint16 PunchClient::localPort() const { return m_socket ? m_socket->localPort() : 0; }

QCoro::Task<Result<PeerEndpoint, PairingError>> PunchClient::locate(PairedPeer peer)
{
    // The key is derived before the dial, so an unpaired device fails without opening a socket.
    auto key = peer.channelKey(m_env.store->identity());
    if (!key || peer.pubKeyAgreement.isEmpty())
        co_return PairingError::network(LinkText::notPaired.toString());
    co_return co_await path(peer, *key);
}

QCoro::Task<Result<std::unique_ptr<PunchTransport>, PairingError>> PunchClient::open(PairedPeer peer)
{
    QPointer<PunchClient> self(this);
    const auto found = co_await locate(std::move(peer));
    if (!self || m_gone)
        co_return PairingError::network(LinkText::lostConnection.toString());
    if (!found)
        co_return found.error();
    if (!m_port)
        co_return PairingError::network(LinkText::lostConnection.toString());
    // Session 0 marks the pings and pongs of the path itself, so a stream must not carry it; a
    // random 0 becomes 1.
    quint64 session = qFromBigEndian<quint64>(Wire::Security::randomBytes(8).constData());
    if (session == 0)
        session = 1;
    auto stream = std::make_unique<PunchTransport>(PunchTransport::Role::client, session, *found, m_key, m_port,
                                                   m_env.clock);
    // The table gets a bare pointer while the caller gets ownership. The stream is entered before
    // it begins, so that replies to its first packets can be routed.
    m_streams->add(stream.get(), m_key);
    stream->begin();
    co_return std::move(stream);
}

// The socket is opened on the first dial, on a free port, and reused by later dials, so the
// remembered path stays tied to the same local port.
bool PunchClient::ensureSocket()
{
    if (m_socket)
        return true;
    auto socket = UDPSocket::open(m_env.bindAddress, 0);
    if (!socket)
        return false;
    m_socket = std::move(*socket);
    m_socket->onDatagram = [this](const QByteArray &bytes, const PeerEndpoint &from) { handleDatagram(bytes, from); };
    m_socket->onSendError = [faults = m_sendFaults.get()](int code, const QString &to) { faults->note(code, to); };
    m_port = std::make_shared<PunchPort>(m_socket);
    m_streams = std::make_unique<PunchStreams>(m_port);
    m_probe.probe(m_socket);
    return true;
}

// The returned waiter must be awaited at once: await_suspend takes the last registered entry to be
// this caller's.
PunchClient::Waiter PunchClient::path(const PairedPeer &peer, const QByteArray &key)
{
    auto result = std::make_shared<std::optional<DialResult>>();
    // The error is filled in at once, so the caller does not suspend and needs no entry among the
    // waiters.
    if (!ensureSocket()) {
        *result = PairingError::network(QString(noSocketText));
        return Waiter{this, result};
    }
    m_waiters.push_back([result](const DialResult &r) { *result = r; });
    // A caller joining a running dial shares its result and leaves its peer, key and deadline
    // untouched.
    if (m_dial != Dial::idle)
        return Waiter{this, result};
    m_peer = peer;
    m_key = key;
    if (m_provenPeer) {
        m_dial = Dial::verifying;
        m_deadline = m_env.clock.now() + verifyFor;
        qCInfo(lcPunch, "checking remembered path %s", qUtf8Printable(m_provenPeer->text()));
    } else {
        startPunching();
    }
    ++m_tickGeneration;
    tick();
    return Waiter{this, result};
}

void PunchClient::Waiter::await_suspend(std::coroutine_handle<> handle) const
{
    // The last waiter registered is this caller's: it resumes the caller once filled.
    auto fill = std::move(client->m_waiters.back());
    client->m_waiters.back() = [fill = std::move(fill), handle](const DialResult &r) {
        // The result must be stored before the resume, since await_resume reads it straight away.
        fill(r);
        handle.resume();
    };
}

void PunchClient::startPunching()
{
    qCInfo(lcPunch, "punching: no remembered path");
    m_dial = Dial::punching;
    // The failure text is to speak of this dial, so what an earlier one learnt of the record is
    // forgotten.
    m_record = Record::unread;
    const TimePoint now = m_env.clock.now();
    m_deadline = now + punchFor;
    m_nextFetchAt = {};
    if (m_socket)
        m_probe.probe(m_socket);
    // The announcement below is the first, so the clock adds more at 12, 24 and 36 seconds of the
    // 45. A changed STUN answer during punching brings an extra one.
    m_nextAnnounceAt = now + announceEvery;
    announce();
}

void PunchClient::announce()
{
    if (!m_socket)
        return;
    if (m_env.publisher && m_env.cloud) {
        const QStringList candidates =
            localCandidates(m_socket->localPort(), m_probe.reflexive(), m_env.candidateAddresses());
        m_env.publisher->publish(candidates, true, *m_env.cloud);
    }
    fetchMacRecord(m_peer);
}

// Peer and cloud are held by value because the caller does not wait for this. A failed fetch
// leaves the record state and candidates as they were.
QCoro::Task<> PunchClient::fetchMacRecord(PairedPeer peer)
{
    if (!m_env.cloud)
        co_return;
    QPointer<PunchClient> self(this);
    const PairingCloud cloud = *m_env.cloud;
    const auto fetched = co_await cloud.fetch(peer.recordName());
    if (!self)
        co_return;
    if (!fetched) {
        qCCritical(lcPunch, "Mac record fetch failed: %s", qUtf8Printable(fetched.error().message));
        co_return;
    }
    if (!*fetched) {
        if (m_record != Record::missing)
            qCCritical(lcPunch, "no Mac record in CloudKit — nothing to punch at");
        // A record seen once in this dial stays found, and its candidates are still pinged, even
        // if a later fetch misses it.
        if (m_record != Record::found)
            m_record = Record::missing;
        co_return;
    }
    m_record = Record::found;
    m_recordAge = secondsSince((*fetched)->heartbeatAt, m_env.clock.wall());
    const auto candidates = peerCandidates(**fetched, peer);
    if (!candidates) {
        // The record counts as found but leaves nothing to ping, so a failure is worded as a
        // record without an address.
        m_candidates.clear();
        co_return;
    }
    if (*candidates != m_candidates) {
        qCInfo(lcPunch, "Mac candidates: %s (heartbeat %llds ago)", qUtf8Printable(candidatesText(*candidates)),
               m_recordAge);
    }
    m_candidates = *candidates;
}

// The captured generation ties the timer to its dial. Both path and finish raise the count, so a
// leftover timer does nothing and two chains of ticks cannot run side by side.
void PunchClient::scheduleTick()
{
    m_env.clock.timers->after(tickInterval, this, [this, generation = m_tickGeneration] {
        if (generation == m_tickGeneration)
            tick();
    });
}

void PunchClient::tick()
{
    if (!m_socket || m_dial == Dial::idle)
        return;
    const TimePoint now = m_env.clock.now();
    if (now >= m_deadline) {
        // A remembered path is pinged about six times, at 0, 250 and so on to 1250 ms, before the
        // tick at 1500 ms gives it up. Punching then gets its full 45 seconds from here, and this
        // same tick goes on with it.
        if (m_dial == Dial::verifying) {
            qCInfo(lcPunch, "remembered path went quiet; re-punching");
            m_provenPeer.reset();
            startPunching();
        } else {
            const QString reflexive = m_probe.reflexive() ? m_probe.reflexive()->text() : QStringLiteral("unknown");
            qCCritical(lcPunch, "punch failed after %llds — aimed at %s; our reflexive %s; our locals %s",
                       qint64(punchFor.count()), qUtf8Printable(candidatesText(m_candidates)), qUtf8Printable(reflexive),
                       qUtf8Printable(localIPv4Addresses().join(u',')));
            PairingError error = PairingError::network(LinkText::macUnreachable.toString());
            error.tried = tried();
            finish(error);
            return;
        }
    }
    const QByteArray ping = PunchPacket{Kind::ping, 0, 0, 0, {}}.encode(m_key);
    if (m_dial == Dial::verifying && m_provenPeer) {
        m_port->send(ping, *m_provenPeer);
    } else {
        if (now >= m_nextFetchAt) {
            m_nextFetchAt = now + fetchEvery;
            fetchMacRecord(m_peer);
        }
        if (now >= m_nextAnnounceAt) {
            m_nextAnnounceAt = now + announceEvery;
            announce();
        }
        for (const PeerEndpoint &candidate : std::as_const(m_candidates))
            m_port->send(ping, candidate);
    }
    scheduleTick();
}

void PunchClient::handleDatagram(const QByteArray &bytes, const PeerEndpoint &from)
{
    // STUN answers come first, as they are not encoded with the pairing's key and would be dropped
    // below. A changed public endpoint is announced at once while punching, so the Mac need not
    // wait for the next round.
    const auto stun = m_probe.handle(bytes);
    if (stun.answered) {
        if (stun.changed && m_dial == Dial::punching)
            announce();
        return;
    }
    // Both ends use the same key, so a packet of our own that came back would decode as well and
    // could prove a path to ourselves.
    if (m_key.isEmpty() || m_port->isEcho(bytes))
        return;
    const auto packet = PunchPacket::decode(bytes, m_key);
    if (!packet)
        return;
    if (packet->session != 0) {
        m_streams->route(*packet, from, m_key);
        return;
    }
    if (packet->kind == Kind::ping) {
        // The ping is answered so that the sender learns of the path too, and having arrived under
        // the key it serves as proof here. The path is the address it came from, which need not be
        // among the candidates.
        m_port->send(PunchPacket{Kind::pong, 0, 0, 0, {}}.encode(m_key), from);
        prove(from);
    } else if (packet->kind == Kind::pong) {
        prove(from);
    }
}

void PunchClient::prove(const PeerEndpoint &from)
{
    // Also runs with no dial under way, so the remembered path follows the latest endpoint that
    // answered or pinged.
    if (m_provenPeer != from) {
        m_provenPeer = from;
        qCInfo(lcPunch, "punched path to %s [%s]", qUtf8Printable(from.text()),
               isPrivateAddress(from.host) ? "LAN" : "reflexive");
    }
    if (m_dial != Dial::idle)
        finish(from);
}

QString PunchClient::tried() const
{
    switch (m_record) {
    // Covers a dial without a cloud as well as one whose fetches failed or are still out.
    case Record::unread: return {};
    case Record::missing: return LinkText::cloudHasNoRecord.toString();
    case Record::found: break;
    }
    if (m_candidates.isEmpty())
        return LinkText::cloudRecordHasNoAddress.toString();
    return LinkText::cloudAddressesSilent(m_recordAge, candidatesText(m_candidates), punchFor.count());
}

// The state is settled and the waiters are moved out before the first is called. A resumed caller
// runs inside this loop and may start a new dial, whose waiter must land in a fresh list.
void PunchClient::finish(const DialResult &result)
{
    m_dial = Dial::idle;
    ++m_tickGeneration;
    const auto waiters = std::exchange(m_waiters, {});
    QPointer<PunchClient> self(this);
    for (const auto &waiter : waiters)
        waiter(result);
}

QCoro::Task<Result<std::unique_ptr<WireTransport>, PairingError>> PunchClients::open(const PairedPeer &peer)
{
    auto client = m_clients.value(peer.id);
    if (!client) {
        client = std::make_shared<PunchClient>(m_env);
        m_clients.insert(peer.id, client);
    }
    // The local shared pointer keeps the client alive through the wait, whatever happens to the
    // table meanwhile.
    auto opened = co_await client->open(peer);
    if (!opened)
        co_return opened.error();
    co_return std::unique_ptr<WireTransport>(std::move(opened).value());
}

PunchClient &PunchClients::client(const PairedPeer &peer)
{
    auto &slot = m_clients[peer.id];
    if (!slot)
        slot = std::make_shared<PunchClient>(m_env);
    return *slot;
}

} // namespace kestrel
