#pragma once

#include "kit/core/date.h"
#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// A prompt the Mac sends by itself, on a cron schedule or once at `runAt`, with what
// happened at its last run. The run fields (from `lastRun` on) belong to the scheduler.
struct ScheduledTask {
    QString id;
    std::optional<QString> name;
    std::optional<QString> project;
    std::optional<QString> prompt;
    std::optional<QString> providerID;
    std::optional<QString> modelID;
    std::optional<QString> agent;
    std::optional<QString> cron;
    std::optional<Date> runAt;
    std::optional<bool> enabled;
    std::optional<Date> created;
    std::optional<Date> lastRun;
    std::optional<QString> lastOutcome; // "running", "succeeded", "failed" or "missed"
    std::optional<QString> lastError;
    std::optional<QString> lastSessionID;
    std::optional<QString> lastTurnID;
    std::optional<Date> nextFire;
    // A one-time task whose date has come (run or missed): it is never due again. Kept apart
    // from `enabled`, so that pausing it still reads as a pause. Absent counts as not yet.
    std::optional<bool> fired;

    // Paused only when `enabled` is false; absent counts as on.
    bool isEnabled() const { return enabled.value_or(true); }

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &ScheduledTask::id),
                          json::field("name", &ScheduledTask::name),
                          json::field("project", &ScheduledTask::project),
                          json::field("prompt", &ScheduledTask::prompt),
                          json::field("providerID", &ScheduledTask::providerID),
                          json::field("modelID", &ScheduledTask::modelID),
                          json::field("agent", &ScheduledTask::agent),
                          json::field("cron", &ScheduledTask::cron),
                          json::field("runAt", &ScheduledTask::runAt),
                          json::field("enabled", &ScheduledTask::enabled),
                          json::field("created", &ScheduledTask::created),
                          json::field("lastRun", &ScheduledTask::lastRun),
                          json::field("lastOutcome", &ScheduledTask::lastOutcome),
                          json::field("lastError", &ScheduledTask::lastError),
                          json::field("lastSessionID", &ScheduledTask::lastSessionID),
                          json::field("lastTurnID", &ScheduledTask::lastTurnID),
                          json::field("nextFire", &ScheduledTask::nextFire),
                          json::field("fired", &ScheduledTask::fired)};
    }
    bool operator==(const ScheduledTask &) const = default;
};

inline size_t qHash(const ScheduledTask &t, size_t seed = 0) noexcept { return hashing::hashRecord(t, seed); }

} // namespace kestrel
