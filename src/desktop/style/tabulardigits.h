#pragma once

#include <QFontMetricsF>
#include <QPointF>
#include <QString>

class QPainter;

namespace kestrel {

// Text whose digits all take the width of the widest one, so a figure that changes keeps its
// place and its length (12.3k, then 18.9k). Qt 6.4 cannot ask a font for its tabular figures,
// so each digit is set in a cell of its own; other characters keep their own widths.
namespace TabularDigits {

qreal width(const QFontMetricsF &metrics, const QString &text);
// Draws with the painter's font and pen, `baseline` being the start of the text's baseline.
void draw(QPainter &painter, QPointF baseline, const QString &text);

} // namespace TabularDigits

} // namespace kestrel
