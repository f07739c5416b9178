#pragma once

#include "kit/net/peerendpoint.h"
#include "kit/net/punchpacket.h"
#include "kit/punch/punchclock.h"
#include "kit/wire/wiretransport.h"

#include <QByteArray>
#include <QLatin1StringView>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kestrel {

class DatagramPort;

// A reliable, ordered byte stream over the authenticated datagrams of one punched path: fixed
// chunks, a window of packets, cumulative acknowledgements, retransmission with back-off, a
// reorder buffer, a keep-alive, an idle limit and an acknowledged fin. One class serves both
// ends; only the client announces the stream with `open` until the server answers.
//
// Each `ack` also names, in its otherwise unused sequence field, the data packet it answers,
// and in its payload the `namedAlong` it named before and the runs it holds past its gap, so
// lost acknowledgements, even many in a row (a reader that falls behind answers a backlog at
// once, and a queue on the way drops the burst), cost no resend.
// A peer whose acknowledgements name packets holds `reorderSpan` packets ahead of a gap, so the
// window widens to `wideWindow` for it, a packet (or its repair) sent well before one it has
// received is sent again at once rather than after its timeout, and a packet it has named is
// never sent again: it waits past the gap for the acknowledgement to reach it. Timeouts follow
// the measured round trip. A peer whose acknowledgements name none
// (0 there) may hold only 127 packets ahead of a gap: the window stays at `window` for it, and
// what is in flight keeps within what its answers show it takes, so a reader slower than this
// side is never flooded past its socket buffer. Its acknowledgements tell where its first gap
// is, and since it answers every data packet at once and a path keeps order, their count and
// timing tell which packets past that gap arrived: the packets go out spaced, and each answer is
// matched, in order, to the transmission whose round trip it fits. A transmission that an answer
// to a later one has passed is lost, and sent again at once. Where the timing cannot tell two
// transmissions apart, the answer counts for the earlier one, so a doubt never resends anything.
// On a path whose round trips swing by as much as packets are spaced, whose answers come too soon
// for any transmission (it reorders), or once more than one in `needlessShare` packets sent were
// sent again needlessly, answers tell nothing, and only the packet the acknowledgements stop at
// is sent again: after `duplicateAcks` acknowledgements that stop at it, on an acknowledgement
// that moves up to the next gap while gaps are being filled, after as many that stop at it later
// than its latest sending could have been answered (that sending was lost too), or on its
// timeout, which follows the measured round trip.
//
// Its maker (listener or client) begins it, routes every authenticated packet of its session
// to receive(), and learns of its end through onTeardown. Its consumer installs the callbacks
// and calls start(): bytes that arrive before then are held for it.
class PunchTransport final : public WireTransport {
    Q_OBJECT
public:
    enum class Role { client, server };
    enum class State { created, running, closing, closed };

