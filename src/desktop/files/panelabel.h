#pragma once

#include "desktop/style/designcolors.h"

#include <QFont>
#include <QLabel>

namespace kestrel {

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
