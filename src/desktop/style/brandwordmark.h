#pragma once

#include <QSize>
#include <QStringView>

#include <optional>

namespace kestrel {

// The geometry of the wordmark: the text drawn in square block-letter cells, optionally with a
// highlight that sweeps across it.
namespace BrandWordmark {

// The side of one cell for a wordmark of this height: never below 1.
int cellSize(double height);
// The size the wordmark takes: its columns and its five rows of cells.
QSize size(QStringView text, double height);
// How opaque the cell in column x is while the highlight stands at `sweep` (0 puts it 10 columns
// left of the text, 1 10 columns right of it); fully opaque without a sweep.
double opacity(int x, int textWidth, std::optional<double> sweep);

} // namespace BrandWordmark

} // namespace kestrel
