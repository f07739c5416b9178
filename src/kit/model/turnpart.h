#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// The link from a tool part to the sub-agent it started.
struct SubagentRef {
    std::optional<QString> session;
    std::optional<QString> agent;
    std::optional<QString> description;
    std::optional<bool> background;

    static constexpr auto fields()
    {
        return std::tuple{json::field("session", &SubagentRef::session), json::field("agent", &SubagentRef::agent),
                          json::field("description", &SubagentRef::description),
                          json::field("background", &SubagentRef::background)};
    }
    bool operator==(const SubagentRef &) const = default;
};

inline size_t qHash(const SubagentRef &r, size_t seed = 0) noexcept { return hashing::hashRecord(r, seed); }

// One transcript row: "text", "reasoning", "tool" or "user". A later part with the
// same id is a newer state of the same row.
struct TurnPart {
    QString type;
    std::optional<QString> id;
    std::optional<QString> text;
    std::optional<QString> tool;
    std::optional<QString> status;
    std::optional<QString> file;
    std::optional<QString> preview;
    std::optional<SubagentRef> subagent;
    // Tool parts: what the call is about in a line (a command, a pattern, an address); added
    // after the rest, so readers that predate it still read the part.
    std::optional<QString> title;

    // Shown as a sub-agent card: it links a sub-agent, or is a "task"/"subagent" tool call.
    bool isSubagent() const;

    static constexpr auto fields()
    {
        return std::tuple{json::field("type", &TurnPart::type),       json::field("id", &TurnPart::id),
                          json::field("text", &TurnPart::text),       json::field("tool", &TurnPart::tool),
                          json::field("status", &TurnPart::status),   json::field("file", &TurnPart::file),
                          json::field("preview", &TurnPart::preview), json::field("subagent", &TurnPart::subagent),
                          json::field("title", &TurnPart::title)};
    }
    bool operator==(const TurnPart &) const = default;
};

} // namespace kestrel

// A long transcript's row list grows in place: its rows hold only Qt strings (relocatable) and
// optionals of them, which keep no pointer into themselves, so growing the list moves bytes
// (or remaps its pages) instead of constructing every row anew on fresh memory.
Q_DECLARE_TYPEINFO(kestrel::SubagentRef, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(kestrel::TurnPart, Q_RELOCATABLE_TYPE);