    static constexpr int window = 128;
    static constexpr int wideWindow = 1024;
    static constexpr quint32 reorderSpan = 1023;
    static constexpr int maxTransmissions = 12;
    static constexpr std::chrono::milliseconds tickInterval{100};
    static constexpr std::chrono::milliseconds openInterval{250};
    static constexpr std::chrono::milliseconds firstTimeout{250};
    static constexpr std::chrono::milliseconds longestTimeout{2000};
    // The wait for the oldest packet's acknowledgement, towards a peer that names none, before
    // the path's round trip is known, while more than `untimedFrom` packets are out.
    static constexpr std::chrono::milliseconds untimedTimeout{1000};
    static constexpr int untimedFrom = 4; // packets out
    // How long past the round trip a packet overtaken by a received one is given before it is
    // sent again: packets may arrive out of order by this much without being resent.
    // Until a packet has arrived after one sent later than it, the path keeps order, and a gap
    // is repaired sooner: on a lossy link every gap holds what the peer may take past it.
    static constexpr std::chrono::milliseconds reorderAllowance{30};
    static constexpr std::chrono::milliseconds inOrderAllowance{5};
    // Packets named that early in a row show the round trip fell rather than packets overtaking.
    static constexpr int earlyBeforeFall = 8;
    // Over a round trip of at least `pacedFrom`, at most `pacedBurst` packets leave at once.
    static constexpr int pacedBurst = 16;
    static constexpr std::chrono::milliseconds pacedFrom{10};
    // Acknowledgements that stop at one packet, from a peer that names none, before it is sent
    // again; more, up to the most, on a path found to reorder further.
    static constexpr int duplicateAcks = 3;
    static constexpr int maxDuplicateAcks = 24;
    // Towards a peer that names no packet: resends found needless (the packet's acknowledgement
    // came back sooner than the resend could have been answered) may reach this share of the
    // data packets sent, beyond a few, before lost packets are no longer told by their answers.
    static constexpr int needlessShare = 50; // one in fifty
    static constexpr int needlessAllowance = 8;
    // Towards a peer that names no packet, what may be out at once is twice what its answers
    // show it takes in the path's shortest round trip, and never below `leastFlight`: a reader
    // slower than this side (a phone) then has little more than that queued for it, and its
    // socket buffer does not overflow, while a fast path soon gets the whole window (a window
    // of answers a round trip lets out two). The rate is taken per round, a round trip and at
    // least `shortestRound` long, as the most of the latest `rateRounds` rounds, so rounds
    // that a loss held back do not narrow it.
    static constexpr int leastFlight = 32;
    static constexpr std::chrono::milliseconds shortestRound{2};
    static constexpr int rateRounds = 8;
    // Packets named before that each `ack` names again in its payload, and the most runs of
    // packets held past a gap it names after them.
    static constexpr size_t namedAlong = 3;
    static constexpr size_t maxHeldRanges = 16;
    // Towards a peer that names packets, what is in flight keeps within a congestion window,
    // so a narrow path's queue is not filled until it drops. It starts at `initialCongestion`
    // and grows fourfold a round trip until `queuedBeforeGrowthEnds` round trips in a row exceed
    // the path's shortest by the margin below; once the shortest round trip of a round exceeds
    // it by the shortest over `queueDelayShare` (and at least `leastQueueDelay`), a queue stands
    // on the way: the window falls to what the round delivered over the path's own round trip
    // (the least of the latest `baseRounds` rounds' shortest), and grows by an eighth a round
    // again. The margin is wide, so round trips
    // that swing with the load at either end do not pass for a queue. A queue shorter than the
    // round trip drops packets before a round trip of delay shows: a loss the peer's answers or a
    // timeout show while some queue delay does, of a packet sent after the window was last cut,
    // cuts it once more, to what the
    // path carried over its own round trip in the best of the latest `lossRateRounds` rounds
    // (a lossy link without a queue carries what was sent, and keeps its window), and the
    // window grows again from there. Packets found lost leave the flight and are sent again
    // within the window, oldest first, ahead of new ones. A timeout while the peer is silent
    // (the path went away) restarts it from `restartCongestion`.
    static constexpr int initialCongestion = 64;
    static constexpr int restartCongestion = 4;
    static constexpr int lossRateRounds = 4;
    // A loss is the path's overflow only while a round trip within the latest `lossQueueMemory`
    // exceeded the path's own by a `lossQueueShare` of it (at least `leastQueueDelay`).
    static constexpr int lossQueueMemory = 2;
    static constexpr int lossQueueShare = 8;
    static constexpr int leastCongestion = 4;
    static constexpr int queueDelayShare = 1; // as long again as the shortest round trip
    static constexpr std::chrono::milliseconds leastQueueDelay{5};
    // While no queue stands, each packet that arrives widens the window by so many; round trips
    // past the margin in a row that end that growth within a round.
    static constexpr int slowStartGrowth = 3;
    static constexpr int queuedBeforeGrowthEnds = 8;
    // The queue delay, as a share of the path's round trip, that ends that growth.
    static constexpr int growthQueueShare = 4;
    // Rounds whose shortest round trips the path's own is the least of.
    static constexpr int baseRounds = 8;
    static constexpr std::chrono::seconds keepAliveAfter{8};
    static constexpr std::chrono::seconds idleLimit{30};

    static constexpr QLatin1StringView timedOutText{"The connection to your Mac timed out."};
    // Past the mark of a fin from an end that gave the stream up (a packet went unanswered after
    // `maxTransmissions`): its peer ends with the same reason rather than as a clean close.
    static constexpr char gaveUpMark = 'l';

    PunchTransport(Role role, quint64 session, PeerEndpoint peer, QByteArray key, std::shared_ptr<DatagramPort> port,
                   PunchClock clock, QObject *parent = nullptr);
    // A stream dropped while open says fin once and ends without notifying.
    ~PunchTransport() override;

