#pragma once

#include "kit/core/result.h"
#include "kit/pairing/pairedpeer.h"
#include "kit/wire/wiretransport.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace kestrel {

// Where a link asks for a stream to a paired Mac when the local network offers none: the
// hole-punched path. It yields a running transport (its first bytes held until the link
// installs onBytes), or the error whose text the user sees unchanged.
class PunchedPath {
public:
    virtual ~PunchedPath() = default;

    virtual QCoro::Task<Result<std::unique_ptr<WireTransport>, PairingError>> open(const PairedPeer &peer) = 0;
};

} // namespace kestrel
