/*
 * Turns light and dark colour pairs into concrete colours, and mixes and compares colours.
 * isDarkPalette() reads the appearance from a palette's window colour, and resolve() picks the
 * matching side of a pair. contrastRatio() uses blend() to flatten a translucent front, and
 * readablePalette() uses that ratio to decide whether the placeholder colour is replaced. Nothing
 * here keeps state between calls.
 */
#include "desktop/style/designcolors.h"

#include <cmath>

namespace kestrel {

QColor AdaptiveColor::resolve(bool dark) const
{
    // fromRgb() ignores the alpha bits of a QRgb, so pairs written as 0xRRGGBB come out opaque and
    // the opacity field alone sets the alpha.
    QColor color = QColor::fromRgb(dark ? this->dark : light);
    color.setAlphaF(float(opacity));
    return color;
}

QString DesignColors::scrollBarSheet(bool dark)
{
    const auto handle = [dark](qreal opacity) {
        QColor c = text.resolve(dark);
        c.setAlphaF(float(opacity));
        return styleSheetColor(c);
    };
    return QStringLiteral(
               "QScrollBar:vertical { background: transparent; border: none; width: 12px; margin: 0; }"
               "QScrollBar:horizontal { background: transparent; border: none; height: 12px; margin: 0; }"
               "QScrollBar::handle { background: %1; border-radius: 3px; }"
               "QScrollBar::handle:vertical { min-height: 28px; margin: 2px 3px; }"
               "QScrollBar::handle:horizontal { min-width: 28px; margin: 3px 2px; }"
               "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }"
               "QScrollBar::add-line, QScrollBar::sub-line { border: none; background: none; width: 0; height: 0; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(handle(dark ? 0.28 : 0.22), handle(dark ? 0.45 : 0.4));
}

QString styleSheetColor(const QColor &color)
{
    return color.name(QColor::HexArgb);
}

QColor blend(const QColor &from, const QColor &to, double part)
{
    // Linear on each channel: from 0.2 to 0.6 with a part of 0.25 gives 0.3. The part isn't
    // clamped.
    const auto mix = [part](float a, float b) { return float(a + part * (b - a)); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()), mix(from.blueF(), to.blueF()),
                            mix(from.alphaF(), to.alphaF()));
}

double contrastRatio(const QColor &front, const QColor &back)
{
    // The front's alpha becomes the mixing part, so black at 0.5 over white is measured as a
    // mid-grey.
    const QColor seen = front.alphaF() < 1 ? blend(back, QColor(front.rgb()), front.alphaF()) : front;
    const auto luminance = [](const QColor &c) {
        const auto linear = [](float v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double a = luminance(seen);
    const double b = luminance(back);
    // The larger luminance goes on top, so the result is at least 1: white on black gives 1.05 /
    // 0.05 = 21, equal colours give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QPalette readablePalette(const QPalette &palette)
{
    QPalette out = palette;
    const bool dark = isDarkPalette(palette);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        const QColor placeholder = palette.color(group, QPalette::PlaceholderText);
        // Falling short against either background is enough for a replacement. The Disabled group
        // isn't in the loop and keeps its colour.
        if (contrastRatio(placeholder, palette.color(group, QPalette::Base)) < 4.5
            || contrastRatio(placeholder, palette.color(group, QPalette::Window)) < 4.5)
            out.setColor(group, QPalette::PlaceholderText, DesignColors::textMuted.resolve(dark));
    }
    return out;
}

bool isDarkPalette(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

} // namespace kestrel
