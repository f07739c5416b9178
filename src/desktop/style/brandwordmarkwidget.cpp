/*
 * Paints a text as filled square cells centred in the widget; sizeHint() and paintEvent() take
 * their size from the same BrandWordmark::size() call, so a changed sweep alters the cells'
 * opacity alone and needs a repaint but no new layout.
 */
#include "desktop/style/brandwordmarkwidget.h"

#include "desktop/style/brandwordmark.h"
#include "kit/present/blockletters.h"

#include <QPainter>

namespace kestrel {

BrandWordmarkWidget::BrandWordmarkWidget(QString text, double height, AdaptiveColor color, QWidget *parent)
    : QWidget(parent), m_text(std::move(text)), m_height(height), m_color(color)
{
    setAccessibleName(QStringLiteral("Kestrel"));
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void BrandWordmarkWidget::setSweep(std::optional<double> sweep)
{
    m_sweep = sweep;
    update();
}

QSize BrandWordmarkWidget::sizeHint() const
{
    return BrandWordmark::size(m_text, m_height);
}

void BrandWordmarkWidget::paintEvent(QPaintEvent *)
{
    const QList<Glyphs::Cell> cells = Glyphs::cells(m_text);
    if (cells.isEmpty())
        return;
    const int cell = BrandWordmark::cellSize(m_height);
    const int width = Glyphs::width(m_text);
    const QSize drawn = BrandWordmark::size(m_text, m_height);
    // Centres the wordmark in whatever space the widget got; with room to spare, the integer
    // halving leaves an odd pixel on the right or at the bottom.
    const QPoint origin((this->width() - drawn.width()) / 2, (this->height() - drawn.height()) / 2);
    // Follows the palette, so a switch to dark recolours it at the next paint.
    const QColor color = m_color.resolve(isDarkPalette(palette()));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Glyphs::Cell &c : cells) {
        QColor fill = color;
        // Scales the colour's own alpha instead of replacing it: a colour at 0.5 with a cell
        // opacity of 0.4 is filled at 0.2.
        fill.setAlphaF(float(color.alphaF() * BrandWordmark::opacity(c.x, width, m_sweep)));
        painter.fillRect(QRect(origin + QPoint(c.x * cell, c.y * cell), QSize(cell, cell)), fill);
    }
}

} // namespace kestrel
