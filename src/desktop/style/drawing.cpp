#include "desktop/style/drawing.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

#include <algorithm>

namespace kestrel {

namespace {

constexpr int wrapFlags = Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop;

// The lines as QPainter::drawText breaks and places them for `wrapFlags`, so what is found in
// them is where it was drawn.
void layOut(QTextLayout &layout, const QFont &font, int width)
{
    QString text = layout.text();
    text.replace(u'\n', QChar::LineSeparator);
    layout.setText(text);
    layout.setFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    const qreal leading = QFontMetricsF(font).leading();
    qreal y = -leading;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(width, 1));
        y = std::ceil(y + leading);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

} // namespace

int wrappedOffsetAt(const QString &text, const QFont &font, int width, QPointF at)
{
    QTextLayout layout(text);
    layOut(layout, font, width);
    if (layout.lineCount() == 0 || at.y() < 0)
        return 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (at.y() < line.y() + line.height())
            return line.xToCursor(at.x());
    }
    return int(text.size());
}

QList<QRectF> wrappedRange(const QString &text, const QFont &font, int width, int from, int to)
{
    QList<QRectF> boxes;
    if (to <= from)
        return boxes;
    QTextLayout layout(text);
    layOut(layout, font, width);
    const qreal past = QFontMetricsF(font).averageCharWidth() / 2;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        const int start = line.textStart();
        const int end = start + line.textLength();
        if (to <= start || from > end)
            continue;
        const qreal left = line.cursorToX(std::max(from, start));
        qreal right = line.cursorToX(std::min(to, end));
        if (to > end)
            right += past;
        if (right > left)
            boxes.append(QRectF(left, line.y(), right - left, line.height()));
    }
    return boxes;
}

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
    p.setClipRect(target, Qt::IntersectClip); // within any clip the caller set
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