    // Called once the stream has ended, before any later datagram is routed, so the maker
    // drops it from its table.
    std::function<void()> onTeardown;

    // The maker's start: the timer runs, and a client sends its first `open`.
    void begin();
    void receive(const PunchPacket &packet, const PeerEndpoint &from);
    // Says fin once and ends at once without notifying, dropping what is queued (the maker is
    // going away, or the peer must get nothing more).
    void abort() override;

    // The consumer's callbacks are installed: held bytes are delivered.
    void start() override;
    void send(const QByteArray &bytes) override;
    // Sends what is queued, waits for it to be acknowledged, then says fin until the peer
    // answers it, or the stream is lost or times out. Never notifies.
    void close() override;
    QString peerAddress() const override { return m_peer.host; }

    Role role() const { return m_role; }
    State state() const { return m_state; }
    quint64 session() const { return m_session; }
    PeerEndpoint peer() const { return m_peer; }
    qint64 queuedBytes() const { return m_queuedBytes; }
    qint64 ackedBytes() const { return m_ackedBytes; }
    // Not cut into packets yet; and not acknowledged yet, in flight or held by the peer past a
    // gap. A stream that ended holds nothing.
    qint64 unsentBytes() const override { return m_state == State::closed ? 0 : m_queuedBytes - m_cutBytes; }
    qint64 heldBytes() const override { return m_state == State::closed ? 0 : m_queuedBytes - m_ackedBytes; }
    std::optional<std::chrono::microseconds> roundTrip() const override
    {
        if (!m_roundTrip)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::microseconds>(*m_roundTrip);
    }

private:
    struct Outstanding {
        quint32 seq;
        QByteArray payload;
        PunchClock::TimePoint sentAt;
        int attempts;       // transmissions the timer made, the pump's first among them
        bool received = false; // an acknowledgement named it: never sent again
        bool resent = false;   // sent again before its timeout, since its last timed transmission
        // Found lost and waiting for room in the window to go again: by its timeout, or by
        // what arrived after it.
        enum class Lost { no, timedOut, overtaken } lost = Lost::no;
    };
    // A data transmission towards a peer that names no packet, until an answer is matched to it
    // or it is found lost.
    struct Flight {
        quint32 seq;
        PunchClock::TimePoint sentAt;
    };

