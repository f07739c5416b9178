/*
 * Adds up a turn's token counts and relates the sum to the context limit.
 */
#include "kit/model/turnusage.h"

#include "kit/core/saturating.h"

#include <algorithm>

namespace kestrel {

qint64 TurnUsage::total() const
{
    qint64 sum = 0;
    for (const auto &count : {input, output, reasoning, cacheRead, cacheWrite})
        sum = saturatingAdd(sum, count.value_or(0));
    return sum;
}

std::optional<double> TurnUsage::contextFraction() const
{
    const qint64 used = total();
    if (!contextLimit || *contextLimit <= 0 || used <= 0)
        return std::nullopt;
    // 150000 used of 200000 gives 0.75; 250000 would give 1.25 and is cut to 1.0.
    return std::min(1.0, double(used) / double(*contextLimit));
}

} // namespace kestrel
