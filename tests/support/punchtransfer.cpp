/*
 * Sends one byte array from a server transport across a simulated lossy link and measures how it
 * arrives, either at an independent cumulative-ack reader or at this side's own client transport.
 * Both transfers wire side 0 to the sender and side 1 to the reader, start the ends, queue all the
 * bytes and then step the link's clock, which is what moves the exchange along. The result is
 * filled in whether or not the limit cut the transfer short.
 */
#include "support/punchtransfer.h"

#include "kit/punch/punchtransport.h"
#include "support/cumulativeackpeer.h"

namespace kestrel::test {

namespace {

using namespace std::chrono_literals;
using Role = PunchTransport::Role;

constexpr quint64 session = 0x5eed;

// Runs the link's clock until done() holds or the limit passes; the time it took.
std::chrono::milliseconds runUntil(LossyLink &link, const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    // Time here is the link's own, so a limit of minutes costs only as long as the steps take to
    // compute.
    const auto start = link.timers.now();
    // done() is checked between steps, so the result is a multiple of 5 ms and may pass the limit:
    // with a limit of 12 ms the loop stops at 15 ms.
    while (!done() && link.timers.now() - start < limit)
        link.timers.advance(5ms);
    return link.timers.now() - start;
}

// The sender is this side's server end on side 0, answering what comes from side 1.
void routeToSender(LossyLink &link, PunchTransport &sender)
{
    link.receiver[0] = [&sender](const QByteArray &datagram, const PeerEndpoint &from) {
        if (const auto packet = PunchPacket::decode(datagram, punchKey))
            sender.receive(*packet, from);
    };
}

} // namespace

PunchTransfer transferToCumulativeAckReader(const LinkFaults &faults, const QByteArray &bytes, unsigned seed,
                                   std::chrono::milliseconds limit, const ScriptedDrop &drop)
{
    LossyLink link(faults, seed);
    // Captures by reference, which holds because the link lives only within this call, as the
    // caller's drop does.
    if (drop)
        link.drop = [&](int fromSide, const QByteArray &datagram) { return drop(link, fromSide, datagram); };
    PunchTransport sender(Role::server, session, LossyLink::endpoints[1], punchKey, link.port(0), link.clock());
    CumulativeAckPeer reader(
        session, punchKey, [&](const QByteArray &datagram) { link.port(1)->send(datagram, LossyLink::endpoints[0]); },
        link.timers);
    routeToSender(link, sender);
    // The datagram goes in still sealed, since this reader was given the session and key itself;
    // the own reader below is handed decoded packets instead.
    link.receiver[1] = [&](const QByteArray &datagram, const PeerEndpoint &) { reader.receive(datagram); };
    sender.begin();
    sender.start();
    reader.start();
    sender.send(bytes);
    PunchTransfer out;
    // Counts bytes only, so the caller still has to compare the content. Past the limit, received
    // holds whatever part had arrived.
    out.took = runUntil(link, [&] { return reader.received().size() >= bytes.size(); }, limit);
    out.received = reader.received();
    out.dataPackets = reader.dataPackets();
    out.duplicates = reader.duplicates();
    out.beyond = reader.beyondBuffer();
    out.queueDrops = link.queueDrops;
    return out;
}

PunchTransfer transferToOwnReader(const LinkFaults &faults, const QByteArray &bytes, unsigned seed,
                                  std::chrono::milliseconds limit)
{
    LossyLink link(faults, seed);
    PunchTransport sender(Role::server, session, LossyLink::endpoints[1], punchKey, link.port(0), link.clock());
    PunchTransport reader(Role::client, session, LossyLink::endpoints[0], punchKey, link.port(1), link.clock());
    QByteArray received;
    reader.onBytes = [&](const QByteArray &chunk) { received += chunk; };
    routeToSender(link, sender);
    link.receiver[1] = [&](const QByteArray &datagram, const PeerEndpoint &from) {
        if (const auto packet = PunchPacket::decode(datagram, punchKey))
            reader.receive(*packet, from);
    };
    sender.begin();
    sender.start();
    reader.begin();
    reader.start();
    sender.send(bytes);
    PunchTransfer out;
    out.took = runUntil(link, [&] { return received.size() >= bytes.size(); }, limit);
    out.received = received;
    out.queueDrops = link.queueDrops;
    return out;
}

} // namespace kestrel::test
