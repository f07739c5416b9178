#pragma once

#include <QString>

#include <chrono>
#include <functional>

namespace kestrel {

// Short animations, kept as numbers a view reads at the moment it draws, so they are tested by
// reading those numbers at chosen moments instead of by watching frames.
namespace Motion {

// The one timing curve of the desktop: a cubic Bézier from (0, 0) to (1, 1) with control points
// (0.165, 0.84) and (0.44, 1.0), fast at first and settling gently. Takes and gives 0…1.
double curve(double progress);
double easeInOut(double progress);
double easeOut(double progress);

inline constexpr std::chrono::milliseconds standard{200};
inline constexpr std::chrono::milliseconds fold{250};
inline constexpr std::chrono::milliseconds quick{150};
// How often a running animation redraws.
inline constexpr std::chrono::milliseconds frame{16};

// The person asked for less motion: every change then lands at once. Qt 6.4 offers no such
// preference of the platform, so the application sets it (from its settings) at start.
bool reduced();
void setReduced(bool reduced);
// The setting that asks for it.
inline const QString reduceKey = QStringLiteral("ReduceMotion");

// Seconds on a clock that never goes back: what a widget's animations run on unless it is given
// another (a test's, moved by hand).
using Clock = std::function<double()>;
double steadySeconds();

} // namespace Motion

// One animated number: it moves from where it is to a new target over a duration, along a curve.
// Times are seconds on any clock the owner keeps using.
class Transition {
public:
    using Curve = double (*)(double);

    explicit Transition(double value = 0) : m_from(value), m_to(value) {}

    double target() const { return m_to; }
    // Starts towards `target` from the value shown at `now`; lands at once with reduced motion.
    void setTarget(double target, double now, std::chrono::milliseconds duration = Motion::standard,
                   Curve curve = Motion::curve);
    // Moves a running change's goal and keeps its timing, so it still lands when it was due.
    void retarget(double target);
    void jump(double value);
    double value(double now) const;
    bool running(double now) const;

private:
    double m_from;
    double m_to;
    double m_start = 0;
    double m_duration = 0;
    Curve m_curve = Motion::curve;
};

} // namespace kestrel
