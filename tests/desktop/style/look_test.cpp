#include "desktop/style/brandwordmark.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/drawing.h"

#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>

#include <gtest/gtest.h>

namespace kestrel::test {
namespace {

TEST(DesignColorsTest, ResolvesPerAppearance)
{
    EXPECT_EQ(DesignColors::background.resolve(false), QColor(0xFA, 0xF9, 0xF5));
    EXPECT_EQ(DesignColors::background.resolve(true), QColor(0x14, 0x14, 0x13));
    EXPECT_EQ(DesignColors::accent.resolve(true), QColor(0xE0, 0x8A, 0x63));
    EXPECT_EQ(DesignColors::textFaint.resolve(false), DesignColors::textFaint.resolve(true));
    const QColor hairline = DesignColors::hairline.resolve(true);
    EXPECT_EQ(hairline.rgb(), QColor(0xFA, 0xF9, 0xF5).rgb());
    EXPECT_NEAR(hairline.alphaF(), 0.1, 0.005);
}

TEST(DesignColorsTest, DarknessComesFromThePalettesWindowColour)
{
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2A, 0x2A, 0x2A));
    EXPECT_FALSE(isDarkPalette(light));
    EXPECT_TRUE(isDarkPalette(dark));
}

// A style sheet reads a colour back with the alpha it had: nearly clear stays nearly clear (Qt
// reads "rgba(…, 1)" as opaque), and a tenth stays the tenth the painter uses (a fractional
// alpha is truncated).
TEST(DesignColorsTest, StyleSheetColoursKeepTheirAlpha)
{
    QColor tenth = DesignColors::text.resolve(false);
    tenth.setAlphaF(0.1f);
    const QColor colours[] = {QColor(200, 40, 10, 0),   QColor(200, 40, 10, 1),   QColor(200, 40, 10, 26),
                              QColor(200, 40, 10, 128), QColor(200, 40, 10, 254), QColor(200, 40, 10, 255),
                              tenth};
    for (const QColor &colour : colours) {
        SCOPED_TRACE(colour.alpha());
        QLabel label;
        label.setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(styleSheetColor(colour)));
        label.ensurePolished();
        EXPECT_EQ(label.palette().color(QPalette::WindowText).rgba(), colour.rgba());
    }
}

TEST(DesignColorsTest, BlendMixesEveryChannel)
{
    const QColor from(0, 100, 200, 255);
    const QColor to(255, 0, 100, 55);
    EXPECT_EQ(blend(from, to, 0), from);
    EXPECT_EQ(blend(from, to, 1), to);
    const QColor half = blend(from, to, 0.5);
    EXPECT_EQ(half.red(), 128);
    EXPECT_EQ(half.green(), 50);
    EXPECT_EQ(half.blue(), 150);
    EXPECT_EQ(half.alpha(), 155);
}

TEST(DesignColorsTest, ContrastIsTheRatioOfRelativeLuminances)
{
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
    EXPECT_NEAR(contrastRatio(QColor(0, 0, 0, 0), Qt::white), 1.0, 1e-9) << "a clear colour is the background";
}

// Placeholders, and the secondary labels drawn in their colour ("Waiting for you to approve on
// …"), read on fields and windows alike in whatever palette the platform hands over.
TEST(DesignColorsTest, AReadablePaletteHoldsItsPlaceholdersToTextContrast)
{
    QPalette themedDark; // a theme's dark palette that kept the light one's grey placeholder
    themedDark.setColor(QPalette::Window, QColor(0x2B, 0x2A, 0x28));
    themedDark.setColor(QPalette::Base, QColor(0x1F, 0x1E, 0x1D));
    themedDark.setColor(QPalette::Text, QColor(0xF0, 0xEE, 0xE8));
    themedDark.setColor(QPalette::PlaceholderText, QColor(0x5E, 0x5D, 0x59));
    QPalette halfText = themedDark; // the text colour at half strength
    halfText.setColor(QPalette::PlaceholderText, QColor(0xF0, 0xEE, 0xE8, 90));
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
    light.setColor(QPalette::Base, Qt::white);
    light.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 128));
    const struct {
        const char *name;
        QPalette palette;
    } cases[] = {{"dark with a light theme's grey", themedDark}, {"dark with faded text", halfText}, {"light", light}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QPalette readable = readablePalette(c.palette);
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            const QColor placeholder = readable.color(group, QPalette::PlaceholderText);
            EXPECT_GE(contrastRatio(placeholder, readable.color(group, QPalette::Base)), 4.5);
            EXPECT_GE(contrastRatio(placeholder, readable.color(group, QPalette::Window)), 4.5);
        }
        EXPECT_EQ(readable.color(QPalette::Window), c.palette.color(QPalette::Window)) << "nothing else changes";
        EXPECT_EQ(readablePalette(readable), readable) << "a readable palette is left as it is";
    }
}

