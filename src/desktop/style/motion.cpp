/*
 * Eases progress along cubic Béziers and moves single numbers with it. A Transition stores its
 * ends, start and duration and works out its value when asked; nothing ticks here, so the owner
 * redraws while running() holds and passes times from one clock. The reduced-motion flag is read
 * when a change starts, so one already under way runs on.
 */
#include "desktop/style/motion.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kestrel {
namespace Motion {
namespace {

// Relaxed access is enough, as no other data is published through the flag.
std::atomic<bool> s_reduced{false};

// One coordinate of a cubic Bézier from 0 to 1 with inner control values a and b.
double bezier(double a, double b, double t)
{
    const double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
}

// Derivative of bezier() by t, for the Newton step.
double bezierSlope(double a, double b, double t)
{
    const double u = 1 - t;
    return 3 * u * u * a + 6 * u * t * (b - a) + 3 * t * t * (1 - b);
}

// The curve's height where its x is `x`: Newton's method from x itself, bisection should it stall.
double cubic(double x1, double y1, double x2, double y2, double x)
{
    x = std::clamp(x, 0.0, 1.0);
    double t = x;
    for (int i = 0; i < 8; ++i) {
        const double error = bezier(x1, x2, t) - x;
        if (std::abs(error) < 1e-7)
            return bezier(y1, y2, t);
        const double slope = bezierSlope(x1, x2, t);
        if (std::abs(slope) < 1e-6)
            break;
        t = std::clamp(t - error / slope, 0.0, 1.0);
    }
    // Halving works because x only rises with t while x1 and x2 lie within 0…1.
    double lo = 0, hi = 1;
    t = x;
    for (int i = 0; i < 40; ++i) {
        if (bezier(x1, x2, t) < x)
            lo = t;
        else
            hi = t;
        t = (lo + hi) / 2;
    }
    return bezier(y1, y2, t);
}

} // namespace

double curve(double progress)
{
    return cubic(0.165, 0.84, 0.44, 1.0, progress);
}

double easeInOut(double progress)
{
    return cubic(0.42, 0.0, 0.58, 1.0, progress);
}

double easeOut(double progress)
{
    return cubic(0.0, 0.0, 0.58, 1.0, progress);
}

bool reduced()
{
    return s_reduced.load(std::memory_order_relaxed);
}

void setReduced(bool reduced)
{
    s_reduced.store(reduced, std::memory_order_relaxed);
}

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace Motion

void Transition::setTarget(double target, double now, std::chrono::milliseconds duration, Curve curve)
{
    // Repeating the same target on every frame must not restart the timing.
    if (target == m_to)
        return;
    if (Motion::reduced() || duration.count() <= 0) {
        jump(target);
        return;
    }
    // A change mid-way starts from what is on screen, so nothing jumps.
    m_from = value(now);
    // Only now may the old goal, start and duration be overwritten: value() has just read them.
    m_to = target;
    m_start = now;
    m_duration = std::chrono::duration<double>(duration).count();
    m_curve = curve;
}

void Transition::retarget(double target)
{
    // The start value stays, so halfway along the curve from 0 to 10, a retarget to 20 turns 5
    // into 10 at once.
    m_to = target;
}

void Transition::jump(double value)
{
    m_from = m_to = value;
    m_duration = 0;
}

double Transition::value(double now) const
{
    // Also keeps a zero duration out of the division below.
    if (!running(now))
        return m_to;
    const double progress = std::clamp((now - m_start) / m_duration, 0.0, 1.0);
    return m_from + (m_to - m_from) * m_curve(progress);
}

bool Transition::running(double now) const
{
    return m_duration > 0 && now < m_start + m_duration && m_from != m_to;
}

} // namespace kestrel
