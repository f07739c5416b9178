#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// A slash command (name without the "/"); source "session" marks the built-in ones.
struct AgentCommand {
    QString name;
    std::optional<QString> description;
    std::optional<QString> source;
    std::optional<QStringList> hints;
    std::optional<bool> subtask;

    const QString &id() const { return name; }
    // Whether the command takes arguments, so picking it leaves a blank to type them after.
    bool hasHints() const { return hints && !hints->isEmpty(); }

    static constexpr auto fields()
    {
        return std::tuple{json::field("name", &AgentCommand::name),
                          json::field("description", &AgentCommand::description),
                          json::field("source", &AgentCommand::source), json::field("hints", &AgentCommand::hints),
                          json::field("subtask", &AgentCommand::subtask)};
    }
    bool operator==(const AgentCommand &) const = default;
};

inline size_t qHash(const AgentCommand &c, size_t seed = 0) noexcept { return hashing::hashRecord(c, seed); }

} // namespace kestrel