// Painted text breaks between words, and inside a word only where the word alone is wider than
// the line: nothing is drawn past the width it was measured in, and measuring, drawing and
// finding characters agree on the lines.
TEST(WrappedTextTest, AWordWiderThanTheLineBreaksInsideItAndNothingPassesTheEdge)
{
    QFont font;
    font.setPixelSize(13);
    const int width = 160;
    const int line = QFontMetrics(font).lineSpacing();
    const struct {
        const char *name;
        QString text;
        int lines;
    } cases[] = {
        {"words that fit", QStringLiteral("Fix the fuzz build"), 1},
        {"words that wrap", QStringLiteral("Fix the fuzz build on the release branch"), 2},
        {"one long word", QStringLiteral("https://ci.example.com/artifacts/") + QString(40, u'x'), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const WrappedHeight height = measureWrapped(c.text, font, width);
        const int lines = (height.full + line / 2) / line;
        if (c.lines > 0)
            EXPECT_EQ(lines, c.lines);
        else
            EXPECT_GE(lines, 3) << "the word is cut into lines rather than run past the edge";
        EXPECT_EQ(wrappedRange(c.text, font, width, 0, int(c.text.size())).size(), lines);

        QImage image(width + 40, height.full + 10, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        drawWrapped(painter, c.text, font, QRect(0, 0, width, 0), height, Qt::black);
        painter.end();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = width + 1; x < image.width(); ++x)
                ASSERT_EQ(image.pixel(x, y), QColor(Qt::white).rgb()) << "ink at " << x << "," << y;
        }
    }
}

TEST(BrandWordmarkTest, CellSizeRoundsHalvesUpAndNeverVanishes)
{
    const std::pair<double, int> cases[] = {{14, 3}, {4, 1}, {2.4, 1}, {0, 1}, {12.5, 3}, {37.5, 8}, {40, 8}};
    for (const auto &[height, cell] : cases) {
        SCOPED_TRACE(height);
        EXPECT_EQ(BrandWordmark::cellSize(height), cell);
    }
    EXPECT_EQ(BrandWordmark::size(u"KESTREL", 14), QSize(34 * 3, 15));
    EXPECT_EQ(BrandWordmark::size(u"", 14), QSize(0, 15));
}

TEST(BrandWordmarkTest, SweepHighlightsTheColumnsNearIt)
{
    const int width = 34; // "KESTREL"
    EXPECT_EQ(BrandWordmark::opacity(0, width, std::nullopt), 1.0);
    // At 0 the highlight stands 10 columns left of the text: everything is dim.
    for (int x = 0; x < width; ++x)
        EXPECT_DOUBLE_EQ(BrandWordmark::opacity(x, width, 0.0), 0.55);
    // Sweep 0.5 puts it on column (34 + 20) * 0.5 - 10 = 17.
    EXPECT_DOUBLE_EQ(BrandWordmark::opacity(17, width, 0.5), 1.0);
    EXPECT_DOUBLE_EQ(BrandWordmark::opacity(20, width, 0.5), 0.55);
    EXPECT_DOUBLE_EQ(BrandWordmark::opacity(14, width, 0.5), 0.55);
    // 1.5 columns away: halfway.
    EXPECT_DOUBLE_EQ(BrandWordmark::opacity(3, 4, (1.5 + 10) / 24), 0.775);
}

} // namespace
} // namespace kestrel::test
