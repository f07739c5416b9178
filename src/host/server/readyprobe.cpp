#include "host/server/readyprobe.h"

#include "host/server/requesthandlers.h"

namespace kestrel {

ReadyProbe::ReadyProbe(Clock clock) : m_clock(std::move(clock)) {}

QCoro::Task<OpenCodeAdapter::Outcome<Capabilities>> ReadyProbe::capabilities(OpenCodeAdapter adapter)
{
    const auto last = m_last;
    const Clock clock = m_clock;
    // A new launch of OpenCode has a new port and password, and is probed afresh.
    if (const auto &answer = *last; answer && answer->port == adapter.port() && answer->password == adapter.password()
                                    && clock() - answer->at < freshFor)
        co_return answer->capabilities;
    auto health = co_await adapter.health();
    if (!health)
        co_return health.error();
    const Capabilities capabilities = RequestHandlers::capabilities(health->version);
    *last = Answer{adapter.port(), adapter.password(), clock(), capabilities};
    co_return capabilities;
}

} // namespace kestrel
