#include "desktop/style/drawing.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kestrel {

namespace {

constexpr int wrapFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

} // namespace

WrappedHeight measureWrapped(const QString &text, const QFont &font, int width, int maxLines)
{
    const QFontMetrics fm(font);
    WrappedHeight h;
    h.full = fm.boundingRect(QRect(0, 0, std::max(width, 1), 100000), wrapFlags, text).height();
    h.shown = maxLines > 0 ? std::min(h.full, maxLines * fm.lineSpacing()) : h.full;
    h.taken = std::max(h.shown, fm.height());
    return h;
}

void drawWrapped(QPainter &p, const QString &text, const QFont &font, const QRect &box, const WrappedHeight &height,
                 const QColor &color, bool elideHead)
{
    p.save();
    p.setFont(font);
    p.setPen(color);
    const QRect target(box.left(), box.top(), box.width(), height.shown);
    p.setClipRect(target);
    if (elideHead && height.full > height.shown)
        p.drawText(target.adjusted(0, height.shown - height.full, 0, 0), wrapFlags, text);
    else
        p.drawText(QRect(target.topLeft(), QSize(target.width(), height.full)), wrapFlags, text);
    p.restore();
}

int wrappedText(QPainter *p, const QString &text, const QFont &font, const QRect &box, const QColor &color,
                int maxLines, bool elideHead)
{
    const WrappedHeight height = measureWrapped(text, font, box.width(), maxLines);
    if (p)
        drawWrapped(*p, text, font, box, height, color, elideHead);
    return height.taken;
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
