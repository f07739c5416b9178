/*
 * Builds a running scheduler for tests on parts of its own: a recording cloud, attention, a turn
 * registry and a wake watch. The scheduler borrows pointers to them, so all live in one private
 * struct, are built before it and outlive it.
 */
#include "schedulerhost.h"

#include "host/schedule/scheduler.h"
#include "host/schedule/wakewatch.h"
#include "host/turns/adapterturnbackend.h"
#include "host/turns/liveturns.h"
#include "host/turns/recordingsink.h"
#include "kit/pairing/attention.h"
#include "support/settle.h"

namespace kestrel::test {

// Each member may use those above it: attention refers to cloud, and turns to attention.
struct SchedulerHost::Parts {
    RecordingCloud cloud;
    Attention attention{cloud};
    LiveTurns turns{attention, Timers::system()};
    WakeWatch wake{Timers::system(), [] { return WakeWatch::Reading{}; }};
    std::unique_ptr<Scheduler> scheduler;
};

SchedulerHost::SchedulerHost(std::function<std::optional<OpenCodeAdapter>()> adapter, McpRegistry *mcp, Settings &settings)
    : m_parts(std::make_unique<Parts>())
{
    TurnBackendProvider backends = [adapter, mcp]() -> std::shared_ptr<TurnBackend> {
        // The adapter is asked for at each call, so a null backend means there is none at that
        // moment.
        const auto client = adapter();
        if (!client)
            return nullptr;
        return std::make_shared<AdapterTurnBackend>(*client, nullptr, mcp);
    };
    m_parts->scheduler = std::make_unique<Scheduler>(
        std::move(backends), SchedulerOptions{&settings, &m_parts->turns, &Timers::system(), &m_parts->attention,
                                              &m_parts->wake, [] { return QTimeZone(QByteArrayLiteral("UTC")); }});
    m_parts->scheduler->start();
}

SchedulerHost::~SchedulerHost()
{
    // The scheduler goes while the parts it points to still live.
    m_parts->scheduler.reset();
    settle();
}

Scheduler *SchedulerHost::scheduler() const { return m_parts->scheduler.get(); }

} // namespace kestrel::test
