#include "kit/punch/punchtransport.h"

#include "kit/core/log.h"
#include "kit/net/udpsocket.h"
#include "kit/wire/linktext.h"

#include <QPointer>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrel {

namespace {

using Kind = PunchPacket::Kind;

// The wait for the acknowledgement of a packet sent `attempts` times: 0.25 s, doubling, at most 2 s.
std::chrono::milliseconds timeoutAfter(int attempts)
{
    const int doublings = std::clamp(attempts - 1, 0, 4);
    return std::min(PunchTransport::firstTimeout * (1 << doublings), PunchTransport::longestTimeout);
}

// How far an answer's round trip may stray from the latest one beyond what recent ones did:
// the clock's and the scheduler's own unevenness.
constexpr std::chrono::microseconds answerMargin{250};
// Round trips of matched answers whose changes bound the next one.
constexpr size_t answerSamples = 16;
// Answers that fit no transmission show a path that reorders or whose delay swings: past this
// share of recent ones, their timing tells nothing.
constexpr double maxStrayShare = 0.05;

} // namespace

PunchTransport::PunchTransport(Role role, quint64 session, PeerEndpoint peer, QByteArray key,
                               std::shared_ptr<DatagramPort> port, PunchClock clock, QObject *parent)
    : WireTransport(parent), m_role(role), m_session(session), m_peer(std::move(peer)), m_key(std::move(key)),
      m_port(std::move(port)), m_clock(std::move(clock))
{
    m_lastSentAt = m_lastHeardAt = m_clock.now();
}

PunchTransport::~PunchTransport()
{
    if (m_state == State::created || m_state == State::closed)
        return;
    // A close under way said its fin already: the peer answers each one it gets.
    if (!m_finSent)
        sendPacket(Kind::fin);
    teardown(std::nullopt, false);
}

void PunchTransport::begin()
{
    if (m_state != State::created)
        return;
    m_state = State::running;
    if (m_role == Role::client)
        sendPacket(Kind::open);
    scheduleTick();
}

void PunchTransport::start()
{
    begin();
    if (m_consumerStarted)
        return;
    m_consumerStarted = true;
    QPointer<PunchTransport> self(this);
    if (!m_held.isEmpty())
        deliverBytes(std::exchange(m_held, {}));
    if (self && m_pendingEnd)
        finish(*std::exchange(m_pendingEnd, std::nullopt));
}

void PunchTransport::send(const QByteArray &bytes)
{
    if (m_state == State::closing || m_state == State::closed || bytes.isEmpty())
        return;
    m_backlog.push_back(bytes);
    m_queuedBytes += bytes.size();
    if (m_state == State::running)
        pump();
}

void PunchTransport::close()
{
    if (m_state == State::closing || m_state == State::closed)
        return;
    if (m_state == State::created) {
        teardown(std::nullopt, false);
        return;
    }
    m_state = State::closing;
    onBytes = nullptr;
    onClosed = nullptr;
    onSendProgress = nullptr;
    m_held.clear();
    pump();
}

void PunchTransport::abort()
{
    if (m_state == State::closed)
        return;
    if (!m_finSent)
        sendPacket(Kind::fin);
    // Whoever ends it, the consumer hears of the end, so its connection goes the usual way.
    teardown(std::nullopt, true);
}

void PunchTransport::sendPacket(Kind kind, quint32 seq, const QByteArray &payload)
{
    // Only data and keep-alives carry the acknowledgement; `open` and `fin` carry 0.
    const quint32 ack = (kind == Kind::open || kind == Kind::fin) ? 0 : currentAck();
    QByteArray body = payload;
    if (const auto at = markAt(kind)) {
        // Acknowledgements, keep-alives and fins say which end sent them, past whatever they
        // carry: the same packet from the other end, bounced back, must not act here. Where the
        // mark comes first, what the packet carries follows it.
        if (*at == 0) {
            body = QByteArray(1, ownMark()) + payload;
        } else {
            body.resize(*at, '\0');
            body.append(ownMark());
        }
    }
    if (kind == Kind::ack)
        appendHeldRanges(body);
    m_port->send(PunchPacket{kind, m_session, seq, ack, body}.encode(m_key), m_peer);
    m_lastSentAt = m_clock.now();
}

std::optional<qsizetype> PunchTransport::markAt(Kind kind)
{
    switch (kind) {
    case Kind::ack: return qsizetype(4 * namedAlong);
    case Kind::ping:
    case Kind::fin: return 0;
    case Kind::pong:
    case Kind::open:
    case Kind::data: break;
    }
    return std::nullopt;
}

bool PunchTransport::isOwnEcho(const PunchPacket &packet) const
{
    const auto at = markAt(packet.kind);
    return at && packet.payload.size() > *at && packet.payload.at(*at) == ownMark();
}

void PunchTransport::appendHeldRanges(QByteArray &body)
{
    if (m_reorder.empty())
        return;
    // The runs held past the gap: one acknowledgement that gets through tells them, however
    // many before it were lost. Where there are more than one carries, each takes up where the
    // one before stopped, so a few in a row tell all of them.
    const quint64 lowest = quint64(m_expected) + 1;
    if (m_nextRangeFrom < lowest || m_nextRangeFrom > m_highestHeld)
        m_nextRangeFrom = lowest;
    size_t ranges = 0;
    quint64 seq = m_nextRangeFrom;
    bool wrapped = false;
    while (ranges < maxHeldRanges) {
        if (seq > m_highestHeld) {
            if (std::exchange(wrapped, true) || m_nextRangeFrom == lowest)
                break;
            seq = lowest;
        }
        if (wrapped && seq >= m_nextRangeFrom)
            break;
        if (!isHeld(seq)) {
            ++seq;
            continue;
        }
        const quint64 first = seq;
        while (seq + 1 <= m_highestHeld && isHeld(seq + 1))
            ++seq;
        char bytes[8];
        qToBigEndian(quint32(first), bytes);
        qToBigEndian(quint32(seq), bytes + 4);
        body.append(bytes, 8);
        ++ranges;
        ++seq;
    }
    m_nextRangeFrom = seq;
}

