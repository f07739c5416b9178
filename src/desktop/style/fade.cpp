/*
 * Drives a widget's opacity from a timer. start() sets the target and puts the effect on the
 * widget, and step() copies the transition's current value into it on each tick. At the end a
 * shown widget loses the effect, while a faded-out one keeps it at 0 and so stays invisible until
 * the next fade reuses it.
 */
#include "desktop/style/fade.h"

#include <QGraphicsOpacityEffect>
#include <QWidget>

namespace kestrel {

Fade &Fade::of(QWidget &widget, std::chrono::milliseconds duration, Motion::Clock clock)
{
    // An existing fade is returned as it is: the duration and clock passed with a later call are
    // ignored.
    if (auto *fade = widget.findChild<Fade *>(QString(), Qt::FindDirectChildrenOnly))
        return *fade;
    return *new Fade(widget, duration, std::move(clock));
}

Fade::Fade(QWidget &widget, std::chrono::milliseconds duration, Motion::Clock clock)
    : QObject(&widget), m_widget(widget), m_duration(duration), m_clock(std::move(clock)), m_opacity(1)
{
    m_timer.setInterval(Motion::frame);
    connect(&m_timer, &QTimer::timeout, this, &Fade::step);
}

void Fade::in()
{
    m_opacity.jump(0);
    start(1);
}

void Fade::out()
{
    start(0);
}

double Fade::opacity() const
{
    return m_opacity.value(m_clock());
}

void Fade::start(double target)
{
    m_opacity.setTarget(target, m_clock(), m_duration);
    if (!m_effect) {
        for (QWidget *inner : m_widget.findChildren<QWidget *>()) {
            // Effects that are already off aren't recorded, so the end of the fade doesn't switch
            // them on.
            if (QGraphicsEffect *effect = inner->graphicsEffect(); effect && effect->isEnabled()) {
                effect->setEnabled(false);
                m_paused.append(effect);
            }
        }
        m_effect = new QGraphicsOpacityEffect(&m_widget);
        m_widget.setGraphicsEffect(m_effect);
    }
    m_timer.start();
    // Applies the opacity at once instead of leaving the widget as it was until the first tick.
    step();
}

void Fade::step()
{
    const double now = m_clock();
    const double opacity = m_opacity.value(now);
    if (m_opacity.running(now)) {
        if (m_effect)
            m_effect->setOpacity(opacity);
        return;
    }
    m_timer.stop();
    if (opacity >= 1) {
        // At rest: the widget draws straight to the window again, its own effects with it.
        m_widget.setGraphicsEffect(nullptr);
        for (const QPointer<QGraphicsEffect> &effect : std::as_const(m_paused)) {
            if (effect)
                effect->setEnabled(true);
        }
        m_paused.clear();
    } else if (m_effect) {
        m_effect->setOpacity(0);
    }
    // Comes after the timer and effects are settled, so a slot that starts another fade isn't
    // undone by the rest of this step.
    Q_EMIT finished();
}

} // namespace kestrel
