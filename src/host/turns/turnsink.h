#pragma once

#include "kit/wire/messages.h"

namespace kestrel {

// What a live turn delivers its events to: a connection. Implementers are QObjects, so a run
// holds its receiver weakly and notices when the connection is gone.
class TurnSink {
public:
    virtual ~TurnSink() = default;
    // Fire and forget: an event the link cannot carry is simply not sent on it.
    virtual void send(const Wire::Event &event) = 0;
};

} // namespace kestrel