void PunchTransport::noteHeldRanges(const QByteArray &payload)
{
    const qsizetype start = *markAt(Kind::ack) + 1;
    for (qsizetype at = start; at + 8 <= payload.size() && at < start + qsizetype(8 * maxHeldRanges); at += 8) {
        if (m_unacked.empty())
            return;
        // Only what is outstanding, whatever a peer writes there.
        const quint32 front = m_unacked.front().seq;
        const quint32 first = std::max(qFromBigEndian<quint32>(payload.constData() + at), front);
        const quint32 last = std::min(qFromBigEndian<quint32>(payload.constData() + at + 4), m_nextSeq - 1);
        qint64 fresh = 0;
        for (quint32 seq = first; seq <= last && seq >= first; ++seq) {
            Outstanding &packet = m_unacked[seq - front];
            if (std::exchange(packet.received, true))
                continue;
            ++fresh;
            if (std::exchange(packet.lost, Outstanding::Lost::no) != Outstanding::Lost::no)
                --m_lostOutstanding;
        }
        m_namedOutstanding += fresh;
        noteDelivered(fresh);
    }
}

void PunchTransport::pump()
{
    // Once the round trip is known, a window opening wide goes out in short bursts spread over
    // it, so the peer's socket buffer is not flooded by hundreds of datagrams at once.
    const bool paced = m_roundTrip && *m_roundTrip >= pacedFrom;
    const HeldSends burst(m_port);
    int budget = paced ? pacedBurstSize() : std::numeric_limits<int>::max();
    // Towards a peer whose answers are told apart by their timing, the spacing holds between
    // bursts whatever wakes the pump, acknowledgements arriving together among them.
    const bool spaced = paced && !peerNamesPackets();
    if (spaced && m_clock.now() < m_nextBurstAt)
        budget = 0;
    bool sentAny = false;
    // Packets the peer holds past a gap are no longer in flight: only the window bounds them.
    const auto room = [this] {
        if (m_unacked.size() >= size_t(m_window))
            return false;
        if (peerNamesPackets())
            return inFlight() < flightLimit();
        return m_unacked.size() < size_t(flightLimit()) + size_t(m_heldByPeer);
    };
    // What was found lost goes first: it holds the peer's delivery back.
    const bool resentAll = m_lostOutstanding == 0 || resendMarked(budget);
    while (resentAll && !m_backlog.empty() && room()) {
        if (budget-- == 0) {
            schedulePacedPump();
            break;
        }
        if (m_nextSeq == std::numeric_limits<quint32>::max()) {
            // Sequence numbers never wrap: a stream that used them all up ends.
            teardown(LinkText::lostConnection.toString(), true);
            return;
        }
        QByteArray chunk = cutChunk();
        m_cutBytes += chunk.size();
        const quint32 seq = m_nextSeq++;
        m_unacked.push_back({seq, chunk, m_clock.now(), 1});
        sendPacket(Kind::data, seq, chunk);
        noteTransmission(seq);
        sentAny = true;
    }
    if (spaced && sentAny)
        m_nextBurstAt = m_clock.now() + pacedSpacing();
    // More waits than the window let out: this round tested it. Held back by what the peer
    // holds past a gap instead, it shows nothing of what the path carries.
    if (!m_backlog.empty())
        m_windowFilled = true;
    if (!m_backlog.empty() && m_unacked.size() >= size_t(m_window))
        m_roundHeldByGap = true;
    if (m_state == State::closing && !m_finSent && m_backlog.empty() && m_unacked.empty())
        sayFin();
    // What is unsent shrank: the sender may hand over more, though nothing was acknowledged
    // (a gap holds the acknowledgement back while the window still has room).
    if (sentAny && onSendProgress) {
        const SendProgressHandler handler = onSendProgress;
        handler(m_ackedBytes, m_queuedBytes);
    }
}

bool PunchTransport::resendMarked(int &budget)
{
    for (Outstanding &packet : m_unacked) {
        if (m_lostOutstanding == 0)
            break;
        if (packet.lost == Outstanding::Lost::no)
            continue;
        if (inFlight() >= flightLimit())
            return false;
        if (budget-- == 0) {
            schedulePacedPump();
            return false;
        }
        if (packet.lost == Outstanding::Lost::timedOut) {
            ++packet.attempts;
            packet.resent = false;
        } else {
            // Only a first sending's repair is free, so its timer does not double; a repair lost
            // as well counts.
            if (packet.resent)
                ++packet.attempts;
            packet.resent = true;
        }
        packet.lost = Outstanding::Lost::no;
        --m_lostOutstanding;
        packet.sentAt = m_clock.now();
        sendPacket(Kind::data, packet.seq, packet.payload);
        noteTransmission(packet.seq);
    }
    return m_lostOutstanding == 0;
}

