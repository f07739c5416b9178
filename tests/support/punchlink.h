#pragma once

#include "kit/net/punchpacket.h"
#include "kit/net/udpsocket.h"
#include "kit/punch/punchclock.h"
#include "support/manualtimers.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace kestrel::test {

inline const QByteArray punchKey = QByteArray::fromHex("8f1c2a9e0b7d4f6a3c5e7a9b1d3f5a7c9e0b2d4f6a8c0e2a4c6e8a0c2e4a6c8e");

// A clock for punching that moves only with the test's ManualTimers.
inline PunchClock manualPunchClock(ManualTimers &timers)
{
    return PunchClock{&timers, [&timers] { return PunchClock::TimePoint(timers.now()); }};
}

// Everything a side sent, decoded, with where it went.
class RecordingPort final : public DatagramPort {
public:
    struct Sent {
        PunchPacket packet;
        PeerEndpoint to;
    };
    void send(const QByteArray &bytes, const PeerEndpoint &to) override
    {
        datagrams.push_back(bytes);
        if (auto packet = PunchPacket::decode(bytes, punchKey))
            sent.push_back({*packet, to});
    }
    std::vector<PunchPacket::Kind> kinds() const
    {
        std::vector<PunchPacket::Kind> out;
        for (const Sent &s : sent)
            out.push_back(s.packet.kind);
        return out;
    }
    std::vector<QByteArray> datagrams;
    std::vector<Sent> sent;
};

// Two sides joined by a link that loses, duplicates, delays and reorders datagrams, on a
// clock the test moves. A fixed seed makes every run the same.
struct LinkFaults {
    double loss = 0;
    double duplicate = 0;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds jitter{0}; // extra delay drawn per datagram: reorders
    // A bottleneck each way: bytes per second it passes (0: none), and the datagrams that may
    // wait for it before more are dropped.
    qint64 rate = 0;
    int queue = 0;
};

class LossyLink {
public:
    using Faults = LinkFaults;

    static inline const PeerEndpoint endpoints[2] = {{QStringLiteral("10.0.0.1"), 40001},
                                                     {QStringLiteral("10.0.0.2"), 40002}};

    explicit LossyLink(Faults faults = LinkFaults(), unsigned seed = 7) : m_faults(faults), m_rng(seed)
    {
        for (int side = 0; side < 2; ++side)
            m_ports[side] = std::make_shared<End>(this, side);
    }

    ManualTimers timers;
    PunchClock clock() { return manualPunchClock(timers); }
    std::shared_ptr<DatagramPort> port(int side) { return m_ports[side]; }

    // Called with what reaches a side and where it came from.
    std::function<void(const QByteArray &bytes, const PeerEndpoint &from)> receiver[2];
    // Drops a datagram a side sends when it says so (scripted losses).
    std::function<bool(int fromSide, const QByteArray &bytes)> drop;
    // Carries a datagram a side sends at once when it says so, past the delay and whatever
    // waits: a packet that overtakes the rest.
    std::function<bool(int fromSide, const QByteArray &bytes)> hurry;
    // Added to every datagram's delay from now on, as a route that changed adds it.
    std::chrono::milliseconds extraDelay{0};
    // Also send a copy of what a side sends back to itself, as a reflecting NAT would.
    bool reflect = false;
    std::vector<QByteArray> sentBy[2];
    int delivered = 0;
    int queueDrops = 0;

private:
    struct End final : DatagramPort {
        End(LossyLink *link, int side) : link(link), side(side) {}
        void send(const QByteArray &bytes, const PeerEndpoint &) override { link->carry(side, bytes); }
        LossyLink *link;
        int side;
    };

    void carry(int side, const QByteArray &bytes)
    {
        sentBy[side].push_back(bytes);
        if (drop && drop(side, bytes))
            return;
        std::uniform_real_distribution<double> chance(0, 1);
        if (chance(m_rng) < m_faults.loss)
            return;
        const int copies = chance(m_rng) < m_faults.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i)
            schedule(1 - side, side, bytes);
        if (reflect)
            schedule(side, 1 - side, bytes);
    }

    void schedule(int to, int from, const QByteArray &bytes)
    {
        if (hurry && hurry(from, bytes)) {
            timers.after(std::chrono::milliseconds(0), nullptr, [this, to, from, bytes] {
                ++delivered;
                if (receiver[to])
                    receiver[to](bytes, endpoints[from]);
            });
            return;
        }
        auto delay = m_faults.delay + extraDelay;
        if (m_faults.rate > 0) {
            // Datagrams leave the bottleneck one after another, in the order they reached it.
            using std::chrono::nanoseconds;
            const nanoseconds now(timers.now());
            auto &busy = m_busyUntil[from];
            busy = std::max(busy, now);
            // The queue holds `queue` datagrams of the largest size, whatever the size of this one.
            if (m_faults.queue > 0 && busy - now > nanoseconds(std::chrono::seconds(1)) * m_faults.queue *
                                                        largestDatagram / m_faults.rate) {
                ++queueDrops;
                return;
            }
            busy += nanoseconds(std::chrono::seconds(1)) * bytes.size() / m_faults.rate;
            delay += std::chrono::ceil<std::chrono::milliseconds>(busy - now);
        }
        if (m_faults.jitter.count() > 0)
            delay += std::chrono::milliseconds(
                std::uniform_int_distribution<qint64>(0, m_faults.jitter.count())(m_rng));
        timers.after(delay, nullptr, [this, to, from, bytes] {
            ++delivered;
            if (receiver[to])
                receiver[to](bytes, endpoints[from]);
        });
    }

    static constexpr qint64 largestDatagram = PunchPacket::maxPayload + 49;

    Faults m_faults;
    std::chrono::nanoseconds m_busyUntil[2]{};
    std::mt19937 m_rng;
    std::shared_ptr<End> m_ports[2];
};

} // namespace kestrel::test
