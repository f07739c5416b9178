/*
 * Sizes block-letter text in whole-pixel cells, at least one pixel each, and fades its columns
 * around a moving highlight.
 */
#include "desktop/style/brandwordmark.h"

#include "kit/present/blockletters.h"

#include <algorithm>
#include <cmath>

namespace kestrel::BrandWordmark {

int cellSize(double height)
{
    // std::round takes halves away from zero.
    return std::max(1, int(std::round(height / Glyphs::height)));
}

QSize size(QStringView text, double height)
{
    const int cell = cellSize(height);
    return {Glyphs::width(text) * cell, Glyphs::height * cell};
}

double opacity(int x, int textWidth, std::optional<double> sweep)
{
    if (!sweep)
        return 1.0;
    // Sweep 0 centres the highlight at -10 and 1 at textWidth + 10, both beyond its 3-column
    // reach, so the text starts and ends evenly dim.
    const double column = (textWidth + 20) * *sweep - 10;
    const double distance = std::abs(x - column);
    return distance < 3 ? 0.55 + 0.45 * (1 - distance / 3) : 0.55;
}

} // namespace kestrel::BrandWordmark