void PunchTransport::markLost(Outstanding &packet, Outstanding::Lost why)
{
    if (packet.received || packet.lost != Outstanding::Lost::no)
        return;
    packet.lost = why;
    ++m_lostOutstanding;
    // One loss event a round trip: what left before the latest cut was sent under the old window.
    // Before the path is timed, a timeout on the schedule says nothing of it (a long round trip
    // outlasts the first wait).
    if (packet.sentAt <= m_lossCutAt || !m_roundTrip)
        return;
    const auto now = m_clock.now();
    // Only a loss while a queue shows is the path's overflow: a lossy link's losses with no queue
    // on the way say nothing of what is in flight.
    if (m_queueSeenAt == PunchClock::TimePoint{} || now - m_queueSeenAt > lossQueueMemory * *m_roundTrip)
        return;
    m_lossCutAt = now;
    m_slowStart = false;
    m_queuedInARow = 0;
    // What the path carried over its own round trip: the queue that overflowed drains, and the
    // path stays full; where nothing queued, that is what was in flight, and little changes.
    double rate = m_deliveryRates.empty() ? 0 : *std::max_element(m_deliveryRates.begin(), m_deliveryRates.end());
    const auto elapsed = now - m_congestionRoundStart;
    if (m_windowFilled && !m_roundHeldByGap && m_congestionRoundStart != PunchClock::TimePoint{} &&
        elapsed >= shortestRound && m_roundDelivered > 0)
        rate = std::max(rate, double(m_roundDelivered) / std::chrono::duration<double>(elapsed).count());
    const auto base = m_baseRoundTrip ? m_baseRoundTrip : m_shortestRoundTrip;
    const double fits = base && rate > 0 ? rate * std::chrono::duration<double>(*base).count() : m_congestion / 2;
    m_congestion = std::clamp(std::min(m_congestion, fits), double(leastCongestion), double(m_window));
}

QByteArray PunchTransport::cutChunk()
{
    QByteArray &front = m_backlog.front();
    if (m_backlogStart == 0 && front.size() <= PunchPacket::maxPayload) {
        // A send that fills a packet, or the only one waiting, goes out without a copy.
        if (m_backlog.size() == 1 || front.size() == PunchPacket::maxPayload) {
            QByteArray whole = std::move(front);
            m_backlog.pop_front();
            return whole;
        }
    }
    QByteArray chunk;
    chunk.reserve(PunchPacket::maxPayload);
    while (!m_backlog.empty() && chunk.size() < PunchPacket::maxPayload) {
        const QByteArray &piece = m_backlog.front();
        const qsizetype take = std::min(piece.size() - m_backlogStart, PunchPacket::maxPayload - chunk.size());
        chunk.append(piece.constData() + m_backlogStart, take);
        m_backlogStart += take;
        if (m_backlogStart == piece.size()) {
            m_backlog.pop_front();
            m_backlogStart = 0;
        }
    }
    return chunk;
}

void PunchTransport::schedulePacedPump()
{
    if (m_pumpScheduled)
        return;
    m_pumpScheduled = true;
    auto wait = pacedSpacing();
    if (!peerNamesPackets() && m_nextBurstAt > m_clock.now())
        wait = std::max(std::chrono::milliseconds(1),
                        std::chrono::ceil<std::chrono::milliseconds>(m_nextBurstAt - m_clock.now()));
    m_clock.timers->after(wait, this, [this] {
        m_pumpScheduled = false;
        if (m_state == State::running || m_state == State::closing)
            pump();
    });
}

std::chrono::milliseconds PunchTransport::pacedSpacing() const
{
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(*m_roundTrip * pacedBurstSize() / flightLimit()));
}

int PunchTransport::pacedBurstSize() const
{
    if (peerNamesPackets())
        return pacedBurst;
    // Towards a peer whose answers are told apart by their timing, packets leave one by one, a
    // millisecond or more apart, unless the window needs more than one a millisecond.
    const qint64 roundTrip = std::max<qint64>(1, m_roundTrip->count());
    const qint64 millisecond = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();
    return int(std::max<qint64>(1, (flightLimit() * millisecond + roundTrip - 1) / roundTrip));
}

int PunchTransport::flightLimit() const
{
    if (!peerNamesPackets())
        return m_flightCap;
    return std::clamp(int(m_congestion), leastCongestion, m_window);
}

void PunchTransport::noteRoundSample(std::chrono::nanoseconds sample)
{
    m_roundShortest = m_roundShortest ? std::min(*m_roundShortest, sample) : sample;
    if (m_baseRoundTrip &&
        sample - *m_baseRoundTrip > std::max<std::chrono::nanoseconds>(leastQueueDelay, *m_baseRoundTrip / lossQueueShare))
        m_queueSeenAt = m_clock.now();
    // A queue building within a round ends the fast growth at once, before the round's end shows
    // it: a window that grows fourfold a round would otherwise fill a narrow path's queue.
    if (!m_slowStart || !peerNamesPackets())
        return;
    // A queue that begins to build is enough: one shorter than the round trip overflows long
    // before it adds a round trip of delay.
    const bool building = m_baseRoundTrip &&
        sample - *m_baseRoundTrip > std::max<std::chrono::nanoseconds>(leastQueueDelay, *m_baseRoundTrip / growthQueueShare);
    m_queuedInARow = building ? m_queuedInARow + 1 : 0;
    if (m_queuedInARow >= queuedBeforeGrowthEnds)
        m_slowStart = false;
}

std::chrono::nanoseconds PunchTransport::queueDelayAllowed() const
{
    return std::max<std::chrono::nanoseconds>(leastQueueDelay, m_baseRoundTrip.value_or(std::chrono::nanoseconds(0)) /
                                                                   queueDelayShare);
}

bool PunchTransport::queueStands(std::chrono::nanoseconds roundShortest) const
{
    return m_baseRoundTrip && roundShortest - *m_baseRoundTrip > queueDelayAllowed();
}

