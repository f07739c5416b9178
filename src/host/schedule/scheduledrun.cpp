// A scheduled run: the tries of one fired task, and the relay that keeps the failures of
// repeated tries out of the live turn's events.
#include "host/schedule/scheduledrun.h"

#include "host/turns/turnfailure.h"
#include "host/turns/turnrunner.h"
#include "kit/schedule/retrypolicy.h"

namespace kestrel {

QCoro::Task<> TurnRunner::runScheduled(Wire::Request request, std::shared_ptr<TurnBackend> backend,
                                       std::shared_ptr<Scheduler::Attempt> attempt, bool isLast, TurnEmit emit,
                                       Timers &clock)
{
    TurnEmit relaying = [attempt, isLast, emit = std::move(emit)](const Wire::Event &event) {
        Scheduler::relay(event, *attempt, isLast, emit);
    };
    co_await TurnRunner::run(std::move(request), std::move(backend), std::move(relaying), clock);
}

void Scheduler::relay(const Wire::Event &event, Attempt &attempt, bool isLast, const TurnEmit &emit)
{
    if (attempt.ended)
        return;
    if (event.is(Wire::EventKind::status)) {
        if (event.session)
            attempt.sessionID = event.session;
        emit(event);
    } else if (event.is(Wire::EventKind::failed)) {
        attempt.failure = event;
    } else if (event.is(Wire::EventKind::done)) {
        attempt.ended = true;
        if (attempt.failure && !isLast && attempt.failure->transient.value_or(false)) {
            attempt.retrying = true;
            return;
        }
        if (attempt.failure)
            emit(*attempt.failure);
        emit(event);
    } else {
        emit(event);
    }
}

QCoro::Task<Scheduler::RunOutcome> Scheduler::attempt(Wire::Request request, TurnBackendProvider backends,
                                                      TurnEmit emit, Timers &clock, TryRunner runTry,
                                                      std::shared_ptr<const Stop> stop)
{
    if (!runTry)
        runTry = &TurnRunner::runScheduled;
    const CancelToken stopToken = stop ? stop->token : nullptr;
    constexpr std::size_t tries = RetryPolicy::delays.size() + 1;
    for (std::size_t i = 0;; ++i) {
        const bool last = i + 1 == tries;
        // Checked before every try but the first: the try under way when the stop came has
        // already reached the provider, the ones after it never do.
        if (i > 0 && stop && stop->requested()) {
            TurnRunner::fail(stop->reason, false, emit);
            co_return RunOutcome{false, stop->reason, request.session};
        }
        // Asked afresh for every try: OpenCode may have come up, or restarted, meanwhile.
        auto backend = backends ? backends() : nullptr;
        if (!backend) {
            if (last) {
                TurnRunner::fail(openCodeDownText(), false, emit);
                co_return RunOutcome{false, openCodeDownText(), request.session};
            }
            co_await clock.sleep(RetryPolicy::delays[i], stopToken);
            continue;
        }

        auto attempt = std::make_shared<Attempt>();
        co_await runTry(request, backend, attempt, last, emit, clock);
        // Later tries go on in the session this one opened.
        if (attempt->sessionID)
            request.session = attempt->sessionID;

        if (!attempt->ended) {
            // The turn stopped without its "done": the live turn still has to end.
            const Wire::Event failure = attempt->failure.value_or(Wire::Event::failed(neverCompletedText()));
            emit(failure);
            emit(Wire::Event::done());
            co_return RunOutcome{false, failure.text, attempt->sessionID};
        }
        if (!attempt->retrying) {
            const auto error = attempt->failure ? attempt->failure->text : std::nullopt;
            co_return RunOutcome{!attempt->failure.has_value(), error, attempt->sessionID};
        }
        co_await clock.sleep(RetryPolicy::delays[i], stopToken);
    }
}

} // namespace kestrel
