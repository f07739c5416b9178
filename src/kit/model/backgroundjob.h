#pragma once

#include "kit/core/date.h"
#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// Work that outlives the tool call that started it: kind "shell" (title is the command
// line, possibly empty) or "subagent".
struct BackgroundJob {
    QString id;
    QString kind;
    QString title;
    std::optional<Date> started;

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &BackgroundJob::id), json::field("kind", &BackgroundJob::kind),
                          json::field("title", &BackgroundJob::title), json::field("started", &BackgroundJob::started)};
    }
    bool operator==(const BackgroundJob &) const = default;
};

inline size_t qHash(const BackgroundJob &j, size_t seed = 0) noexcept { return hashing::hashRecord(j, seed); }

} // namespace kestrel