void PunchTransport::noteDelivered(qint64 packets)
{
    if (!peerNamesPackets() || packets <= 0)
        return;
    m_roundDelivered += packets;
    // Grows fourfold a round trip while each packet that arrives lets four out.
    if (m_slowStart && m_windowFilled)
        m_congestion = std::min(m_congestion + double(slowStartGrowth * packets), double(m_window));
    const auto now = m_clock.now();
    if (m_congestionRoundStart == PunchClock::TimePoint{})
        m_congestionRoundStart = now;
    if (!m_roundTrip)
        return;
    const auto elapsed = now - m_congestionRoundStart;
    if (elapsed < std::max<std::chrono::nanoseconds>(*m_roundTrip, shortestRound))
        return;
    // Only a round that had more to send than the window let out shows what the path carries.
    if (m_windowFilled && !m_roundHeldByGap) {
        m_deliveryRates.push_back(double(m_roundDelivered) / std::chrono::duration<double>(elapsed).count());
        if (m_deliveryRates.size() > size_t(lossRateRounds))
            m_deliveryRates.pop_front();
    }
    if (m_roundShortest && queueStands(*m_roundShortest)) {
        // What the path carried this round over its own round trip: the queue drains, so the
        // rounds that follow show that round trip again, and the path stays full.
        const double rate = double(m_roundDelivered) / std::chrono::duration<double>(elapsed).count();
        const double fits = rate * std::chrono::duration<double>(*m_baseRoundTrip).count();
        m_congestion = std::clamp(std::min(m_congestion, fits), double(leastCongestion), double(m_window));
        m_slowStart = false;
    } else if (!m_slowStart && m_windowFilled) {
        m_congestion = std::min(m_congestion + std::max(1.0, m_congestion / 8), double(m_window));
    }
    // The path's own round trip is the least of the latest rounds': a cut drains what queue
    // this side made well within them, and a path whose round trip grew for good (a route that
    // changed) is not taken for a standing queue for longer than they last.
    if (m_roundShortest) {
        m_recentRoundShortest.push_back(*m_roundShortest);
        if (m_recentRoundShortest.size() > size_t(baseRounds))
            m_recentRoundShortest.pop_front();
        m_baseRoundTrip = *std::min_element(m_recentRoundShortest.begin(), m_recentRoundShortest.end());
    }
    m_congestionRoundStart = now;
    m_roundDelivered = 0;
    m_roundShortest.reset();
    m_windowFilled = false;
    m_roundHeldByGap = false;
}

void PunchTransport::notePathSilent()
{
    if (!peerNamesPackets())
        return;
    // The path may have gone, or changed: what it takes is learnt again, from little. A loss
    // the peer's later answers show cuts nothing: the queue's growing round trip has cut the
    // window before it drops, and losses on a lossy link say nothing of what is in flight.
    m_congestion = restartCongestion;
    m_slowStart = true;
    m_queuedInARow = 0;
}

void PunchTransport::countAnswer(quint32 ack)
{
    // Each answer is one data packet arrived. Unless it moves the acknowledgement, the peer
    // holds it past a gap; if it does, it filled the gap, and the packets the acknowledgement
    // passed beyond it were held. A lost answer only makes the count lower, so more is kept
    // from the path rather than less.
    const qint64 released = !m_unacked.empty() && ack >= m_unacked.front().seq && ack < m_nextSeq
        ? qint64(ack - m_unacked.front().seq) + 1
        : 0;
    m_heldByPeer = std::clamp<qint64>(m_heldByPeer + 1 - released, 0,
                                      std::max<qint64>(0, qint64(m_unacked.size()) - released - 1));
    const auto now = m_clock.now();
    if (m_roundStart == PunchClock::TimePoint{})
        m_roundStart = now;
    ++m_roundAnswers;
    // A round lasts a round trip, so what the last change of the limit did shows in it.
    const auto round = std::max<std::chrono::nanoseconds>(shortestRound, m_roundTrip.value_or(shortestRound));
    const auto elapsed = now - m_roundStart;
    if (elapsed < round)
        return;
    m_answerRates.push_back(double(m_roundAnswers) / std::chrono::duration<double>(elapsed).count());
    if (m_answerRates.size() > size_t(rateRounds))
        m_answerRates.pop_front();
    m_roundAnswers = 0;
    m_roundStart = now;
    if (!m_shortestRoundTrip)
        return;
    const double rate = *std::max_element(m_answerRates.begin(), m_answerRates.end());
    const double perRoundTrip = rate * std::chrono::duration<double>(*m_shortestRoundTrip).count();
    m_flightCap = int(std::clamp(std::ceil(2 * perRoundTrip), double(leastFlight), double(m_window)));
}

bool PunchTransport::applyAck(quint32 ack)
{
    // Nothing is acknowledged by 0, and nothing beyond what was sent can be.
    if (ack == 0 || ack >= m_nextSeq)
        return false;
    qint64 released = 0;
    std::optional<PunchClock::TimePoint> newestSentOnce;
    bool anySentAgain = false;
    qint64 delivered = 0;
    while (!m_unacked.empty() && m_unacked.front().seq <= ack) {
        const Outstanding &front = m_unacked.front();
        released += front.payload.size();
        if (front.lost != Outstanding::Lost::no)
            --m_lostOutstanding;
        if (front.received)
            --m_namedOutstanding;
        else
            ++delivered;
        if (front.attempts == 1 && !front.resent)
            newestSentOnce = front.sentAt;
        else
            anySentAgain = true;
        // Acknowledged sooner than any resend comes back: the first sending had arrived.
        if (!peerNamesPackets() && front.resent && m_shortestRoundTrip &&
            m_clock.now() - front.sentAt < *m_shortestRoundTrip)
            ++m_needlessResends;
        m_latestReceivedSentAt = std::max(m_latestReceivedSentAt, front.sentAt);
        m_unacked.pop_front();
    }
    noteDelivered(delivered);
    if (released > 0) {
        m_lastReleaseAt = m_clock.now();
        // A peer that names nothing times the path only by what moves its acknowledgement
        // along in order: nothing sent twice, no gap being filled (which holds packets back).
        if (!peerNamesPackets() && newestSentOnce && !anySentAgain && !m_fillingUntil)
            sampleRoundTrip(*newestSentOnce);
        m_ackedBytes += released;
        if (onSendProgress) {
            QPointer<PunchTransport> self(this);
            const SendProgressHandler handler = onSendProgress;
            handler(m_ackedBytes, m_queuedBytes);
            if (!self)
                return true;
        }
    }
    pump();
    return released > 0;
}

