#pragma once

#include "kit/net/peerendpoint.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The two pure halves of asking a public STUN server under which address and port the
// internet sees a UDP socket: the Binding request, and reading the answer to it.
namespace kestrel {

inline constexpr quint16 stunServerPort = 19302;
inline constexpr qsizetype stunTransactionIdSize = 12;

struct StunBindingRequest {
    QByteArray bytes;         // 20 bytes, no attributes
    QByteArray transactionId; // the 12 random bytes inside it, to match the answer by
};

// A new request with a transaction id from the secure random source: an answer that
// anyone on the path could predict would let them plant a false public address.
StunBindingRequest stunBindingRequest();

// The public endpoint a Binding success response reports in its IPv4 XOR-MAPPED-ADDRESS,
// when the datagram answers transactionId; nothing for anything else. The datagram comes
// from anyone, so every length is checked against what was received.
std::optional<PeerEndpoint> parseStunBindingResponse(QByteArrayView datagram, QByteArrayView transactionId);

} // namespace kestrel
