#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QRectF>
#include <QWidget>

class QPainter;
class QTimer;

namespace kestrel {

// The few symbols the conversation shows, drawn so they take any colour in either palette and
// need no icon theme.
enum class Glyph { check, cross, spinner, circle, dottedCircle, filledCheck, triangle, brain, chevronDown, chevronRight,
                   terminal, people, hand, question, paperclip };

// Draws a symbol in a square; `turn` rotates a spinner's arc or a chevron, in degrees.
void glyph(QPainter &p, Glyph g, const QRectF &r, const QColor &color, qreal turn = 0);

// Where a spinner's arc points at a moment (seconds on any clock), in degrees: one turn a second,
// held still when less motion is asked for.
double spinnerAngle(double seconds);

// A small spinner that turns while it is shown.
class SpinnerGlyph : public QWidget {
    Q_OBJECT
public:
    SpinnerGlyph(QColor color, int size, QWidget *parent = nullptr);
    void setColor(QColor color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QColor m_color;
    QTimer *m_frames;
    QElapsedTimer m_clock;
};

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