QByteArray PunchTransport::namedPayload() const
{
    QByteArray out;
    for (const quint32 seq : m_namedBefore) {
        if (seq == 0)
            continue;
        char bytes[4];
        qToBigEndian(seq, bytes);
        out.append(bytes, 4);
    }
    return out;
}

std::vector<quint32> PunchTransport::namedEarlier(const QByteArray &payload)
{
    // Only so many are read, whatever a peer puts there; 0 is a slot naming none.
    std::vector<quint32> out;
    for (qsizetype at = 0; at + 4 <= payload.size() && at < qsizetype(4 * namedAlong); at += 4) {
        if (const quint32 seq = qFromBigEndian<quint32>(payload.constData() + at); seq != 0)
            out.push_back(seq);
    }
    return out;
}

void PunchTransport::noteReceived(quint32 seq, bool timed)
{
    if (m_window != wideWindow) {
        m_window = wideWindow;
        m_flights.clear();
        m_answers.clear();
        pump();
    }
    if (m_unacked.empty() || seq < m_unacked.front().seq || seq >= m_nextSeq)
        return;
    Outstanding &packet = m_unacked[seq - m_unacked.front().seq];
    const bool sentOnce = packet.attempts == 1 && !packet.resent;
    // Answered far sooner than the path's round trip, it overtook what left before it: that
    // shows the path reordering, not those packets lost, nor how long the path takes.
    bool early = timed && sentOnce && m_roundTrip && m_clock.now() - packet.sentAt < *m_roundTrip - reorderAllowance;
    // Only its first naming says when it arrived.
    if (packet.received)
        return;
    // Arrived after one that left later: the path reorders, or its delay swings that much.
    if (timed && sentOnce && packet.sentAt < m_latestReceivedSentAt)
        m_pathReorders = true;
    // One packet overtakes a few; when every packet is that early, the queue that stood on the
    // way has drained, and the round trip is what they show.
    bool fallen = false;
    if (timed && sentOnce) {
        m_earlyInARow = early ? m_earlyInARow + 1 : 0;
        fallen = early && m_earlyInARow >= earlyBeforeFall;
    }
    packet.received = true;
    ++m_namedOutstanding;
    if (std::exchange(packet.lost, Outstanding::Lost::no) != Outstanding::Lost::no)
        --m_lostOutstanding;
    noteDelivered(1);
    // Named again in a later acknowledgement, it says nothing of when it arrived, and that
    // acknowledgement may itself have overtaken others.
    if ((early && !fallen) || !timed)
        return;
    if (sentOnce)
        sampleRoundTrip(packet.sentAt);
    // Until the round trip has come down to them, such packets still say nothing of what left
    // before them: a path whose delay only swings would otherwise have those resent.
    if (!early)
        m_latestReceivedSentAt = std::max(m_latestReceivedSentAt, packet.sentAt);
}

void PunchTransport::sampleRoundTrip(PunchClock::TimePoint sentAt)
{
    const auto sample = std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock.now() - sentAt);
    m_shortestRoundTrip = m_shortestRoundTrip ? std::min(*m_shortestRoundTrip, sample) : sample;
    // What a queue on the way is judged against: not the first sample, which nothing can show to
    // be a packet that overtook the rest (or its answer that did), nor one under half the round
    // trip; else one such sample would make every later round trip look queued.
    if (m_roundTrip && sample * 2 >= *m_roundTrip) {
        if (m_recentRoundShortest.empty())
            m_baseRoundTrip = m_baseRoundTrip ? std::min(*m_baseRoundTrip, sample) : sample;
        noteRoundSample(sample);
    }
    if (!m_roundTrip) {
        m_roundTrip = sample;
        m_roundTripSpread = sample / 2;
        return;
    }
    m_roundTripSpread = (m_roundTripSpread * 3 + std::chrono::abs(*m_roundTrip - sample)) / 4;
    m_roundTrip = (*m_roundTrip * 7 + sample) / 8;
}

std::chrono::nanoseconds PunchTransport::timeoutFor(int attempts) const
{
    const std::chrono::nanoseconds scheduled = timeoutAfter(attempts);
    const int doublings = std::clamp(attempts - 1, 0, 4);
    // Never sooner than the schedule, and past the measured round trip by what it swings.
    const auto measured = [&] { return std::max(scheduled, (*m_roundTrip + 4 * m_roundTripSpread) * (1 << doublings)); };
    if (peerNamesPackets())
        return m_roundTrip ? measured() : scheduled;
    // Before the path is timed, a second once the peer has answered at all while more than a
    // few packets are out: a first window may queue well past a quarter second on a narrow
    // path, and a packet resent then was only late. A few packets (a handshake's line) queue
    // nowhere, and the other end may close a link whose first line is slow to come: they keep
    // to the schedule, as does everything towards a peer never heard from.
    if (!m_roundTrip) {
        const bool queues = m_heardFromPeer && m_unacked.size() > size_t(untimedFrom);
        return queues ? std::max(scheduled, std::chrono::nanoseconds(untimedTimeout)) : scheduled;
    }
    return measured();
}

