#include "host/turns/sessionwatch.h"

#include "host/turns/eventpump.h"

namespace kestrel {

QCoro::Task<> watchLoop(QString session, QString directory, TurnBackendProvider provider, TurnEmit emit,
                        CancelToken cancel, Timers &clock)
{
    while (!cancel->isCancelled()) {
        std::shared_ptr<TurnBackend> backend = provider();
        if (backend) {
            EventStream stream = backend->events(directory, [] {});
            const int hook = cancel->onCancel([weak = std::weak_ptr<EventQueue>(stream)] {
                if (auto queue = weak.lock())
                    queue->cancel();
            });
            // Its end (the stream finished or failed) is not reported: the next subscription follows.
            auto pumping = TurnRunner::pump(stream, session, directory, *backend, {}, false, emit, clock, cancel);
            const TurnRunner::PumpOutcome ignored = co_await pumping;
            (void)ignored;
            cancel->remove(hook);
        }
        if (cancel->isCancelled())
            break;
        auto pause = clock.sleep(watchRetryDelay, cancel);
        co_await pause;
    }
}

} // namespace kestrel
