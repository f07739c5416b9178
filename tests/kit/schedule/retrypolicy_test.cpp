/*
 * Checks three decisions about failed or late work: whether a status code is worth another try,
 * whether an error's name and message point to a passing problem, and whether a due time is still
 * ahead, late but runnable, or missed. The decisions are tested separately and share no state.
 */
#include "kit/schedule/retrypolicy.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(RetryPolicy, RetryableStatuses)
{
    for (int status : {408, 425, 429, 500, 502, 503, 504, 529})
        EXPECT_TRUE(RetryPolicy::isRetryable(status)) << status;
    // 501, 505 and 530 are here to show that the retryable codes are a fixed set and not the whole
    // range from 500 up.
    for (int status : {0, 200, 400, 401, 403, 404, 409, 422, 501, 505, 530})
        EXPECT_FALSE(RetryPolicy::isRetryable(status)) << status;
}

// Markers are found in any case and inside longer words, as in "HTTP429", and either text may be
// absent.
TEST(RetryPolicy, TransientErrorTexts)
{
    using Text = std::optional<QString>;
    const struct {
        Text name;
        Text message;
        bool transient;
    } cases[] = {
        {std::nullopt, std::nullopt, false},
        {QStringLiteral("APIError"), QStringLiteral("Rate Limit exceeded"), true},
        {std::nullopt, QStringLiteral("The model is OVERLOADED"), true},
        {QStringLiteral("InsufficientCapacity"), std::nullopt, true},
        {QStringLiteral("APIError"), QStringLiteral("status 529"), true},
        {QStringLiteral("HTTP429"), std::nullopt, true},
        {std::nullopt, QStringLiteral("service temporarily unavailable"), true},
        {QStringLiteral("AuthError"), QStringLiteral("invalid api key"), false},
        // The two are joined by a blank: a marker never spans the seam without one.
        {QStringLiteral("rate"), QStringLiteral("limit"), true},
        {QStringLiteral("ratel"), QStringLiteral("imit"), false},
        {QString(), QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.value_or(QStringLiteral("<none>")).toStdString() + " / "
                     + c.message.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(RetryPolicy::isTransient(c.name, c.message), c.transient);
    }
}

TEST(RetryPolicy, DispositionOfADueTime)
{
    using namespace std::chrono_literals;
    // A fixed present, in seconds, keeps the boundary cases exact and independent of the clock.
    const Date now{800'000'000};
    const struct {
        double lateness;
        RetryPolicy::Disposition disposition;
    } cases[] = {
        {-1, RetryPolicy::Disposition::notDue},
        {-0.001, RetryPolicy::Disposition::notDue},
        {0, RetryPolicy::Disposition::runLate},
        {3599.5, RetryPolicy::Disposition::runLate},
        {3600, RetryPolicy::Disposition::runLate},
        {3600.001, RetryPolicy::Disposition::missed},
        {86'400 * 3, RetryPolicy::Disposition::missed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lateness);
        // Lateness is subtracted from the present, so -1 puts the due time one second ahead. The
        // limit itself still counts as runnable: 3600 runs late, 3600.001 is missed.
        EXPECT_EQ(RetryPolicy::disposition(Date{now.sinceReference - c.lateness}, now, 3600s), c.disposition);
    }
}

} // namespace
} // namespace kestrel
