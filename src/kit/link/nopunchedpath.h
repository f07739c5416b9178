#pragma once

#include "kit/punch/punchedpath.h"

namespace kestrel {

// This build punches no holes: every request for a punched stream finds no path.
class NoPunchedPath final : public PunchedPath {
public:
    QCoro::Task<Result<std::unique_ptr<WireTransport>, PairingError>> open(const PairedPeer &peer) override;
};

} // namespace kestrel
