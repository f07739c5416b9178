/*
 * Lays text out as block letters on a grid of cells. Text is split into graphemes, and a pen
 * column moves right across them, with a gap before each one but the first, so none trails at the
 * end. Measuring looks only at whether a character is a space, while drawing looks it up in a
 * constant glyph table.
 */
#include "kit/present/blockletters.h"

#include "kit/core/graphemes.h"

#include <QHash>

namespace kestrel::Glyphs {

namespace {

// Rows run top to bottom and must be glyphWidth characters long: cells() draws whatever length a
// row has but advances by glyphWidth, so a longer row would run into the gap.
const QHash<QString, QList<QString>> &table()
{
    // Built once; static initialisation is thread-safe.
    static const QHash<QString, QList<QString>> glyphs = {
        {QStringLiteral("K"), {QStringLiteral("#..#"), QStringLiteral("#.#."), QStringLiteral("##.."),
                               QStringLiteral("#.#."), QStringLiteral("#..#")}},
        {QStringLiteral("E"), {QStringLiteral("####"), QStringLiteral("#..."), QStringLiteral("###."),
                               QStringLiteral("#..."), QStringLiteral("####")}},
        {QStringLiteral("S"), {QStringLiteral(".###"), QStringLiteral("#..."), QStringLiteral(".##."),
                               QStringLiteral("...#"), QStringLiteral("###.")}},
        {QStringLiteral("T"), {QStringLiteral("####"), QStringLiteral(".##."), QStringLiteral(".##."),
                               QStringLiteral(".##."), QStringLiteral(".##.")}},
        {QStringLiteral("R"), {QStringLiteral("###."), QStringLiteral("#..#"), QStringLiteral("###."),
                               QStringLiteral("#.#."), QStringLiteral("#..#")}},
        {QStringLiteral("L"), {QStringLiteral("#..."), QStringLiteral("#..."), QStringLiteral("#..."),
                               QStringLiteral("#..."), QStringLiteral("####")}},
    };
    return glyphs;
}

bool isSpace(QStringView character)
{
    return character == u" ";
}

} // namespace

QList<QString> glyph(QStringView character)
{
    // A missing key yields an empty list, which cells() takes as the sign for a blank.
    return table().value(character.toString());
}

// For "K S" this gives 4 + 1 + 3 + 1 + 4 = 13; empty text gives 0.
int width(QStringView text)
{
    int columns = 0;
    bool first = true;
    for (QStringView character : graphemeSplit(text)) {
        if (!first)
            columns += spacing;
        first = false;
        columns += isSpace(character) ? blankWidth : glyphWidth;
    }
    return columns;
}

QList<Cell> cells(QStringView text)
{
    QList<Cell> result;
    int column = 0;
    bool first = true;
    for (QStringView character : graphemeSplit(text)) {
        if (!first)
            column += spacing;
        first = false;
        const QList<QString> rows = glyph(character);
        if (rows.isEmpty()) {
            column += blankWidth;
            continue;
        }
        for (int y = 0; y < rows.size(); ++y) {
            for (int k = 0; k < rows[y].size(); ++k) {
                // In "KE" the second letter starts at column 5, so its full top row becomes x 5 to
                // 8 at y 0.
                if (rows[y][k] == u'#')
                    result.append({column + k, y});
            }
        }
        column += glyphWidth;
    }
    return result;
}

} // namespace kestrel::Glyphs
