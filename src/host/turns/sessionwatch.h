#pragma once

#include "host/turns/turnbackend.h"
#include "kit/core/timers.h"
#include "host/turns/turnevents.h"

namespace kestrel {

// Yields the OpenCode client while the OpenCode server runs, nothing otherwise.
using TurnBackendProvider = std::function<std::shared_ptr<TurnBackend>()>;

// Follows one session for as long as a link wants it: each subscription to OpenCode's event
// stream runs the pump in watch mode once the stream is open (one refused or ended before it
// opened sends nothing), and when the stream ends, or OpenCode is not running, it subscribes
// again 2 s later with whatever client the provider gives then. Returns only once
// `cancel` fired; emits nothing after that. Watch events are not buffered anywhere.
QCoro::Task<> watchLoop(QString session, QString directory, TurnBackendProvider provider, TurnEmit emit,
                        CancelToken cancel, Timers &clock = Timers::system());

inline constexpr std::chrono::seconds watchRetryDelay{2};

} // namespace kestrel
