/*
 * Measures, draws and hit-tests wrapped text, and paints rounded boxes. Every wrapped text goes
 * through layOut(), so the same text, font and width give the same lines everywhere; offsets and
 * boxes asked for with another width won't match what was drawn. measureWrapped() yields the
 * heights drawWrapped() needs for its clip, and wrappedText() runs the two in turn.
 */
#include "desktop/style/drawing.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

#include <algorithm>

namespace kestrel {

namespace {

// The lines of a wrapped text, as measured, drawn and hit-tested alike. Lines break between
// words, and inside a word only where it is wider than the line: a long path or address wraps
// instead of running past the edge.
void layOut(QTextLayout &layout, const QFont &font, int width)
{
    QString text = layout.text();
    // QTextLayout breaks at a line separator but not at a newline. The swap is one character for
    // one, so offsets in the layout are also offsets in the caller's text.
    text.replace(u'\n', QChar::LineSeparator);
    layout.setText(text);
    layout.setFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const qreal leading = QFontMetricsF(font).leading();
    // Starts one leading above zero so that the first line lands at 0. Later tops are rounded up
    // to whole pixels: with a height of 14.4 and a leading of 0.5, the second line starts at
    // ceil(14.9) = 15.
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

int laidHeight(const QTextLayout &layout)
{
    if (layout.lineCount() == 0)
        return 0;
    const QTextLine last = layout.lineAt(layout.lineCount() - 1);
    return int(std::ceil(last.y() + last.height()));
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
        // Only the bottom edge is tested, so a point in the gap between two lines counts for the
        // lower one; a point below the last line falls through to the text's end.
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
        // The range goes on past this line, so its box is widened by half a character; that also
        // gives a covered empty line a visible box.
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
    if (!text.isEmpty()) {
        QTextLayout layout(text);
        layOut(layout, font, width);
        h.full = laidHeight(layout);
    }
    // With a full height of 90, a limit of 3 lines and a line spacing of 18, 54 is shown; a limit
    // of 0 means no limit.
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
    QTextLayout layout(text);
    layOut(layout, font, box.width());
    // Moves the layout up by the hidden part, 90 - 54 = 36, so that the last lines end at the
    // clip's bottom.
    const int lift = elideHead && height.full > height.shown ? height.full - height.shown : 0;
    layout.draw(&p, QPointF(target.left(), target.top() - lift));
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
    // A pen is centred on its path, so half its width is taken off each side to keep the outline
    // within r. The fill shrinks with it, even when no outline is drawn.
    path.addRoundedRect(r.adjusted(width / 2, width / 2, -width / 2, -width / 2), radius, radius);
    p.fillPath(path, fill);
    if (outline.isValid() && outline.alpha() > 0) {
        p.setPen(QPen(outline, width));
        p.drawPath(path);
    }
    p.restore();
}

} // namespace kestrel
