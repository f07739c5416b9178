#pragma once

#include "desktop/style/designcolors.h"

#include <QFont>
#include <QLabel>
#include <QWidget>

namespace kestrel {

// One of the palette's colours in one role of a widget's palette.
inline void tintRole(QWidget *widget, QPalette::ColorRole role, const AdaptiveColor &color, bool dark)
{
    QPalette look = widget->palette();
    look.setColor(role, color.resolve(dark));
    widget->setPalette(look);
}

// A size given against the 13-point body text the desktop scales from.
inline QFont scaledFont(const QFont &body, double points)
{
    QFont font = body;
    font.setPointSizeF(body.pointSizeF() * points / 13);
    return font;
}

// A plain, wrapping, centred line of the inspector's panes in one of the palette's colours.
inline QLabel *paneLabel(const QString &text, const QFont &font, const AdaptiveColor &color, bool dark)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(font);
    QPalette look = label->palette();
    look.setColor(QPalette::WindowText, color.resolve(dark));
    label->setPalette(look);
    return label;
}

} // namespace kestrel
