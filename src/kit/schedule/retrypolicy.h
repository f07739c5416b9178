#pragma once

#include <QString>

#include <optional>

// When a failed attempt is worth another try. The scheduler's backoff and missed-run rules join
// these later; the OpenCode client already uses the two tests below.
namespace kestrel::RetryPolicy {

// HTTP statuses that report a passing condition (timeouts, rate limits, overload, bad gateways).
bool isRetryable(int status);

// Whether an error's name and message, as a provider reports them, describe a passing condition:
// rate limits, overload, capacity. Either may be absent; both absent is not transient.
bool isTransient(const std::optional<QString> &name, const std::optional<QString> &message);

} // namespace kestrel::RetryPolicy
