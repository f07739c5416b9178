// The turn requests: "prompt" and "resume" hand the link to the live-turn registry and "watch"
// to the session watch; those send the events themselves, so none goes through the reply wrapper.
#include "host/server/requestdispatch.h"

#include "host/turns/adapterturnbackend.h"
#include "host/turns/liveturns.h"
#include "host/turns/sessionwatch.h"
#include "host/turns/turnrunner.h"
#include "kit/core/log.h"

#include <QPointer>
#include <QUuid>

namespace kestrel {

namespace {

LiveTurns &turnsOf(const ServerEnvironment &env) { return env.turns ? *env.turns : LiveTurns::shared(); }

Timers &clockOf(const ServerEnvironment &env) { return env.turnClock ? *env.turnClock : Timers::system(); }

} // namespace

void RequestDispatch::prompt(const Wire::Request &request, const OpenCodeAdapter &adapter)
{
    const QString turn = request.turn.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // The turn keeps the client as it was when the prompt came, and outlives this link.
    auto backend = std::make_shared<AdapterTurnBackend>(adapter, nullptr, m_env->mcp);
    Timers *clock = &clockOf(*m_env);
    m_turnReceiver = true;
    turnsOf(*m_env).start(turn, request.project, &m_link, [request, backend, clock](TurnEmit emit) {
        return TurnRunner::run(request, backend, std::move(emit), *clock);
    });
}

void RequestDispatch::resume(const Wire::Request &request)
{
    if (!request.turn) {
        m_link.send(Wire::Event(Wire::EventKind::unknown));
        m_link.answered(); // "unknown" is the whole answer
        return;
    }
    const qint64 from = request.from.value_or(0);
    m_turnReceiver = true;
    if (turnsOf(*m_env).resume(*request.turn, &m_link, from)) {
        qCInfo(lcTurns, "resumed turn from event %lld", static_cast<long long>(from));
        return;
    }
    qCInfo(lcTurns, "resume: no such turn");
    m_link.send(Wire::Event(Wire::EventKind::unknown));
    m_link.answered();
}

void RequestDispatch::watch(const Wire::Request &request)
{
    if (!request.project || !request.session) {
        sendDone();
        return;
    }
    stopWatch();
    m_watch = Cancellation::make();
    // The watch asks for the client afresh at every subscription: OpenCode may restart meanwhile.
    const auto env = m_env;
    TurnBackendProvider provider = [env]() -> std::shared_ptr<TurnBackend> {
        const auto adapter = env->openCode();
        if (!adapter)
            return nullptr;
        return std::make_shared<AdapterTurnBackend>(*adapter, nullptr, env->mcp);
    };
    QPointer<RequestDispatch> self(this);
    watchLoop(*request.session, *request.project, std::move(provider),
              [self](const Wire::Event &event) {
                  if (self)
                      self->m_link.send(event);
              },
              m_watch, clockOf(*m_env));
}

void RequestDispatch::leaveTurns()
{
    if (std::exchange(m_turnReceiver, false))
        turnsOf(*m_env).detach(&m_link);
}

void RequestDispatch::linkClosed()
{
    stopWatch();
    stopFileWatch();
    leaveTurns();
}

void RequestDispatch::stopWatch()
{
    if (auto watch = std::exchange(m_watch, {}))
        watch->cancel();
}

} // namespace kestrel
