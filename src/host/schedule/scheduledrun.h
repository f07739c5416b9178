#pragma once

#include "host/schedule/scheduler.h"
#include "host/turns/turnbackend.h"

namespace kestrel::TurnRunner {

// One try of a scheduled prompt: the turn exactly as an interactive one runs, except that
// every event it emits passes through the scheduler's relay for this try first.
QCoro::Task<> runScheduled(Wire::Request request, std::shared_ptr<TurnBackend> backend,
                           std::shared_ptr<Scheduler::Attempt> attempt, bool isLast, TurnEmit emit,
                           Timers &clock);

} // namespace kestrel::TurnRunner
