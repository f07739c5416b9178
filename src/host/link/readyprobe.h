#pragma once

#include "host/opencode/opencodeadapter.h"
#include "kit/model/capabilities.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

// The capabilities a link's "ready" and a "status" answer carry. Every link waits for them
// before its first answer, so one healthy probe serves the links and status requests of the
// next second: a burst of devices, or a workspace opening one link per request, costs
// OpenCode one probe rather than one each. Callers that ask while a probe is under way wait for
// that probe instead of starting their own, so anyone who can open a link (strangers included,
// see warm()) costs OpenCode at most one probe at a time. A failed probe is not kept. Main
// thread only.
class ReadyProbe {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds freshFor{1000};

    explicit ReadyProbe(Clock clock = &std::chrono::steady_clock::now);

    // What this build offers a client over an OpenCode of this version.
    static Capabilities offered(const QString &opencodeVersion);

    // The capabilities for OpenCode as this adapter reaches it, or why it does not answer.
    QCoro::Task<OpenCodeAdapter::Outcome<Capabilities>> capabilities(OpenCodeAdapter adapter);
    // Starts a probe unless a fresh answer or one under way will do: a link does this when it is
    // accepted, so the probe runs while the client answers the challenge and "ready" need not
    // wait for it.
    void warm(OpenCodeAdapter adapter);

private:
    struct Answer {
        int port = 0;
        std::optional<QString> password;
        std::chrono::steady_clock::time_point at;
        Capabilities capabilities;
    };
    struct Probe;

    bool fresh(const OpenCodeAdapter &adapter) const;

    Clock m_clock;
    // Shared with probes in flight, which may finish after the owner is gone.
    std::shared_ptr<std::optional<Answer>> m_last = std::make_shared<std::optional<Answer>>();
    std::shared_ptr<std::shared_ptr<Probe>> m_flight = std::make_shared<std::shared_ptr<Probe>>();
};

} // namespace kestrel