    void sendPacket(PunchPacket::Kind kind, quint32 seq = 0, const QByteArray &payload = {});
    // Where in its payload a packet of this kind carries the mark of the end that sent it
    // (nothing: it carries none); a peer that writes no mark is never taken for this end.
    static std::optional<qsizetype> markAt(PunchPacket::Kind kind);
    char ownMark() const { return m_role == Role::client ? 'c' : 's'; }
    bool isOwnEcho(const PunchPacket &packet) const;
    // An `ack` carries, past the mark, the runs this end holds past its gap (first and last
    // sequence number each); a peer's marks what they cover as arrived.
    void appendHeldRanges(QByteArray &body);
    void noteHeldRanges(const QByteArray &payload);
    quint32 currentAck() const { return m_expected - 1; }
    void pump();
    // The next chunk of at most maxPayload bytes off the backlog, which is not empty.
    QByteArray cutChunk();
    void schedulePacedPump();
    // Whether the acknowledgement released anything.
    bool applyAck(quint32 ack);
    // An acknowledgement that names the data packet it answers (`timed`: it answers that
    // packet's arrival now), or one named before, carried along in its payload.
    void noteReceived(quint32 seq, bool timed);
    // What an `ack` carries along: the packets named in the latest acknowledgements before it.
    QByteArray namedPayload() const;
    static std::vector<quint32> namedEarlier(const QByteArray &payload);
    // Sends again, at once, what a packet received after it shows to be lost.
    void resendOvertaken();
    void sampleRoundTrip(PunchClock::TimePoint sentAt);
    // How many packets leave at once when pacing.
    int pacedBurstSize() const;
    // Between paced bursts.
    std::chrono::milliseconds pacedSpacing() const;
    bool peerNamesPackets() const { return m_window == wideWindow; }
    // Towards a peer that names packets: what is sent and not yet named, lost or not.
    qint64 inFlight() const { return qint64(m_unacked.size()) - m_namedOutstanding - m_lostOutstanding; }
    // Towards a peer that names packets: the packet leaves the flight, to go again when the
    // window has room; a loss of what left after the window's latest cut cuts it.
    void markLost(Outstanding &packet, Outstanding::Lost why);
    // Sends again what was found lost, as far as the window and the burst allow; false once
    // nothing more may leave.
    bool resendMarked(int &budget);
    // Packets found arrived, into the congestion window's round.
    void noteDelivered(qint64 packets);
    // A round trip's sample, into the current round's shortest.
    void noteRoundSample(std::chrono::nanoseconds sample);
    // A packet timed out with nothing heard from the peer since it left.
    void notePathSilent();
    std::chrono::nanoseconds queueDelayAllowed() const;
    bool queueStands(std::chrono::nanoseconds roundShortest) const;
    // How many packets may be in flight at once, those the peer holds past a gap aside.
    int flightLimit() const;
    // Towards a peer that names no packet: one of its answers, carrying `ack`, counted into the
    // delivery rate and into what the peer holds past a gap; at the end of a round, what may be
    // out at once follows.
    void countAnswer(quint32 ack);
    // Towards a peer that names no packet: an acknowledgement that released nothing (`released`
    // false) or released packets up to ack.
    void followCumulative(quint32 ack, bool released, bool isAck);
    // Sends the oldest unacknowledged packet again, counting the transmission, unless an answer
    // already showed it lost and its resend has not had a round trip yet.
    void resendFirst();
    // Towards a peer that names no packet: a data transmission, and an acknowledgement that
    // answers one of them.
    void noteTransmission(quint32 seq);
    void noteAnswer();
    // Matches answers to transmissions in order; resends what an answer passed.
    void matchAnswers();
    void noteAnswerRoundTrip(std::chrono::nanoseconds sample);
    // Sends again a packet whose transmission at `sentAt` an answer showed to be lost.
    void resendLost(quint32 seq, PunchClock::TimePoint sentAt);
    bool mayResendLost() const
    {
        return m_needlessResends <= m_dataTransmissions / needlessShare + needlessAllowance;
    }
    // The wait for the acknowledgement of a packet sent `attempts` times.
    std::chrono::nanoseconds timeoutFor(int attempts) const;
    // Whether the data packet was new to this stream.
    bool accept(const PunchPacket &packet);
    void deliver(QByteArray bytes);
    void scheduleTick();
    void tick();
    void sayFin();
    // A packet went unanswered too often: the peer hears a fin that says so, and both ends end
    // with the reason.
    void giveUp(quint32 seq, bool notify);
    void teardown(const std::optional<QString> &reason, bool notify);

    Role m_role;
    quint64 m_session;
    PeerEndpoint m_peer;
    QByteArray m_key;
    std::shared_ptr<DatagramPort> m_port;
    PunchClock m_clock;
    State m_state = State::created;

