#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QFont>
#include <QRect>

class QPainter;

namespace kestrel {

// A text wrapped in a width: the height all of it takes, the height shown of it (at most
// `maxLines` lines when given) and the height it takes in a layout (at least one line).
struct WrappedHeight {
    int full = 0;
    int shown = 0;
    int taken = 0;
};
WrappedHeight measureWrapped(const QString &text, const QFont &font, int width, int maxLines = 0);
// Draws a text measured so, from `box`'s top left, `box` as wide as it was measured and as tall
// as its shown height; `elideHead` keeps the last lines of a longer text in view.
void drawWrapped(QPainter &p, const QString &text, const QFont &font, const QRect &box, const WrappedHeight &height,
                 const QColor &color, bool elideHead = false);

// Where the characters of a text wrapped so lie, relative to its top left: the offset nearest a
// point, and the boxes that mark the characters [from, to) (a line's end taken marks a little
// past its last character).
int wrappedOffsetAt(const QString &text, const QFont &font, int width, QPointF at);
QList<QRectF> wrappedRange(const QString &text, const QFont &font, int width, int from, int to);

// Wraps a text in a box's width and, given a painter, draws it; the height it takes. At most
// `maxLines` lines when given; `elideHead` keeps the last lines of a longer text in view.
int wrappedText(QPainter *p, const QString &text, const QFont &font, const QRect &box, const QColor &color,
                int maxLines = 0, bool elideHead = false);

// A card or box: a rounded rectangle, filled, with an optional outline inside its edge.
void roundedBox(QPainter &p, const QRectF &r, qreal radius, const QColor &fill, const QColor &outline = {},
                qreal width = 1);

} // namespace kestrel
