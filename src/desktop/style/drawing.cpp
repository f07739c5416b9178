#include "desktop/style/drawing.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kestrel {

int wrappedText(QPainter *p, const QString &text, const QFont &font, const QRect &box, const QColor &color,
                int maxLines, bool elideHead)
{
    const QFontMetrics fm(font);
    const int flags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;
    QRect bound = fm.boundingRect(QRect(0, 0, std::max(box.width(), 1), 100000), flags, text);
    int height = bound.height();
    if (maxLines > 0)
        height = std::min(height, maxLines * fm.lineSpacing());
    if (p) {
        p->save();
        p->setFont(font);
        p->setPen(color);
        const QRect target(box.left(), box.top(), box.width(), height);
        p->setClipRect(target);
        if (elideHead && bound.height() > height)
            p->drawText(target.adjusted(0, height - bound.height(), 0, 0), flags, text);
        else
            p->drawText(QRect(target.topLeft(), QSize(target.width(), bound.height())), flags, text);
        p->restore();
    }
    return std::max(height, fm.height());
}

void roundedBox(QPainter &p, const QRectF &r, qreal radius, const QColor &fill, const QColor &outline, qreal width)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(r.adjusted(width / 2, width / 2, -width / 2, -width / 2), radius, radius);
    p.fillPath(path, fill);
    if (outline.isValid() && outline.alpha() > 0) {
        p.setPen(QPen(outline, width));
        p.drawPath(path);
    }
    p.restore();
}

} // namespace kestrel
