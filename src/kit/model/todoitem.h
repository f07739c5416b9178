/*
 * A plain value record that keeps its status as raw text, with three predicates that compare it.
 */
#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// One entry of the agent's todo list; status "pending", "in_progress", "completed" or "cancelled".
struct TodoItem {
    QString id;
    QString content;
    QString status;

    // The match is exact and case-sensitive: "pending" or an unknown status answers false to all
    // three, so "not completed" does not mean "in progress".
    bool isCompleted() const { return status == u"completed"; }
    bool isInProgress() const { return status == u"in_progress"; }
    bool isCancelled() const { return status == u"cancelled"; }

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &TodoItem::id), json::field("content", &TodoItem::content),
                          json::field("status", &TodoItem::status)};
    }
    bool operator==(const TodoItem &) const = default;
};

inline size_t qHash(const TodoItem &t, size_t seed = 0) noexcept { return hashing::hashRecord(t, seed); }

} // namespace kestrel
