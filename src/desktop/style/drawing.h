#pragma once

#include <QColor>
#include <QFont>
#include <QRect>

class QPainter;

namespace kestrel {

// Wraps a text in a box's width and, given a painter, draws it; the height it takes. At most
// `maxLines` lines when given; `elideHead` keeps the last lines of a longer text in view.
int wrappedText(QPainter *p, const QString &text, const QFont &font, const QRect &box, const QColor &color,
                int maxLines = 0, bool elideHead = false);

// A card or box: a rounded rectangle, filled, with an optional outline inside its edge.
void roundedBox(QPainter &p, const QRectF &r, qreal radius, const QColor &fill, const QColor &outline = {},
                qreal width = 1);

} // namespace kestrel
