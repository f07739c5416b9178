/*
 * Picks a colour's light or dark value with its opacity, and calls a palette dark when its window
 * lightness is under one half.
 */
#include "desktop/shell/designcolors.h"

namespace kestrel {

QColor AdaptiveColor::resolve(bool dark) const
{
    QColor color = QColor::fromRgb(dark ? this->dark : light);
    color.setAlphaF(float(opacity));
    return color;
}

bool isDarkPalette(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

} // namespace kestrel
