#pragma once

#include "support/punchlink.h"

#include <QByteArray>

#include <chrono>
#include <functional>

namespace kestrel::test {

// One transfer from this side's server end across a simulated link to a reader, on the link's
// own clock: the same seed gives both readers the same link.
struct PunchTransfer {
    QByteArray received;
    std::chrono::milliseconds took{0}; // until every byte arrived, or the limit
    // As a reader built from the stream's description counts them (0 for this side's reader):
    // data packets, those that brought nothing new, those past its reorder buffer.
    qint64 dataPackets = 0;
    qint64 duplicates = 0;
    qint64 beyond = 0;
    // Datagrams the link's bottleneck dropped because its queue was full.
    int queueDrops = 0;
};

// Whether the link loses a datagram a side sends, besides its own losses; sees every datagram
// as it is sent.
using ScriptedDrop = std::function<bool(LossyLink &link, int fromSide, const QByteArray &datagram)>;

// To a reader built from the stream's description (`CumulativeAckPeer`).
PunchTransfer transferToCumulativeAckReader(const LinkFaults &faults, const QByteArray &bytes, unsigned seed,
                                   std::chrono::milliseconds limit = std::chrono::minutes(15),
                                   const ScriptedDrop &drop = {});
// To this side's own client end.
PunchTransfer transferToOwnReader(const LinkFaults &faults, const QByteArray &bytes, unsigned seed,
                                  std::chrono::milliseconds limit = std::chrono::minutes(15));

} // namespace kestrel::test
