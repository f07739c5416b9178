#pragma once

#include "host/opencode/adaptererror.h"
#include "kit/core/timers.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace kestrel {

// The three small pieces of state a turn's post, pump and watchdog share. All of them live on
// the main thread, so each call runs alone without a lock.

// The first error of the prompt post, which the pump reports at its next event.
class InvocationFailure {
public:
    const std::optional<AdapterError> &error() const { return m_error; }
    void setError(AdapterError error) { m_error = std::move(error); }

private:
    std::optional<AdapterError> m_error;
};

// When the turn last showed a sign of life, and whether it waits for the user (then the
// watchdog does not judge it).
class ActivityClock {
public:
    explicit ActivityClock(Timers &clock) : m_clock(clock), m_last(clock.wallNow()) {}

    Timers::WallTime last() const { return m_last; }
    bool held() const { return m_held; }

    void touch() { m_last = m_clock.wallNow(); }
    // Stamps `last` both ways, so the silence counts afresh from the question and the answer.
    void hold(bool flag)
    {
        m_held = flag;
        m_last = m_clock.wallNow();
    }

private:
    Timers &m_clock;
    Timers::WallTime m_last;
    bool m_held = false;
};

// A one-shot gate the turn waits on until OpenCode's event stream is connected, for at most
// the given time. It opens once and stays open.
class AsyncStreamGate : public std::enable_shared_from_this<AsyncStreamGate> {
public:
    static std::shared_ptr<AsyncStreamGate> make(Timers &clock)
    {
        return std::shared_ptr<AsyncStreamGate>(new AsyncStreamGate(clock));
    }

    bool isOpen() const { return m_opened; }
    void open();
    // Returns once the gate is open or the timeout has passed; either way the gate is then
    // open for good, since an unopened gate is opened by its timer.
    QCoro::Task<> wait(std::chrono::milliseconds timeout);

private:
    explicit AsyncStreamGate(Timers &clock) : m_clock(clock) {}
    static QCoro::Task<> openAfter(std::weak_ptr<AsyncStreamGate> gate, Timers &clock,
                                   std::chrono::milliseconds timeout, CancelToken cancel);

    Timers &m_clock;
    bool m_opened = false;
    std::vector<std::shared_ptr<WakeUp>> m_waiters;
};

} // namespace kestrel
