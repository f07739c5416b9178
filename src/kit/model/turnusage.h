#pragma once

#include "kit/core/json.h"

namespace kestrel {

// A turn's token counts and cost; the context limit comes from the model catalog.
struct TurnUsage {
    std::optional<qint64> input;
    std::optional<qint64> output;
    std::optional<qint64> reasoning;
    std::optional<qint64> cacheRead;
    std::optional<qint64> cacheWrite;
    std::optional<double> cost;
    std::optional<qint64> contextLimit;

    // All five token counts, absent ones as 0; saturates instead of overflowing.
    qint64 total() const;
    // How full the context window is, capped at 1.0; absent without a positive limit and total.
    std::optional<double> contextFraction() const;

    static constexpr auto fields()
    {
        return std::tuple{json::field("input", &TurnUsage::input),         json::field("output", &TurnUsage::output),
                          json::field("reasoning", &TurnUsage::reasoning), json::field("cacheRead", &TurnUsage::cacheRead),
                          json::field("cacheWrite", &TurnUsage::cacheWrite), json::field("cost", &TurnUsage::cost),
                          json::field("contextLimit", &TurnUsage::contextLimit)};
    }
    bool operator==(const TurnUsage &) const = default;
};

} // namespace kestrel
