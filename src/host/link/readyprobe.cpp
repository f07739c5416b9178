#include "host/link/readyprobe.h"

#include "kit/core/wakeup.h"

#include <vector>

namespace kestrel {

// One probe under way: whom it serves, who waits for it and, once it ended, its outcome.
struct ReadyProbe::Probe {
    int port = 0;
    std::optional<QString> password;
    std::vector<std::shared_ptr<WakeUp>> waiting;
    std::optional<OpenCodeAdapter::Outcome<Capabilities>> outcome;

    bool serves(const OpenCodeAdapter &adapter) const
    {
        return port == adapter.port() && password == adapter.password();
    }
};

Capabilities ReadyProbe::offered(const QString &opencodeVersion)
{
    Capabilities c;
    c.opencodeVersion = opencodeVersion;
    c.permissions = true;
    c.questions = true;
    c.diffs = true;
    c.schedules = true;
    c.mcpManagement = true;
    return c;
}

ReadyProbe::ReadyProbe(Clock clock) : m_clock(std::move(clock)) {}

bool ReadyProbe::fresh(const OpenCodeAdapter &adapter) const
{
    // A new launch of OpenCode has a new port and password, and is probed afresh.
    const auto &answer = *m_last;
    return answer && answer->port == adapter.port() && answer->password == adapter.password()
           && m_clock() - answer->at < freshFor;
}

QCoro::Task<OpenCodeAdapter::Outcome<Capabilities>> ReadyProbe::capabilities(OpenCodeAdapter adapter)
{
    // What is returned is a copy: a task's return takes its value by moving from it.
    if (fresh(adapter)) {
        Capabilities kept = (*m_last)->capabilities;
        co_return kept;
    }
    const auto last = m_last;
    const Clock clock = m_clock;
    const auto flight = m_flight;
    const std::shared_ptr<Probe> running = *flight;
    if (running && running->serves(adapter)) {
        const auto wake = std::make_shared<WakeUp>();
        running->waiting.push_back(wake);
        co_await *wake;
        OpenCodeAdapter::Outcome<Capabilities> shared = *running->outcome;
        co_return shared;
    }
    const auto probe = std::make_shared<Probe>(Probe{adapter.port(), adapter.password(), {}, std::nullopt});
    *flight = probe;
    auto health = co_await adapter.health();
    OpenCodeAdapter::Outcome<Capabilities> outcome =
        health ? OpenCodeAdapter::Outcome<Capabilities>(offered(health->version))
               : OpenCodeAdapter::Outcome<Capabilities>(health.error());
    if (outcome)
        *last = Answer{adapter.port(), adapter.password(), clock(), *outcome};
    if (*flight == probe)
        flight->reset();
    probe->outcome = outcome;
    for (const auto &wake : probe->waiting)
        wake->fire();
    co_return outcome;
}

void ReadyProbe::warm(OpenCodeAdapter adapter)
{
    if (fresh(adapter) || (*m_flight && (*m_flight)->serves(adapter)))
        return;
    // Runs on by itself; its answer is kept for the links that ask.
    capabilities(std::move(adapter));
}

} // namespace kestrel
