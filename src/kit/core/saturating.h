#pragma once

#include <QtGlobal>

#include <limits>

namespace kestrel {

// Sums of counts that come from outside (token counts, diff line counts) clamp at the
// ends of the range instead of wrapping into nonsense.
constexpr qint64 saturatingAdd(qint64 a, qint64 b) noexcept
{
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

} // namespace kestrel
