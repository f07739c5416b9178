#pragma once

#include <QtGlobal>

#include <algorithm>

namespace kestrel::LineGutter {

// The gutter's width in points for a text of `lines` lines: room for at least two digits and
// for every digit of the last line's number, with 14 points of margin.
inline double width(qint64 lines)
{
    int digits = 1;
    for (qint64 n = std::max<qint64>(lines, 1); n >= 10; n /= 10)
        ++digits;
    return std::max(digits, 2) * 7.5 + 14;
}

// Labels sit this far from the gutter's right edge, in points.
inline constexpr double labelInset = 6;

} // namespace kestrel::LineGutter
