/*
 * Turns every attempt to open a punched path into a network error saying the Mac is unreachable.
 */
#include "kit/link/nopunchedpath.h"

#include "kit/wire/linktext.h"

namespace kestrel {

QCoro::Task<Result<std::unique_ptr<WireTransport>, PairingError>> NoPunchedPath::open(const PairedPeer &)
{
    co_return PairingError::network(LinkText::macUnreachable.toString());
}

} // namespace kestrel
