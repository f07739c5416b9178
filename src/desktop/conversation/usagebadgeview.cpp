/*
 * Paints the usage ring and figure, and animates the ring when the share changes. setUsage stores
 * the usage, refreshes the spoken texts and gives the new share to m_ring; while that moves,
 * m_frames asks for repaints, and each paint reads the ring's value at the current time. Size hint
 * and painting derive from the same caption font and ring diameter, so they must change together.
 */
#include "desktop/conversation/usagebadgeview.h"

#include "desktop/conversation/usagebadge.h"
#include "desktop/style/designcolors.h"
#include "desktop/style/tabulardigits.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

constexpr int gap = 5;

const AdaptiveColor &tintOf(const TurnUsage &usage)
{
    switch (UsageBadge::tint(usage)) {
    case UsageBadge::Tint::danger: return DesignColors::danger;
    case UsageBadge::Tint::warning: return DesignColors::warning;
    case UsageBadge::Tint::secondary: break;
    }
    return DesignColors::textMuted;
}

} // namespace

UsageBadgeView::UsageBadgeView(QWidget *parent, Motion::Clock clock)
    : QWidget(parent), m_clock(std::move(clock))
{
    setAccessibleDescription(QStringLiteral("Usage"));
    m_frames.setInterval(Motion::frame);
    // The repaint is requested before the check, so the frame that finds the ring at rest still
    // draws its final position.
    connect(&m_frames, &QTimer::timeout, this, [this] {
        update();
        if (!m_ring.running(now()))
            m_frames.stop();
    });
    setVisible(false);
}

double UsageBadgeView::now() const
{
    return m_clock ? m_clock() : Motion::steadySeconds();
}

double UsageBadgeView::ringShown() const
{
    return m_ring.value(now());
}

QFont UsageBadgeView::caption() const
{
    QFont f = font();
    // Scales with the widget's font: 13 points give a 10 point caption.
    f.setPointSizeF(f.pointSizeF() * 10.0 / 13);
    return f;
}

int UsageBadgeView::ringDiameter() const
{
    // 12 at the standard text size, growing with it.
    return int(std::lround(12.0 * font().pointSizeF() / 13.0));
}

void UsageBadgeView::setUsage(const std::optional<TurnUsage> &usage)
{
    if (usage == m_usage)
        return;
    m_usage = usage;
    setVisible(m_usage.has_value());
    const QString spoken = m_usage ? UsageBadge::spokenSummary(*m_usage) : QString();
    setAccessibleName(spoken);
    setToolTip(spoken);
    if (m_usage) {
        if (const std::optional<double> fraction = m_usage->contextFraction()) {
            const double share = std::clamp(*fraction, 0.0, 1.0);
            // The ring fills or empties towards a new share instead of jumping.
            if (!m_ringShown) {
                // The first known share appears at once. m_ringShown is never reset, so after a
                // spell without usage the ring moves on from its last share.
                m_ring.jump(share);
                m_ringShown = true;
            } else if (m_ring.target() != share) {
                m_ring.setTarget(share, now());
                m_frames.start();
            }
        }
    }
    updateGeometry();
    update();
}

QSize UsageBadgeView::sizeHint() const
{
    if (!m_usage)
        return {0, 0};
    const QFontMetricsF fm(caption());
    const bool ring = m_usage->contextFraction().has_value();
    const qreal text = TabularDigits::width(fm, UsageBadge::summary(*m_usage));
    const int d = ringDiameter();
    // With a 12 pixel ring the width is the text's, rounded up, plus 12 + 5 + 2.
    return {int(std::ceil(text)) + (ring ? d + gap : 0) + 2, std::max(d, int(std::ceil(fm.height())))};
}

void UsageBadgeView::paintEvent(QPaintEvent *)
{
    if (!m_usage)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkPalette(palette());
    const QColor tint = tintOf(*m_usage).resolve(dark);
    qreal x = 0;
    if (m_usage->contextFraction()) {
        const int d = ringDiameter();
        const QRectF ring(0, (height() - d) / 2.0, d, d);
        const qreal lw = std::max(d / 6.0, 1.5);
        // The pen is centred on its path, so insetting by half its width keeps the stroke inside
        // the ring's square.
        const QRectF path = ring.adjusted(lw / 2, lw / 2, -lw / 2, -lw / 2);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(DesignColors::hairline.resolve(dark), lw, Qt::SolidLine, Qt::FlatCap));
        p.drawEllipse(path);
        p.setPen(QPen(tint, lw, Qt::SolidLine, Qt::RoundCap));
        // From the top, clockwise.
        p.drawArc(path, 90 * 16, -int(std::lround(ringShown() * 360 * 16)));
        x = d + gap;
    }
    const QFont f = caption();
    const QFontMetricsF fm(f);
    p.setFont(f);
    p.setPen(tint);
    // This baseline centres the text: height 20, ascent 10 and descent 2 give 14, so it fills 4 to
    // 16.
    TabularDigits::draw(p, QPointF(x, (height() + fm.ascent() - fm.descent()) / 2.0), UsageBadge::summary(*m_usage));
}

void UsageBadgeView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Caption and ring both scale with the font, so layouts must ask for the size again.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}

} // namespace kestrel