    quint32 m_nextSeq = 1;
    std::deque<Outstanding> m_unacked; // every sequence number from the oldest unacknowledged on
    int m_window = window;
    PunchClock::TimePoint m_latestReceivedSentAt{}; // the send time of the latest packet named received
    int m_earlyInARow = 0; // packets named far sooner than the round trip, one after another
    bool m_pathReorders = false; // a packet arrived after one sent later than it
    std::optional<std::chrono::nanoseconds> m_roundTrip; // smoothed, from packets sent once
    std::chrono::nanoseconds m_roundTripSpread{0};       // smoothed deviation of the samples
    // Towards a peer that names no packet: acknowledgements in a row that stopped at the oldest
    // outstanding packet, the last packet sent when gaps began to be filled (none while
    // none are), and when an acknowledgement last released something.
    int m_sameAcks = 0;
    int m_sameAcksNeeded = duplicateAcks;
    // Of them, while gaps are filled, those that came too late to answer the front's latest sending.
    int m_lateSameAcks = 0;
    std::optional<std::chrono::nanoseconds> m_shortestRoundTrip;
    PunchClock::TimePoint m_lastResendAt{};
    std::optional<quint32> m_fillingUntil;
    PunchClock::TimePoint m_fillingSince{};
    PunchClock::TimePoint m_lastReleaseAt{};
    // Transmissions and answers not matched yet, each in its order; the round trips of the
    // latest matches, whose last one and changes bound where the next answer may fall.
    std::deque<Flight> m_flights;
    std::deque<PunchClock::TimePoint> m_answers;
    std::deque<std::chrono::nanoseconds> m_answerRoundTrips;
    qint64 m_dataTransmissions = 0;
    qint64 m_needlessResends = 0;
    PunchClock::TimePoint m_nextBurstAt{}; // paced towards a peer that names no packet
    // The answers of the current round and when it began; the most answers a second of the
    // latest rounds, newest last.
    int m_roundAnswers = 0;
    PunchClock::TimePoint m_roundStart{};
    std::deque<double> m_answerRates;
    int m_flightCap = leastFlight;
    qint64 m_heldByPeer = 0; // of the unacknowledged packets, those it holds past a gap, as counted
    // The congestion window towards a peer that names packets, and its rounds: when the current
    // one began, the packets it delivered, its shortest round trip, and whether the window was
    // full at some point of it (else it is not grown: what was sent did not test it).
    double m_congestion = initialCongestion;
    bool m_slowStart = true;
    qint64 m_namedOutstanding = 0; // of the unacknowledged packets, those named
    qint64 m_lostOutstanding = 0;  // of the unacknowledged packets, those found lost, not sent again yet
    // When the window was last cut for a loss: losses of what left before then are of that event.
    PunchClock::TimePoint m_lossCutAt{};
    PunchClock::TimePoint m_queueSeenAt{}; // the latest round trip that showed a queue
    std::deque<double> m_deliveryRates; // packets a second of the latest rounds, newest last
    PunchClock::TimePoint m_congestionRoundStart{};
    qint64 m_roundDelivered = 0;
    std::optional<std::chrono::nanoseconds> m_roundShortest;
    bool m_windowFilled = false;
    bool m_roundHeldByGap = false; // the window of sequence numbers, not the congestion window, stopped the round
    int m_queuedInARow = 0; // round trips past the margin, one after another, while growing fast
    std::optional<std::chrono::nanoseconds> m_baseRoundTrip; // the path's own, with no queue
    std::deque<std::chrono::nanoseconds> m_recentRoundShortest; // of the latest rounds, newest last
    double m_strayShare = 0; // of recent answers, those too soon for any transmission
    // Handed to send and not cut into packets yet, as the sender handed it: a large send is
    // shared rather than copied, and packets are cut from it in place.
    std::deque<QByteArray> m_backlog;
    qsizetype m_backlogStart = 0; // bytes of the front piece already cut into packets
    PunchClock::TimePoint m_lastSentAt;
    qint64 m_queuedBytes = 0;
    qint64 m_cutBytes = 0; // cut into packets and sent
    qint64 m_ackedBytes = 0;

    quint32 m_expected = 1;
    // The latest packets this side named, oldest overwritten first (0: none yet).
    std::array<quint32, namedAlong> m_namedBefore{};
    size_t m_namedNext = 0;
    // Payloads received ahead of a gap, each at its sequence number modulo the slot count: all
    // held numbers lie within reorderSpan of m_expected, so no two share a slot. Made on the
    // first packet that arrives out of order.
    struct Held {
        quint32 seq = 0; // 0: the slot is free
        QByteArray payload;
    };
    static constexpr quint32 reorderSlots = reorderSpan + 1;
    std::vector<Held> m_reorder;
    quint64 m_highestHeld = 0;   // the highest sequence number ever held past a gap
    quint64 m_nextRangeFrom = 0; // where the next acknowledgement's runs begin
    Held &heldSlot(quint64 seq) { return m_reorder[size_t(seq % reorderSlots)]; }
    bool isHeld(quint64 seq) const
    {
        return !m_reorder.empty() && m_reorder[size_t(seq % reorderSlots)].seq == seq;
    }
    PunchClock::TimePoint m_lastHeardAt;
    bool m_heardFromPeer = false;

    bool m_consumerStarted = false;
    QByteArray m_held; // received before the consumer started
    std::optional<std::optional<QString>> m_pendingEnd; // an end the consumer has not heard yet
    bool m_ticking = false;
    std::optional<PunchClock::TimePoint> m_lastTickAt;
    bool m_skippedTick = false; // the latest tick came out of a stall and resent nothing
    bool m_pumpScheduled = false;

    bool m_finSent = false;
    int m_finAttempts = 0;
    PunchClock::TimePoint m_finSentAt;
};

} // namespace kestrel
