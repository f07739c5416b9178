#pragma once

#include <QList>
#include <QString>
#include <QStringView>

namespace kestrel {

// A tiny block-letter font: each glyph is 5 rows by 4 columns of filled or empty cells. It only
// knows the capitals of the product name; every other character is blank. Pure and thread-safe.
namespace Glyphs {

inline constexpr int height = 5;
inline constexpr int glyphWidth = 4;
inline constexpr int spacing = 1;
// How far a character without a glyph (a space, a digit, a lower-case letter) moves the pen.
inline constexpr int blankWidth = 3;

struct Cell {
    int x = 0; // column from the text's left edge
    int y = 0; // row, 0 at the top
    bool operator==(const Cell &) const = default;
};

// The five rows of a character's glyph, "#" filled and "." empty; empty when it has none.
// Exact and case-sensitive.
QList<QString> glyph(QStringView character);

// Columns the text takes: 3 for a space, 4 for any other character, 1 between neighbours.
int width(QStringView text);

// The filled cells, row by row within each character, characters left to right. A character
// without a glyph advances only 3 columns, so a text holding one that is not a space is drawn
// narrower than width() says; the wordmark only ever draws capitals and spaces.
QList<Cell> cells(QStringView text);

} // namespace Glyphs

} // namespace kestrel
