#pragma once

#include "desktop/style/motion.h"

#include <QPointer>
#include <QTimer>

class QGraphicsOpacityEffect;
class QWidget;

namespace kestrel {

// Fades a widget, and everything drawn on it, in or out along the desktop's curve. The opacity
// effect sits on the widget only while it fades, so a widget at rest draws as it always does.
// Lives as the widget's child.
class Fade : public QObject {
    Q_OBJECT
public:
    Fade(QWidget &widget, std::chrono::milliseconds duration, Motion::Clock clock = Motion::steadySeconds);

    void in();
    void out();
    double opacity() const;

Q_SIGNALS:
    // The fade came to its end: fully shown, or gone. Nothing of the fade is touched after it.
    void finished();

private:
    void start(double target);
    void step();

    QWidget &m_widget;
    std::chrono::milliseconds m_duration;
    Motion::Clock m_clock;
    Transition m_opacity;
    QPointer<QGraphicsOpacityEffect> m_effect;
    QTimer m_timer;
};

} // namespace kestrel