void PunchTransport::followCumulative(quint32 ack, bool released, bool isAck)
{
    if (released) {
        m_sameAcks = 0;
        m_lateSameAcks = 0;
        if (!m_fillingUntil)
            return;
        if (ack >= *m_fillingUntil) {
            m_fillingUntil.reset();
            return;
        }
        if (m_shortestRoundTrip && m_clock.now() - m_lastResendAt < *m_shortestRoundTrip / 2) {
            // Back sooner than the path carries a resend there and an answer back: it answers the
            // first sending, which was only late or overtaken. Nothing shows a gap, and the
            // peer's path reorders more than was allowed for.
            m_fillingUntil.reset();
            m_sameAcksNeeded = std::min(m_sameAcksNeeded * 2, maxDuplicateAcks);
            return;
        }
        // While gaps are filled, an acknowledgement that stops at a packet sent before the
        // filling began shows the next gap: that packet left before the one that just arrived
        // and would have arrived before it.
        if (!m_unacked.empty() && m_unacked.front().sentAt < m_fillingSince)
            resendFirst();
        return;
    }
    if (!isAck || m_unacked.empty() || ack != m_unacked.front().seq - 1)
        return;
    if (m_fillingUntil) {
        // Later than the front's latest sending could be answered, acknowledgements that still
        // stop at it answer what left after that sending: it was lost as well, and waiting for
        // its timeout would hold every gap behind it for a doubled wait.
        if (m_roundTrip && m_clock.now() - m_unacked.front().sentAt > *m_roundTrip + reorderAllowance &&
            ++m_lateSameAcks >= m_sameAcksNeeded)
            resendFirst();
        return;
    }
    if (++m_sameAcks < m_sameAcksNeeded)
        return;
    m_fillingUntil = m_nextSeq - 1;
    m_fillingSince = m_clock.now();
    resendFirst();
}

void PunchTransport::resendFirst()
{
    Outstanding &first = m_unacked.front();
    const auto now = m_clock.now();
    if (first.resent && m_roundTrip && now - first.sentAt < *m_roundTrip)
        return;
    first.sentAt = m_lastResendAt = now;
    m_lateSameAcks = 0;
    ++first.attempts;
    first.resent = false;
    sendPacket(Kind::data, first.seq, first.payload);
    noteTransmission(first.seq);
}

void PunchTransport::noteTransmission(quint32 seq)
{
    ++m_dataTransmissions;
    if (peerNamesPackets() || !m_heardFromPeer)
        return;
    // Answers that stopped coming leave their transmissions here: the matching starts afresh.
    if (m_flights.size() >= size_t(4 * window)) {
        m_flights.clear();
        m_answers.clear();
    }
    m_flights.push_back({seq, m_clock.now()});
}

void PunchTransport::noteAnswer()
{
    // An answer while nothing is in flight answers an `open`, or a packet already settled.
    if (peerNamesPackets() || m_flights.empty())
        return;
    m_answers.push_back(m_clock.now());
    matchAnswers();
}

void PunchTransport::noteAnswerRoundTrip(std::chrono::nanoseconds sample)
{
    m_answerRoundTrips.push_back(sample);
    if (m_answerRoundTrips.size() > answerSamples)
        m_answerRoundTrips.pop_front();
}

void PunchTransport::matchAnswers()
{
    if (!m_roundTrip)
        return; // nothing to tell transmissions apart by yet
    // The next answer's round trip lies within the largest recent change (or the smoothed
    // spread before there are two) of the latest one.
    std::chrono::nanoseconds predicted = *m_roundTrip;
    std::chrono::nanoseconds spread = m_roundTripSpread;
    if (!m_answerRoundTrips.empty())
        predicted = m_answerRoundTrips.back();
    if (m_answerRoundTrips.size() >= 2) {
        // The largest change but for the two largest: one packet overtaking others changes the
        // round trip twice, away and back, and says nothing of the rest.
        std::vector<std::chrono::nanoseconds> changes;
        for (size_t i = 1; i < m_answerRoundTrips.size(); ++i)
            changes.push_back(std::chrono::abs(m_answerRoundTrips[i] - m_answerRoundTrips[i - 1]));
        std::sort(changes.begin(), changes.end());
        spread = changes[changes.size() > 3 ? changes.size() - 3 : changes.size() - 1];
    }
    // Only where answers keep to their round trip closer than transmissions are spaced does an
    // answer that is late for one transmission show it lost rather than delayed.
    // Packets that leave together (an unpaced path) are never told apart.
    const bool timingTells = *m_roundTrip >= pacedFrom && spread * 2 <= pacedSpacing();
    spread += answerMargin;
    const auto soonest = predicted - spread;
    const auto latest = predicted + spread;
    while (!m_flights.empty() && !m_answers.empty()) {
        const Flight first = m_flights.front();
        const PunchClock::TimePoint at = m_answers.front();
        if (at < first.sentAt + soonest) {
            m_strayShare += (1 - m_strayShare) / answerSamples;
            m_answers.pop_front(); // too soon for it: it answers a transmission settled before
            continue;
        }
        // The path keeps order, so an answer is the first unmatched transmission's, unless that
        // one was lost. Too soon for the next one, it can only be the first one's.
        const bool onlyFirst = m_flights.size() == 1 || at < m_flights[1].sentAt + soonest;
        if (!onlyFirst && at > first.sentAt + latest) {
            // Later than the first one's answer could be: it answers a later one, and the first
            // one, or its answer, was lost.
            m_flights.pop_front();
            if (timingTells)
                resendLost(first.seq, first.sentAt);
            continue;
        }
        // The first one's, or, where the timing cannot tell, taken as its.
        m_flights.pop_front();
        m_answers.pop_front();
        m_strayShare -= m_strayShare / answerSamples;
        // Its round trip bounds where the next answer may fall; the stream's own timers keep to
        // what cumulative acknowledgements measure, so a wrong match costs at most a resend.
        noteAnswerRoundTrip(std::chrono::duration_cast<std::chrono::nanoseconds>(at - first.sentAt));
    }
}

void PunchTransport::resendLost(quint32 seq, PunchClock::TimePoint sentAt)
{
    if (!mayResendLost() || m_strayShare > maxStrayShare || m_unacked.empty() || seq < m_unacked.front().seq ||
        seq >= m_nextSeq)
        return;
    Outstanding &packet = m_unacked[seq - m_unacked.front().seq];
    // Once per timed transmission, so a packet that never gets through still ends the stream
    // on its timer; and a later sending is matched by itself.
    if (packet.sentAt != sentAt || packet.resent)
        return;
    packet.sentAt = m_clock.now();
    packet.resent = true;
    sendPacket(Kind::data, packet.seq, packet.payload);
    noteTransmission(packet.seq);
}

