#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {
class McpRegistry;
class OpenCodeAdapter;
class Scheduler;
class Settings;
} // namespace kestrel

namespace kestrel::test {

// The Mac's scheduler as the app wires it, with a turn registry and attention of its own, in a
// unit apart: the scheduler's headers and the link's both name an EventStream.
class SchedulerHost {
public:
    SchedulerHost(std::function<std::optional<OpenCodeAdapter>()> adapter, McpRegistry *mcp, Settings &settings);
    ~SchedulerHost();

    Scheduler *scheduler() const;

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

} // namespace kestrel::test
