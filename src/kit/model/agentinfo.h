/*
 * A plain record of an agent, identified by its name and mapped to JSON through fields().
 */
#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// An OpenCode agent a prompt can name ("build", "plan", ...).
struct AgentInfo {
    QString name;
    std::optional<QString> description;
    std::optional<QString> mode;

    const QString &id() const { return name; }

    static constexpr auto fields()
    {
        return std::tuple{json::field("name", &AgentInfo::name), json::field("description", &AgentInfo::description),
                          json::field("mode", &AgentInfo::mode)};
    }
    // Compares every member, so two agents with the same id but different descriptions are
    // unequal.
    bool operator==(const AgentInfo &) const = default;
};

inline size_t qHash(const AgentInfo &a, size_t seed = 0) noexcept { return hashing::hashRecord(a, seed); }

} // namespace kestrel