void PunchTransport::resendOvertaken()
{
    if (!m_roundTrip)
        return;
    const auto now = m_clock.now();
    const std::chrono::nanoseconds allowance = m_pathReorders ? reorderAllowance : inOrderAllowance;
    const auto overtakenBefore = m_latestReceivedSentAt - allowance;
    const qint64 lostBefore = m_lostOutstanding;
    for (Outstanding &packet : m_unacked) {
        // First transmissions go out in sequence order, and any later sending is later still:
        // past the first one sent too late to count as overtaken, none can.
        if (packet.attempts == 1 && !packet.resent && packet.sentAt >= overtakenBefore)
            break;
        // Lost when a packet sent clearly after it has arrived and a round trip has passed.
        if (packet.received || packet.lost != Outstanding::Lost::no || packet.sentAt >= overtakenBefore ||
            now - packet.sentAt < *m_roundTrip + allowance)
            continue;
        // A packet that never gets through ends the stream on its timer.
        if (packet.attempts + 1 >= maxTransmissions)
            continue;
        // A repair lost as well, by what left after it: waiting for its timeout would hold the
        // whole window behind it.
        markLost(packet, Outstanding::Lost::overtaken);
    }
    if (m_lostOutstanding > lostBefore)
        pump();
}

bool PunchTransport::accept(const PunchPacket &packet)
{
    const quint64 seq = packet.seq;
    if (seq < m_expected)
        return false; // a duplicate
    if (seq == m_expected) {
        ++m_expected;
        if (!isHeld(m_expected)) {
            deliver(packet.payload);
            return true;
        }
        // The run the packet completes goes out in one delivery, gathered into one buffer.
        qsizetype total = packet.payload.size();
        for (quint64 next = m_expected; isHeld(next); ++next)
            total += heldSlot(next).payload.size();
        QByteArray delivery;
        delivery.reserve(total);
        delivery.append(packet.payload);
        for (; isHeld(m_expected); ++m_expected) {
            Held &held = heldSlot(m_expected);
            delivery.append(held.payload);
            held = Held{};
        }
        deliver(std::move(delivery));
        return true;
    }
    if (seq <= quint64(m_expected) + reorderSpan) {
        if (m_reorder.empty())
            m_reorder.resize(reorderSlots);
        Held &held = heldSlot(seq);
        const bool fresh = held.seq != packet.seq;
        held = Held{packet.seq, packet.payload};
        m_highestHeld = std::max(m_highestHeld, seq);
        return fresh;
    }
    return false; // beyond the window
}

void PunchTransport::deliver(QByteArray bytes)
{
    if (bytes.isEmpty() || m_state == State::closing)
        return;
    if (!m_consumerStarted) {
        m_held.append(bytes);
        return;
    }
    deliverBytes(bytes);
}

void PunchTransport::receive(const PunchPacket &packet, const PeerEndpoint &from)
{
    if (m_state == State::closed || m_state == State::created || packet.session != m_session)
        return;
    // Only a client opens, so an `open` reaching a client is no packet of its peer. A packet
    // of this end's own that the path bounced back would name what only the peer may name,
    // release what the peer never had, or end the stream: it is no sign of the peer either.
    if ((packet.kind == Kind::open && m_role == Role::client) || isOwnEcho(packet))
        return;
    QPointer<PunchTransport> self(this);
    m_lastHeardAt = m_clock.now();
    m_heardFromPeer = true;

    // Counted before the acknowledgement pumps, so what it lets out follows the latest rate.
    if (!peerNamesPackets() && packet.kind == Kind::ack && packet.seq == 0)
        countAnswer(packet.ack);
    // Named before the acknowledgement releases it, so that a packet that arrived in order
    // times the path as well as one held past a gap.
    const bool names = packet.kind == Kind::ack && packet.seq != 0;
    if (names) {
        noteReceived(packet.seq, true);
        for (const quint32 earlier : namedEarlier(packet.payload))
            noteReceived(earlier, false);
        noteHeldRanges(packet.payload);
        if (!self || m_state == State::closed)
            return;
        // What arrived is out of flight, though the gap holds the acknowledgement back.
        if (packet.ack == 0)
            pump();
        if (!self || m_state == State::closed)
            return;
    }
    bool advanced = applyAck(packet.ack);
    if (!self || m_state == State::closed)
        return;
    if (!peerNamesPackets() && packet.seq == 0) {
        followCumulative(packet.ack, advanced, packet.kind == Kind::ack);
        if (!self || m_state == State::closed)
            return;
        if (packet.kind == Kind::ack)
            noteAnswer();
    }
    if (names)
        resendOvertaken();
    // What the acknowledgement of a data packet names: the packet, when it is kept or was
    // delivered already; 0 for one dropped beyond the reorder buffer.
    const quint32 named = packet.kind == Kind::data && quint64(packet.seq) <= quint64(m_expected) + reorderSpan
        ? packet.seq
        : 0;
    if (packet.kind == Kind::data)
        advanced = accept(packet) || advanced;
    if (!self || m_state == State::closed)
        return;
    // A packet that brings nothing new could be a replay from anywhere: only one that moves
    // the stream forward may move where the stream sends.
    if (advanced && from != m_peer) {
        qCInfo(lcPunch, "peer moved from %s to %s", qUtf8Printable(m_peer.text()), qUtf8Printable(from.text()));
        m_peer = from;
    }

    switch (packet.kind) {
    case Kind::open: sendPacket(Kind::ack); break;
    case Kind::data:
        // The packets named just before ride along, so one lost acknowledgement does not have a
        // packet that arrived sent again. A peer that reads no payload in an `ack` loses nothing.
        sendPacket(Kind::ack, named, namedPayload());
        if (named != 0) {
            m_namedBefore[m_namedNext] = named;
            m_namedNext = (m_namedNext + 1) % m_namedBefore.size();
        }
        break;
    case Kind::fin: {
        // An end that gave up says so past its mark, and repeats nothing.
        const bool gaveUp = packet.payload.size() > 1 && packet.payload.at(1) == gaveUpMark;
        const std::optional<QString> reason =
            gaveUp ? std::optional<QString>(LinkText::lostConnection.toString()) : std::nullopt;
        if (m_state == State::closing) {
            // The answer to our own fin, or both ends closing at once.
            teardown(reason, false);
        } else {
            // The closing end stops repeating its fin. The answer is bare, as an ended session's
            // table answers, so that a closing end already let go does not answer it in turn.
            if (!gaveUp) {
                m_port->send(PunchPacket{Kind::fin, m_session, 0, 0, {}}.encode(m_key), m_peer);
                m_lastSentAt = m_clock.now();
            }
            teardown(reason, true);
        }
        break;
    }
    case Kind::ping:
    case Kind::pong:
    case Kind::ack: break;
    }
}

