/*
 * Keeps one UDP socket reachable for the paired peers and accepts the streams they open. A slot
 * per peer holds its key, its published candidates and the address it was last heard from. The
 * tick asks STUN, publishes our candidates, polls the peers' records and pings their endpoints,
 * each at its own interval. Datagrams are matched to a slot by the key that decodes them, then
 * answered, routed to a stream or accepted as a new one. start fills the slots from the store, and
 * install binds, keeps or stops the socket according to whether slots remain.
 */
#include "kit/punch/punchlistener.h"

#include "kit/core/log.h"
#include "kit/core/settings.h"
#include "kit/core/settingsschema.h"
#include "kit/net/sendfaults.h"
#include "kit/net/udpsocket.h"
#include "kit/pairing/deviceidentity.h"
#include "kit/pairing/pairingstore.h"
#include "kit/punch/punchtransport.h"

#include <QPointer>

#include <cmath>

namespace kestrel {

namespace {

using Kind = PunchPacket::Kind;
using namespace std::chrono_literals;

} // namespace

// The address last heard from joins the published ones while it is fresh, which covers a peer
// whose record lags behind its network. One already published is not pinged twice.
QList<PeerEndpoint> PunchListener::PeerSlot::targets(TimePoint now) const
{
    QList<PeerEndpoint> out = candidates;
    if (observed && now - observed->at < observedFor && !candidates.contains(observed->endpoint))
        out.append(observed->endpoint);
    return out;
}

PunchListener::PunchListener(PunchEnvironment env, QObject *parent)
    : QObject(parent), m_env(std::move(env)), m_sendFaults(std::make_unique<SendFaults>()), m_probe(m_env.stunServers)
{
}

PunchListener::~PunchListener()
{
    // Streams handed on outlive the listener, and keep the socket; they only lose the table that
    // routed to them, and nothing the socket receives may reach this object any more.
    if (m_socket) {
        m_socket->onDatagram = nullptr;
        m_socket->onSendError = nullptr;
    }
    if (m_streams)
        m_streams->abortAll();
}

quint16 PunchListener::localPort() const { return m_socket ? m_socket->localPort() : 0; }

void PunchListener::start()
{
    QList<PeerSlot> slots;
    for (const PairedPeer &peer : m_env.store->peers()) {
        // A peer whose key cannot be had gets no slot, silently: it could not authenticate anyway.
        auto key = peer.channelKey(m_env.store->identity());
        if (key)
            slots.append(PeerSlot{peer, *key, {}, {}, std::nullopt});
    }
    install(std::move(slots));
}

// Going from peers A and B to A and C, slot A keeps its candidates, observed address and urgency,
// B disappears and C starts empty. The id sets before and after then differ, which brings the next
// poll forward.
void PunchListener::install(QList<PeerSlot> slots)
{
    QSet<QString> before;
    for (const PeerSlot &slot : std::as_const(m_slots))
        before.insert(slot.peer.id);
    QList<PeerSlot> merged;
    QSet<QString> after;
    for (PeerSlot &fresh : slots) {
        after.insert(fresh.peer.id);
        // A slot stays whole only while its peer keeps its key: a device paired again under the
        // same id must not be checked against the key it had before.
        const auto current = std::find_if(m_slots.begin(), m_slots.end(), [&](const PeerSlot &slot) {
            return slot.peer.id == fresh.peer.id && slot.peer.pubKeyAgreement == fresh.peer.pubKeyAgreement;
        });
        // The existing slot is copied, not moved, as m_slots is still being searched for the
        // remaining peers.
        merged.append(current != m_slots.end() ? *current : std::move(fresh));
    }
    m_slots = std::move(merged);
    if (m_running && m_slots.isEmpty()) {
        // Nobody left to punch for: nothing is published or probed until a device is paired.
        stop();
        return;
    }
    if (m_running) {
        // A stream keyed by a device that is gone, or paired again under another key, ends now.
        QList<QByteArray> keys;
        for (const PeerSlot &slot : std::as_const(m_slots))
            keys.append(slot.key);
        m_streams->abortUnless(keys);
        if (before != after)
            m_nextPollAt = {};
        return;
    }
    // Reached when not running, which includes an earlier bind that failed: a later install tries
    // again.
    if (!m_slots.isEmpty())
        bind();
}

// Sets up socket, port and stream table, and the listener counts as running only after all three
// exist. A failed bind leaves it stopped.
void PunchListener::bind()
{
    // None kept yet, or one that is no port: any free one, kept from then on.
    const quint16 port =
        m_env.settings ? quint16(SettingsSchema::checkedInteger(*m_env.settings, portKey).value_or(0)) : 0;
    auto socket = UDPSocket::open(m_env.bindAddress, port);
    if (!socket) {
        qCCritical(lcPunch, "punch listener failed to bind: %s", qUtf8Printable(socket.error().message));
        return;
    }
    m_socket = std::move(*socket);
    // Writes back the port really bound, which differs from the one asked for when that was 0.
    if (m_env.settings)
        m_env.settings->setInteger(QString(portKey), m_socket->localPort());
    m_socket->onDatagram = [this](const QByteArray &bytes, const PeerEndpoint &from) {
        handleDatagram(bytes, from, m_socket->arrivedAt());
    };
    m_socket->onSendError = [faults = m_sendFaults.get()](int code, const QString &to) { faults->note(code, to); };
    m_port = std::make_shared<PunchPort>(m_socket);
    m_streams = std::make_unique<PunchStreams>(m_port);
    m_running = true;
    // The time spent stopped must not be taken for a stalled clock by the first tick.
    m_lastTickAt.reset();
    qCInfo(lcPunch, "punch listener up on local port %hu, %lld peer(s)", m_socket->localPort(),
           qint64(m_slots.size()));
    ++m_tickGeneration;
    tick();
}

// The slots stay; just the network side goes. Streams are aborted while socket and port still
// exist.
void PunchListener::stop()
{
    if (!m_running)
        return;
    m_running = false;
    ++m_tickGeneration; // the pending tick finds itself stale
    if (m_streams)
        m_streams->abortAll();
    m_socket->onDatagram = nullptr;
    // Closed explicitly because streams handed on may still hold the socket, so dropping this
    // reference alone would not free the port.
    m_socket->close();
    m_socket.reset();
    m_port.reset();
    m_streams.reset();
}

void PunchListener::scheduleTick()
{
    m_env.clock.timers->after(tickInterval, this, [this, generation = m_tickGeneration] {
        if (generation == m_tickGeneration)
            tick();
    });
}

void PunchListener::tick()
{
    if (!m_running || !m_socket)
        return;
    const TimePoint now = m_env.clock.now();
    if (m_lastTickAt && now - *m_lastTickAt > stallAfter) {
        const auto gap = std::chrono::duration_cast<std::chrono::seconds>(now - *m_lastTickAt);
        qCCritical(lcPunch, "punch clock stalled for %llds (system sleep, or this process was throttled)",
                   qint64(gap.count()));
        // After a long gap the public endpoint, the peers' records and the open paths may all be
        // out of date, so these three fall due in this very tick.
        m_nextStunAt = m_nextPollAt = m_nextPingAt = {};
    }
    m_lastTickAt = now;
    if (now >= m_nextStunAt) {
        m_nextStunAt = now + stunEvery;
        m_probe.probe(m_socket);
    }
    if (now >= m_nextPublishAt) {
        m_nextPublishAt = now + publishEvery;
        publishCandidates();
    }
    if (now >= m_nextPollAt) {
        m_nextPollAt = now + pollEvery;
        pollPeers();
    }
    // The ping time moves on only when there is somebody to ping. Otherwise the first candidates
    // to arrive could have to wait out an idle interval.
    const bool anyTarget =
        std::any_of(m_slots.begin(), m_slots.end(), [&](const PeerSlot &slot) { return !slot.targets(now).isEmpty(); });
    if (now >= m_nextPingAt && anyTarget) {
        // One dialling peer speeds up the whole round: pingPeers serves the other slots at the
        // fast rate too. Both intervals are cast to milliseconds so that the two branches have one
        // type.
        const bool urgent =
            std::any_of(m_slots.begin(), m_slots.end(), [&](const PeerSlot &slot) { return slot.urgentUntil > now; });
        m_nextPingAt = now + (urgent ? std::chrono::duration_cast<std::chrono::milliseconds>(urgentPingEvery)
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(idlePingEvery));
        pingPeers(now);
    }
    scheduleTick();
}

void PunchListener::handleDatagram(const QByteArray &bytes, const PeerEndpoint &from,
                                   UDPSocket::Clock::time_point arrivedAt)
{
    if (!m_running || !m_socket)
        return;
    // The system stamped the arrival on its own clock, so the wait is read on that clock too.
    const auto waited = UDPSocket::Clock::now() - arrivedAt;
    if (waited > lateAfter)
        qCCritical(lcPunch, "datagram from %s waited %ss to be handled", qUtf8Printable(from.text()),
                   qUtf8Printable(QString::number(std::chrono::duration<double>(waited).count(), 'f', 1)));
    const auto stun = m_probe.handle(bytes);
    if (stun.answered) {
        // A new public endpoint is published at once, as peers reading the old one would ping in
        // vain.
        if (stun.changed)
            publishCandidates();
        return;
    }
    if (m_port->isEcho(bytes))
        return;
    // The packet is tried against the slots in order, and the key that decodes it names the
    // sender. From the second of three peers, the first key fails, the second fits and the third
    // is not tried. The source address plays no part, so a peer may change networks.
    PeerSlot *owner = nullptr;
    std::optional<PunchPacket> packet;
    for (PeerSlot &slot : m_slots) {
        packet = PunchPacket::decode(bytes, slot.key);
        if (packet) {
            owner = &slot;
            break;
        }
    }
    if (!owner) {
        ++m_rejected;
        // With a step of N this logs the 1st, the N+1st and the 2N+1st rejected datagram, so a
        // flood of strangers does not fill the log.
        if (m_rejected % rejectedLogEvery == 1)
            qCInfo(lcPunch, "dropped unauthenticated datagram (%d so far, latest %lld bytes from %s)", m_rejected,
                   qint64(bytes.size()), qUtf8Printable(from.text()));
        return;
    }
    const TimePoint now = m_env.clock.now();
    // Whatever authenticates counts, stream packets and pongs included, so the address stays a
    // ping target as long as the peer is heard.
    owner->observed = Observed{from, now};
    // A copy, because onStream may lead to an install that replaces the slots and leaves owner
    // dangling.
    const QByteArray key = owner->key;

    if (packet->session != 0) {
        // Only an open packet may start a stream. Other packets of an unknown session are dropped,
        // such as late ones of a stream that has ended.
        const auto route = m_streams->route(*packet, from, key);
        if (route == PunchStreams::Route::unknown && packet->kind == Kind::open)
            acceptStream(*packet, from, key);
        return;
    }
    // A pong needs no reply; its use was to refresh the observed address above.
    if (packet->kind != Kind::ping)
        return;
    // Logged when the source changes, not for each ping of a dial.
    if (m_lastProbeSource != from) {
        m_lastProbeSource = from;
        qCInfo(lcPunch, "probe from %s — answering", qUtf8Printable(from.text()));
    }
    m_port->send(PunchPacket{Kind::pong, 0, 0, 0, {}}.encode(key), from);
}

// The stream is registered first, so that the packets following its open find it by session. The
// table keeps a bare pointer, and ownership passes to onStream.
void PunchListener::acceptStream(const PunchPacket &packet, const PeerEndpoint &from, const QByteArray &key)
{
    auto stream = std::make_unique<PunchTransport>(PunchTransport::Role::server, packet.session, from, key, m_port,
                                                   m_env.clock);
    m_streams->add(stream.get(), key);
    stream->begin();
    // The `open` itself is answered, so the client stops announcing at once.
    stream->receive(packet, from);
    qCInfo(lcPunch, "accepted punched stream from %s", qUtf8Printable(from.text()));
    if (onStream)
        onStream(std::move(stream));
}

void PunchListener::publishCandidates()
{
    if (!m_socket || !m_env.publisher || !m_env.cloud)
        return;
    const QStringList candidates = localCandidates(m_socket->localPort(), m_probe.reflexive(), m_env.candidateAddresses());
    // The listener does not ask for a connection itself. If the client's request is waiting in the
    // publisher, this newer list replaces its list but not its request.
    m_env.publisher->publish(candidates, false, *m_env.cloud);
}

void PunchListener::pollPeers()
{
    if (!m_env.cloud)
        return;
    // The peers are copied out, since the slots may be replaced while the poll waits for the
    // cloud.
    QList<PairedPeer> peers;
    for (const PeerSlot &slot : std::as_const(m_slots))
        peers.append(slot.peer);
    poll(std::move(peers));
}

// Peers are fetched one after another, and a failure or a missing record leaves that peer's slot
// as it was. After each wait the listener may be gone, or the slot removed, so both are looked up
// anew.
QCoro::Task<> PunchListener::poll(QList<PairedPeer> peers)
{
    QPointer<PunchListener> self(this);
    const PairingCloud cloud = *m_env.cloud;
    for (const PairedPeer &peer : peers) {
        const auto fetched = co_await cloud.fetch(peer.recordName());
        if (!self)
            co_return;
        if (!fetched) {
            qCCritical(lcPunch, "peer fetch failed: %s", qUtf8Printable(fetched.error().message));
            continue;
        }
        if (!*fetched)
            continue;
        const auto candidates = peerCandidates(**fetched, peer);
        if (!candidates) {
            // The record belongs to another key, so addresses learnt earlier from it are dropped
            // too.
            if (PeerSlot *slot = slotOf(peer.id))
                slot->candidates.clear();
            continue;
        }
        updateSlot(peer.id, *candidates, (*fetched)->connectRequestedAt);
    }
}

// The pointer holds until m_slots next changes, so it must not be kept across a co_await.
PunchListener::PeerSlot *PunchListener::slotOf(const QString &peerId)
{
    const auto it = std::find_if(m_slots.begin(), m_slots.end(), [&](const PeerSlot &s) { return s.peer.id == peerId; });
    return it == m_slots.end() ? nullptr : &*it;
}

void PunchListener::updateSlot(const QString &peerId, QList<PeerEndpoint> candidates,
                               std::optional<Date> connectRequestedAt)
{
    PeerSlot *slot = slotOf(peerId);
    if (!slot)
        return;
    if (candidates != slot->candidates) {
        slot->candidates = candidates;
        qCInfo(lcPunch, "'%s' candidates: %s", qUtf8Printable(slot->peer.name), qUtf8Printable(candidatesText(candidates)));
        // Fresh addresses are pinged at the next tick instead of after the current interval.
        m_nextPingAt = {};
    }
    if (!connectRequestedAt)
        return;
    // The age compares the other device's calendar with ours, as steady clocks of two machines
    // have no common origin.
    const double age = m_env.clock.wall().sinceReference - connectRequestedAt->sinceReference;
    if (age >= double(urgentFor.count()))
        return;
    const TimePoint now = m_env.clock.now();
    // Announces the start of a burst; polls that merely extend a running one stay silent.
    if (slot->urgentUntil < now)
        qCInfo(lcPunch, "'%s' is dialling (request %llds old) — punching at %s", qUtf8Printable(slot->peer.name),
               qint64(std::floor(age)), qUtf8Printable(candidatesText(slot->candidates)));
    // Counted from now, not from the request. With a window of U seconds, a request read at age
    // U-1 keeps the fast pings going until it is 2U-1 old.
    slot->urgentUntil = now + urgentFor;
    m_nextPingAt = {};
}

void PunchListener::pingPeers(TimePoint now)
{
    if (!m_port)
        return;
    for (const PeerSlot &slot : std::as_const(m_slots)) {
        const QList<PeerEndpoint> targets = slot.targets(now);
        if (targets.isEmpty())
            continue;
        // Encoded once per peer, as each slot has its own key, then sent unchanged to all of its
        // targets.
        const QByteArray ping = PunchPacket{Kind::ping, 0, 0, 0, {}}.encode(slot.key);
        for (const PeerEndpoint &target : targets)
            m_port->send(ping, target);
    }
}

} // namespace kestrel
