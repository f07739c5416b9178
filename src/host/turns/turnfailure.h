#pragma once

#include "host/opencode/adaptererror.h"
#include "host/turns/turnevents.h"

namespace kestrel::TurnRunner {

// The one way a turn reports a failure: "failed" (transient only when true), then "done".
inline void fail(const QString &text, bool transient, const TurnEmit &emit)
{
    Wire::failThenDone(emit, text, transient);
}

// An OpenCode call that failed, with its text and retry class.
inline void fail(const AdapterError &error, const TurnEmit &emit)
{
    fail(error.description(), error.isTransient(), emit);
}

} // namespace kestrel::TurnRunner
