// Readings of a punched stream across one emulated link of the tests' network namespaces, on
// real sockets: the sender on the public segment, the reader behind the NAT whose public link
// loses, delays and swings. Three readers: this side's own punched client, a phone that keeps to
// the stream's description (cumulative acknowledgements, a 127-packet reorder buffer, none of
// this side's transport code: its own datagrams on a plain Qt socket), and TCP as the anchor.
// Every reader runs on this thread's event loop; the link on the lab's emulator thread. Needs
// root.
#pragma once

#include "support/netlab.h"

#include <QByteArray>

#include <chrono>
#include <functional>
#include <vector>

namespace kestrel::test {

// One reading: how long it took from the first byte sent (TCP: from its connect) to the last one
// delivered, and of the data packets that reached the reader, how many it had already (sent
// twice needlessly).
struct Reading {
    bool complete = false;
    double seconds = 0;
    qint64 dataPackets = 0;
    qint64 duplicates = 0;
    qint64 beyondBuffer = 0; // the phone's: data packets past its reorder buffer, dropped
    qint64 streamBytes = 0;  // what the stream carried to the reader

    double bytesPerSecond(qint64 bytes) const { return seconds > 0 ? double(bytes) / seconds : 0; }
    double duplicateShare() const { return dataPackets > 0 ? double(duplicates) / double(dataPackets) : 0; }
};

// Spins the event loop until done() holds or `limit` passes; whether done() held.
bool spinUntil(const std::function<bool()> &done, std::chrono::seconds limit);

// The data packets a reader gets, those it had already, and the bytes of those it had not.
class DataCount {
public:
    void note(quint32 seq, qsizetype bytes);
    qint64 packets() const { return m_packets; }
    qint64 duplicates() const { return m_duplicates; }
    qint64 bytes() const { return m_bytes; }

private:
    std::vector<bool> m_seen;
    qint64 m_packets = 0;
    qint64 m_duplicates = 0;
    qint64 m_bytes = 0;
};

// Each reads `bytes` from a sender on the public segment, from behind the NAT of host A, and
// checks they all arrived in order; past `limit` the reading is incomplete.
Reading readWithOwnClient(NetLab &lab, const QByteArray &bytes, std::chrono::seconds limit);
Reading readWithCumulativeAckPhone(NetLab &lab, const QByteArray &bytes, std::chrono::seconds limit);
Reading readWithTcp(NetLab &lab, const QByteArray &bytes, std::chrono::seconds limit);

} // namespace kestrel::test
