#pragma once

#include "host/turns/coordination.h"
#include "host/turns/turnbackend.h"
#include "host/turns/turnevents.h"

namespace kestrel::TurnRunner {

// How a pump ended: the turn's session went idle, the pump reported a failure, or the event
// stream finished.
enum class PumpEnd { idle, failed, streamEnded };

// A pump's end, or the error the event stream failed with.
using PumpOutcome = Result<PumpEnd, AdapterError>;

struct PumpHooks {
    InvocationFailure *failure = nullptr;   // turn mode: errors of the prompt post
    std::function<void()> onActivity;       // an event concerns a followed session
    std::function<void(bool)> onWaiting;    // the user is (no longer) being asked something
};

// Turns OpenCode's events for `session` into wire events until the session goes idle or fails
// (turn mode, ending with "done") or the stream ends (both modes). In watch mode (`isTurn`
// false) it never ends on idle or error and forwards the user's own prompts too.
//
// Cancelling `cancel` makes the pump return at its next suspension without emitting anything
// more; its value is then meaningless.
QCoro::Task<PumpOutcome> pump(EventStream events, QString session, QString directory, TurnBackend &backend,
                              PumpHooks hooks, bool isTurn, TurnEmit emit, Timers &clock, CancelToken cancel);

inline constexpr std::chrono::milliseconds partInterval{100};
// How long a turn's end waits for OpenCode's summary to name the files the turn patched.
inline constexpr std::chrono::milliseconds summaryWait{3000};

} // namespace kestrel::TurnRunner
