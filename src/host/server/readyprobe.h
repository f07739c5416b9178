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
// OpenCode one probe rather than one each. A failed probe is not kept. Main thread only.
class ReadyProbe {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds freshFor{1000};

    explicit ReadyProbe(Clock clock = &std::chrono::steady_clock::now);

    // The capabilities for OpenCode as this adapter reaches it, or why it does not answer.
    QCoro::Task<OpenCodeAdapter::Outcome<Capabilities>> capabilities(OpenCodeAdapter adapter);

private:
    struct Answer {
        int port = 0;
        std::optional<QString> password;
        std::chrono::steady_clock::time_point at;
        Capabilities capabilities;
    };

    Clock m_clock;
    // Shared with probes in flight, which may finish after the owner is gone.
    std::shared_ptr<std::optional<Answer>> m_last = std::make_shared<std::optional<Answer>>();
};

} // namespace kestrel
