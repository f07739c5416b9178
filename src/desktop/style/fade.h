#pragma once

#include "desktop/style/motion.h"

#include <QList>
#include <QPointer>
#include <QTimer>

class QGraphicsEffect;
class QGraphicsOpacityEffect;
class QWidget;

namespace kestrel {

// Fades a widget, and everything drawn on it, in or out along the desktop's curve. The opacity
// effect sits on the widget only while it fades, so a widget at rest draws as it always does.
// Lives as the widget's child, one per widget.
class Fade : public QObject {
    Q_OBJECT
public:
    // The widget's fade, made on first use; a fade turned mid-way goes on from where it is.
    static Fade &of(QWidget &widget, std::chrono::milliseconds duration, Motion::Clock clock = Motion::steadySeconds);

    void in();
    void out();
    double opacity() const;

Q_SIGNALS:
    // The fade came to its end: fully shown, or gone. Nothing of the fade is touched after it.
    void finished();

private:
    Fade(QWidget &widget, std::chrono::milliseconds duration, Motion::Clock clock);
    void start(double target);
    void step();

    QWidget &m_widget;
    std::chrono::milliseconds m_duration;
    Motion::Clock m_clock;
    Transition m_opacity;
    QPointer<QGraphicsOpacityEffect> m_effect;
    // Effects inside the widget, off while it fades: Qt draws no effect within another.
    QList<QPointer<QGraphicsEffect>> m_paused;
    QTimer m_timer;
};

} // namespace kestrel
