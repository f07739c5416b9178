/*
 * Measures and draws text character by character, with each digit in a cell as wide as the widest
 * of 0 to 9. width() agrees with what draw() covers only when its metrics come from the painter's
 * font.
 */
#include "desktop/style/tabulardigits.h"

#include <QPainter>

#include <algorithm>

namespace kestrel::TabularDigits {

namespace {

qreal digitCell(const QFontMetricsF &metrics)
{
    qreal widest = 0;
    for (char16_t d = u'0'; d <= u'9'; ++d)
        widest = std::max(widest, metrics.horizontalAdvance(QChar(d)));
    return widest;
}

} // namespace

qreal width(const QFontMetricsF &metrics, const QString &text)
{
    const qreal cell = digitCell(metrics);
    qreal total = 0;
    for (const QChar c : text)
        total += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    return total;
}

void draw(QPainter &painter, QPointF baseline, const QString &text)
{
    const QFontMetricsF metrics(painter.font());
    const qreal cell = digitCell(metrics);
    qreal x = baseline.x();
    for (const QChar c : text) {
        const qreal advance = metrics.horizontalAdvance(c);
        if (c.isDigit()) {
            // Centres the digit: in a cell of 10, one with an advance of 6 starts 2 in from the
            // left.
            painter.drawText(QPointF(x + (cell - advance) / 2, baseline.y()), QString(c));
            x += cell;
        } else {
            painter.drawText(QPointF(x, baseline.y()), QString(c));
            x += advance;
        }
    }
}

} // namespace kestrel::TabularDigits
