/*
 * Releases waiting coroutines through one gate, opened either by open() or by a wait's own timer.
 */
#include "host/turns/coordination.h"

namespace kestrel {

void AsyncStreamGate::open()
{
    if (m_opened)
        return;
    m_opened = true;
    // The list is emptied before firing, so a waiter that resumes at once cannot disturb the loop.
    for (auto &waiter : std::exchange(m_waiters, {}))
        waiter->fire();
}

QCoro::Task<> AsyncStreamGate::wait(std::chrono::milliseconds timeout)
{
    if (m_opened)
        co_return;
    // Keeps the gate alive while this coroutine is suspended; the timer holds only a weak pointer.
    auto self = shared_from_this();
    auto waiter = std::make_shared<WakeUp>();
    m_waiters.push_back(waiter);
    auto timerCancel = Cancellation::make();
    openAfter(weak_from_this(), m_clock, timeout, timerCancel);
    co_await *waiter;
    timerCancel->cancel();
}

QCoro::Task<> AsyncStreamGate::openAfter(std::weak_ptr<AsyncStreamGate> gate, Timers &clock,
                                         std::chrono::milliseconds timeout, CancelToken cancel)
{
    co_await clock.sleep(timeout, cancel);
    // Also after a cancelled sleep: the gate is open by then, so this does nothing.
    if (auto strong = gate.lock())
        strong->open();
}

} // namespace kestrel
