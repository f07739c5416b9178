#include "kit/present/blockletters.h"

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

TEST(GlyphsTest, WidthsAndWhereTheSecondLetterStarts)
{
    struct Case {
        const char16_t *text;
        int width;
        int secondLetterColumn; // -1: no second glyph
        int lastColumn;         // -1: no cells
    };
    const Case cases[] = {
        {u"", 0, -1, -1},
        {u" ", 3, -1, -1},
        {u"k", 4, -1, -1},
        {u"KE", 9, 5, 8},
        {u"K E", 13, 9, 12},
        // A digit counts 4 columns for the width but moves the pen only 3.
        {u"K1E", 14, 9, 12},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(Glyphs::width(text), c.width);
        const QList<Glyphs::Cell> cells = Glyphs::cells(text);
        if (c.lastColumn < 0) {
            EXPECT_TRUE(cells.isEmpty());
            continue;
        }
        int maxX = 0;
        int firstOfSecond = 1000;
        for (const Glyphs::Cell &cell : cells) {
            maxX = std::max(maxX, cell.x);
            if (cell.x >= 4)
                firstOfSecond = std::min(firstOfSecond, cell.x);
        }
        EXPECT_EQ(maxX, c.lastColumn);
        // "E" fills its first column on every row.
        EXPECT_EQ(firstOfSecond, c.secondLetterColumn);
    }
}

TEST(GlyphsTest, EveryLetterOfTheNameStaysInsideItsCells)
{
    for (QChar letter : QStringLiteral("KESTRL")) {
        SCOPED_TRACE(QString(letter).toStdString());
        const QList<QString> rows = Glyphs::glyph(QString(letter));
        ASSERT_EQ(rows.size(), Glyphs::height);
        for (const QString &row : rows) {
            EXPECT_EQ(row.size(), Glyphs::glyphWidth);
            EXPECT_TRUE(QString(row).remove(u'#').remove(u'.').isEmpty());
        }
        const QList<Glyphs::Cell> cells = Glyphs::cells(QString(letter));
        EXPECT_FALSE(cells.isEmpty());
        for (const Glyphs::Cell &cell : cells) {
            EXPECT_GE(cell.x, 0);
            EXPECT_LT(cell.x, 4);
            EXPECT_GE(cell.y, 0);
            EXPECT_LT(cell.y, 5);
        }
    }
}

TEST(GlyphsTest, CellsFollowTheRowsLeftToRight)
{
    // "L": four cells down the left column, then the foot row.
    const QList<Glyphs::Cell> expected = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 4}, {2, 4}, {3, 4}};
    EXPECT_EQ(Glyphs::cells(u"L"), expected);
    // Characters are whole graphemes: an accented letter is one blank character, not two.
    EXPECT_EQ(Glyphs::width(u"e\u0301"), 4);
    // Lookup is case-sensitive.
    EXPECT_TRUE(Glyphs::glyph(u"k").isEmpty());
}

TEST(GlyphsTest, ProductNameIsEveryCellWithinItsWidth)
{
    const int width = Glyphs::width(u"KESTREL");
    EXPECT_EQ(width, 34);
    for (const Glyphs::Cell &cell : Glyphs::cells(u"KESTREL"))
        EXPECT_LT(cell.x, width);
}

} // namespace
} // namespace kestrel::test
