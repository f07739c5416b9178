#pragma once

#include "kit/core/date.h"

#include <QString>

#include <array>
#include <chrono>
#include <optional>

// When a failed attempt is worth another try, how long to wait before it, and when a due time
// is too old to honour. Pure rules: the scheduled run, the scheduler and the OpenCode client
// share them.
namespace kestrel::RetryPolicy {

// The waits between the tries of a scheduled run; a run makes one more try than there are waits.
inline constexpr std::array<std::chrono::seconds, 3> delays{std::chrono::seconds(30), std::chrono::seconds(120),
                                                            std::chrono::seconds(480)};

enum class Disposition {
    notDue,  // the due time has not come
    runLate, // it has passed, but within the grace window: run now
    missed,  // it lies further back than the grace window
};

// Judges a due time against now; lateness equal to the grace still runs.
Disposition disposition(Date due, Date now, std::chrono::duration<double> grace);

// HTTP statuses that report a passing condition (timeouts, rate limits, overload, bad gateways).
bool isRetryable(int status);

// Whether an error's name and message, as a provider reports them, describe a passing condition:
// rate limits, overload, capacity. Either may be absent; both absent is not transient.
bool isTransient(const std::optional<QString> &name, const std::optional<QString> &message);

} // namespace kestrel::RetryPolicy