void PunchTransport::scheduleTick()
{
    if (m_ticking)
        return;
    m_ticking = true;
    m_clock.timers->after(tickInterval, this, [this] {
        m_ticking = false;
        tick();
    });
}

void PunchTransport::tick()
{
    if (m_state == State::closed)
        return;
    QPointer<PunchTransport> self(this);
    const HeldSends retransmissions(m_port);
    const auto now = m_clock.now();
    const bool notify = m_state != State::closing;
    if (now - m_lastHeardAt > idleLimit) {
        teardown(QString(timedOutText), notify);
        return;
    }
    if (m_role == Role::client && !m_heardFromPeer && now - m_lastSentAt >= openInterval)
        sendPacket(Kind::open);
    // A tick long after the one before comes out of a stall of this thread: the answers that
    // arrived meanwhile are read before anything is taken for lost.
    // Only one tick in a row is skipped: a thread so busy that every tick comes late still
    // resends.
    const bool stalled = m_lastTickAt && now - *m_lastTickAt > 2 * tickInterval;
    m_lastTickAt = now;
    const bool skip = stalled && !m_skippedTick;
    m_skippedTick = skip;
    // Nothing is resent on a skipped tick, before the answers that waited meanwhile are read.
    if (!skip && peerNamesPackets()) {
        bool probed = false;
        const qint64 lostBefore = m_lostOutstanding;
        for (Outstanding &packet : m_unacked) {
            // A packet the peer named is held past its gap and is never sent again: its own
            // echoes are refused before they reach a stream, so only the peer can have named it.
            // One found lost already waits for room in the window.
            if (packet.received || packet.lost != Outstanding::Lost::no ||
                now - packet.sentAt < timeoutFor(packet.attempts))
                continue;
            // Sent after everything named so far: on a path whose queues grew it may only be
            // late, as may all that followed it. One goes as a probe; its answer shows which of
            // the rest were overtaken, and they go then.
            if (packet.sentAt > m_latestReceivedSentAt && std::exchange(probed, true))
                continue;
            if (packet.attempts >= maxTransmissions) {
                giveUp(packet.seq, notify);
                return;
            }
            // Nothing heard since it left: the path, not a queue, lost it.
            if (m_lastHeardAt <= packet.sentAt)
                notePathSilent();
            markLost(packet, Outstanding::Lost::timedOut);
        }
        if (m_lostOutstanding > lostBefore)
            pump();
        if (!self || m_state == State::closed)
            return;
    } else if (!skip && !m_unacked.empty()) {
        // Only the oldest packet can be known lost; its wait starts again whenever the peer
        // shows progress, since everything behind it waits on it too.
        const Outstanding &first = m_unacked.front();
        if (now - std::max(first.sentAt, m_lastReleaseAt) >= timeoutFor(first.attempts)) {
            if (first.attempts >= maxTransmissions) {
                giveUp(first.seq, notify);
                return;
            }
            m_fillingUntil = m_nextSeq - 1;
            m_fillingSince = now;
            m_sameAcks = 0;
            resendFirst();
        }
    }
    if (m_finSent && now - m_finSentAt >= timeoutAfter(m_finAttempts)) {
        if (m_finAttempts >= maxTransmissions) {
            teardown(std::nullopt, false);
            return;
        }
        sayFin();
    }
    if (now - m_lastSentAt >= keepAliveAfter)
        sendPacket(Kind::ping);
    if (self)
        scheduleTick();
}

void PunchTransport::sayFin()
{
    m_finSent = true;
    ++m_finAttempts;
    m_finSentAt = m_clock.now();
    sendPacket(Kind::fin);
}

void PunchTransport::giveUp(quint32 seq, bool notify)
{
    qCInfo(lcPunch, "punched stream gave up: packet %u went unanswered after %d transmissions", seq,
           maxTransmissions);
    sendPacket(Kind::fin, 0, QByteArray(1, gaveUpMark));
    m_finSent = true;
    teardown(LinkText::lostConnection.toString(), notify);
}

void PunchTransport::teardown(const std::optional<QString> &reason, bool notify)
{
    if (m_state == State::closed)
        return;
    m_state = State::closed;
    m_unacked.clear();
    m_namedOutstanding = 0;
    m_lostOutstanding = 0;
    m_backlog.clear();
    m_backlogStart = 0;
    m_reorder = {};
    if (reason)
        qCInfo(lcPunch, "punched stream closed: %s", qUtf8Printable(*reason));
    QPointer<PunchTransport> self(this);
    if (const auto hook = std::exchange(onTeardown, nullptr))
        hook();
    if (!self)
        return;
    onSendProgress = nullptr;
    if (!notify) {
        onBytes = nullptr;
        onClosed = nullptr;
        return;
    }
    // Bytes held for a consumer that has not started yet go first; the end follows them.
    if (m_consumerStarted)
        finish(reason);
    else
        m_pendingEnd = reason;
}

} // namespace kestrel
