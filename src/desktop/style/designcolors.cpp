#include "desktop/style/designcolors.h"

namespace kestrel {

QColor AdaptiveColor::resolve(bool dark) const
{
    QColor color = QColor::fromRgb(dark ? this->dark : light);
    color.setAlphaF(float(opacity));
    return color;
}

QString DesignColors::scrollBarSheet(bool dark)
{
    const auto rgba = [](QColor c, qreal opacity) {
        return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(qRound(opacity * 255));
    };
    const QColor handle = text.resolve(dark);
    return QStringLiteral(
               "QScrollBar:vertical { background: transparent; border: none; width: 12px; margin: 0; }"
               "QScrollBar:horizontal { background: transparent; border: none; height: 12px; margin: 0; }"
               "QScrollBar::handle { background: %1; border-radius: 3px; }"
               "QScrollBar::handle:vertical { min-height: 28px; margin: 2px 3px; }"
               "QScrollBar::handle:horizontal { min-width: 28px; margin: 3px 2px; }"
               "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }"
               "QScrollBar::add-line, QScrollBar::sub-line { border: none; background: none; width: 0; height: 0; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(rgba(handle, dark ? 0.28 : 0.22), rgba(handle, dark ? 0.45 : 0.4));
}

bool isDarkPalette(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

} // namespace kestrel
