#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

class QPainter;

namespace kestrel {

// The few symbols the conversation shows, drawn so they take any colour in either palette and
// need no icon theme.
enum class Glyph { check, cross, spinner, circle, dottedCircle, filledCheck, triangle, brain, chevronDown, chevronRight,
                   terminal, people, hand, question, paperclip };

// Draws a symbol in a square; `turn` rotates a spinner's arc or a chevron, in degrees.
void glyph(QPainter &p, Glyph g, const QRectF &r, const QColor &color, qreal turn = 0);

// One symbol as a widget, for the cards.
class GlyphLabel : public QWidget {
public:
    GlyphLabel(Glyph glyph, QColor color, int size, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Glyph m_glyph;
    QColor m_color;
};

} // namespace kestrel
