/*
 * A plain record of optional feature flags and a version string, mapped to JSON through fields().
 */
#pragma once

#include "kit/core/json.h"

namespace kestrel {

// What a Mac offers a client; absent altogether when no OpenCode server answers.
struct Capabilities {
    std::optional<QString> opencodeVersion;
    // Each flag has three states: unset is distinct from false, also in comparisons, so a reader
    // has to choose what an absent flag means to it.
    std::optional<bool> permissions;
    std::optional<bool> questions;
    std::optional<bool> diffs;
    std::optional<bool> schedules;
    std::optional<bool> mcpManagement;

    static constexpr auto fields()
    {
        return std::tuple{json::field("opencodeVersion", &Capabilities::opencodeVersion),
                          json::field("permissions", &Capabilities::permissions),
                          json::field("questions", &Capabilities::questions),
                          json::field("diffs", &Capabilities::diffs),
                          json::field("schedules", &Capabilities::schedules),
                          json::field("mcpManagement", &Capabilities::mcpManagement)};
    }
    bool operator==(const Capabilities &) const = default;
};

} // namespace kestrel
