#include "host/turns/sessionwatch.h"

#include "host/turns/eventpump.h"
#include "host/turns/turnfailure.h"

namespace kestrel {

namespace {

// Waits until the stream answered (it is open, or it ended before it opened) or the watch was
// cancelled.
QCoro::Task<> untilAnswered(std::shared_ptr<WakeUp> answered, CancelToken cancel)
{
    const int hook = cancel->onCancel([answered] { answered->fire(); });
    co_await *answered;
    cancel->remove(hook);
}

} // namespace

QCoro::Task<> watchLoop(QString session, QString directory, TurnBackendProvider provider, TurnEmit emit,
                        CancelToken cancel, Timers &clock)
{
    while (!cancel->isCancelled()) {
        std::shared_ptr<TurnBackend> backend = provider();
        // A folder no longer the project's is not watched: its client is told, and the watch ends.
        if (backend) {
            if (auto refused = backend->refusedFolder(directory)) {
                TurnRunner::fail(*refused, emit);
                co_return;
            }
        }
        if (backend) {
            auto answered = std::make_shared<WakeUp>();
            // A watch never ends on what it reads, so a kept connection's tail only repeats what
            // its client already shows.
            EventStream stream = backend->events(directory, [answered] { answered->fire(); }, KeptConnection::join);
            const int hook = cancel->onCancel([weak = std::weak_ptr<EventQueue>(stream)] {
                if (auto queue = weak.lock())
                    queue->cancel();
            });
            auto waiting = untilAnswered(answered, cancel);
            co_await waiting;
            // A stream that was refused or ended at once gets no pump: the client hears nothing
            // of a subscription that never was, only of the next one that opens.
            if (!cancel->isCancelled() && !stream->ended()) {
                // Its end (the stream finished or failed) is not reported: the next subscription follows.
                auto pumping = TurnRunner::pump(stream, session, directory, *backend, {}, false, emit, clock, cancel);
                const TurnRunner::PumpOutcome ignored = co_await pumping;
                (void)ignored;
            }
            cancel->remove(hook);
        }
        if (cancel->isCancelled())
            break;
        auto pause = clock.sleep(watchRetryDelay, cancel);
        co_await pause;
    }
}

} // namespace kestrel
