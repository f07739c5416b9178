/*
 * Draws small line icons with QPainter and wraps them in two fixed-size widgets. glyph() scales
 * each shape to the rectangle it is given, so one set of fractions serves every size. SpinnerGlyph
 * repaints on a timer and takes its angle from a running clock through spinnerAngle(), while
 * GlyphLabel paints a still glyph. The timer runs only between a show and a hide event, and not at
 * all if motion was reduced when the widget was shown.
 */
#include "desktop/style/glyphs.h"

#include "desktop/style/motion.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <cmath>

#include <algorithm>

namespace kestrel {

void glyph(QPainter &p, Glyph g, const QRectF &r, const QColor &color, qreal turn)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // A ninth of the box, but no thinner than 1.2: an 18 pixel box gets a pen of 2, a 9 pixel box
    // 1.2 instead of 1.
    const qreal w = std::max<qreal>(1.2, r.width() / 9);
    p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QRectF c = r.adjusted(w, w, -w, -w);
    const QPointF m = c.center();
    // Shapes are placed as fractions of u from the centre m, with y growing downwards. In a square
    // 18 pixel box the inset of 2 on each side leaves c 14 wide, so u is 7.
    const qreal u = c.width() / 2;
    switch (g) {
    case Glyph::check:
    case Glyph::filledCheck:
        if (g == Glyph::filledCheck) {
            p.setBrush(color);
            p.drawEllipse(c);
            p.setPen(QPen(Qt::white, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        } else {
            p.drawEllipse(c);
        }
        p.drawPolyline(QPolygonF({m + QPointF(-u * 0.45, 0), m + QPointF(-u * 0.1, u * 0.35), m + QPointF(u * 0.45, -u * 0.35)}));
        break;
    case Glyph::cross:
        p.drawEllipse(c);
        p.drawLine(m + QPointF(-u * 0.35, -u * 0.35), m + QPointF(u * 0.35, u * 0.35));
        p.drawLine(m + QPointF(-u * 0.35, u * 0.35), m + QPointF(u * 0.35, -u * 0.35));
        break;
    case Glyph::spinner: {
        QColor faint = color;
        faint.setAlphaF(0.25f);
        p.setPen(QPen(faint, w));
        p.drawEllipse(c);
        p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap));
        // drawArc() counts in sixteenths of a degree, counter-clockwise from three o'clock. A turn
        // of 90 starts the 100 degree arc at the top, and a growing turn moves it
        // counter-clockwise.
        p.drawArc(c, int(turn * 16), 100 * 16);
        break;
    }
    case Glyph::circle:
        p.drawEllipse(c);
        break;
    case Glyph::dottedCircle:
        p.setPen(QPen(color, w, Qt::DotLine, Qt::RoundCap));
        p.drawEllipse(c);
        break;
    case Glyph::triangle: {
        QPolygonF t({QPointF(m.x(), c.top()), c.bottomRight(), c.bottomLeft()});
        p.drawPolygon(t);
        p.drawLine(m + QPointF(0, -u * 0.25), m + QPointF(0, u * 0.35));
        // With the round cap, a point comes out as a dot as wide as the pen.
        p.drawPoint(m + QPointF(0, u * 0.65));
        break;
    }
    case Glyph::brain:
        // The two ovals are each 1.1 u wide and overlap by 0.2 u around the centre.
        p.drawEllipse(QRectF(c.left(), c.top() + u * 0.2, u * 1.1, u * 1.6));
        p.drawEllipse(QRectF(m.x() - u * 0.1, c.top() + u * 0.2, u * 1.1, u * 1.6));
        break;
    case Glyph::chevronDown: {
        // The origin moves to the centre first, so that the rotation turns the chevron in place: a
        // turn of -90 points it right, 180 points it up.
        p.translate(m);
        p.rotate(turn);
        p.drawPolyline(QPolygonF({QPointF(-u * 0.5, -u * 0.2), QPointF(0, u * 0.3), QPointF(u * 0.5, -u * 0.2)}));
        break;
    }
    case Glyph::chevronRight:
        p.drawPolyline(QPolygonF({m + QPointF(-u * 0.2, -u * 0.5), m + QPointF(u * 0.3, 0), m + QPointF(-u * 0.2, u * 0.5)}));
        break;
    case Glyph::terminal:
        p.drawRoundedRect(c, 2, 2);
        p.drawPolyline(QPolygonF({m + QPointF(-u * 0.5, -u * 0.3), m + QPointF(-u * 0.15, 0), m + QPointF(-u * 0.5, u * 0.3)}));
        p.drawLine(m + QPointF(0, u * 0.35), m + QPointF(u * 0.5, u * 0.35));
        break;
    case Glyph::hand:
        p.drawRoundedRect(QRectF(m.x() - u * 0.55, m.y() - u * 0.2, u * 1.1, u * 1.1), u * 0.3, u * 0.3);
        for (int f = -1; f <= 1; ++f)
            p.drawLine(m + QPointF(f * u * 0.35, -u * 0.2), m + QPointF(f * u * 0.35, -u * 0.9));
        break;
    case Glyph::question:
        p.drawEllipse(c);
        // Starts at nine o'clock and, the span being negative, runs 250 degrees clockwise over the
        // top, ending near the bottom above the dot.
        p.drawArc(QRectF(m.x() - u * 0.3, m.y() - u * 0.55, u * 0.6, u * 0.6), 180 * 16, -250 * 16);
        p.drawPoint(m + QPointF(0, u * 0.5));
        break;
    case Glyph::paperclip: {
        // An outer loop up the right and down the left, an inner one back up the middle, leaning.
        const qreal a = u * 0.3;
        QPainterPath clip;
        clip.moveTo(a, u * 0.6);
        clip.lineTo(a, -u * 0.55);
        clip.arcTo(QRectF(-a, -u * 0.55 - a, 2 * a, 2 * a), 0, 180);
        clip.lineTo(-a, u * 0.7);
        // This arc is half as wide as the one at the top: it starts at -a, where the line down
        // ended, and comes out at x = 0, so the inner wire runs up the middle.
        clip.arcTo(QRectF(-a, u * 0.7 - a / 2, a, a), 180, 180);
        clip.lineTo(0, -u * 0.3);
        // Thinner than the common pen, because the wires lie only 0.3 u apart.
        p.setPen(QPen(color, std::max<qreal>(1.1, r.width() / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.translate(m);
        p.rotate(45);
        p.drawPath(clip);
        break;
    }
    case Glyph::people:
        p.drawEllipse(QRectF(m.x() - u * 0.75, c.top(), u * 0.7, u * 0.7));
        p.drawEllipse(QRectF(m.x() + u * 0.05, c.top(), u * 0.7, u * 0.7));
        // From 0 to 180 degrees is the upper half of the ellipse, which leaves shoulders open at
        // the bottom.
        p.drawArc(QRectF(c.left(), m.y(), u, u * 1.2), 0, 180 * 16);
        p.drawArc(QRectF(m.x(), m.y(), u, u * 1.2), 0, 180 * 16);
        break;
    }
    p.restore();
}


double spinnerAngle(double seconds)
{
    // One turn a second, starting from the top: 0.25 s and 2.25 s both give 180. Under reduced
    // motion the arc rests at 90.
    return Motion::reduced() ? 90 : 90 + std::fmod(seconds, 1.0) * 360;
}

SpinnerGlyph::SpinnerGlyph(QColor color, int size, QWidget *parent)
    : QWidget(parent), m_color(color), m_frames(new QTimer(this))
{
    setFixedSize(size, size);
    // Integer division gives 33 ms. The interval sets only how often the spinner repaints; a late
    // frame doesn't slow it, because the angle comes from m_clock.
    m_frames->setInterval(1000 / 30);
    connect(m_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    m_clock.start();
}

void SpinnerGlyph::setColor(QColor color)
{
    m_color = color;
    update();
}

void SpinnerGlyph::showEvent(QShowEvent *)
{
    // Checked at each show, so a spinner shown under reduced motion stays without a timer until it
    // is shown again.
    if (!Motion::reduced())
        m_frames->start();
}

void SpinnerGlyph::hideEvent(QHideEvent *)
{
    m_frames->stop();
}

void SpinnerGlyph::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    glyph(p, Glyph::spinner, QRectF(rect()), m_color, spinnerAngle(m_clock.elapsed() / 1000.0));
}

GlyphLabel::GlyphLabel(Glyph glyph, QColor color, int size, QWidget *parent)
    : QWidget(parent), m_glyph(glyph), m_color(color)
{
    setFixedSize(size, size);
}

void GlyphLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    glyph(p, m_glyph, QRectF(rect()), m_color);
}

} // namespace kestrel
