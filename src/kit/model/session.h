/*
 * Holds one session row as a plain value: the id is a plain string, while title, directory and
 * update date may each be absent, which == keeps distinct from an empty text.
 */
#pragma once

#include "kit/core/date.h"
#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// One OpenCode session (a conversation) as the session list shows it.
struct Session {
    QString id;
    std::optional<QString> title;
    std::optional<QString> directory;
    std::optional<Date> updated;

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &Session::id), json::field("title", &Session::title),
                          json::field("directory", &Session::directory), json::field("updated", &Session::updated)};
    }
    bool operator==(const Session &) const = default;
};

inline size_t qHash(const Session &s, size_t seed = 0) noexcept { return hashing::hashRecord(s, seed); }

} // namespace kestrel
