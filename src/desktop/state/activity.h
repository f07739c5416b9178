#pragma once

#include "kit/model/turnpart.h"

#include <QString>

#include <optional>

namespace kestrel {

// A few words on what one transcript part shows the agent doing; none for a prompt.
std::optional<QString> activityLabel(const TurnPart &part);

// Each word's first letter in upper case and the rest in lower case; words part at white space.
QString capitalizedWords(const QString &text);

// The line under a running turn: a pulsing dot and what the agent does.
namespace WorkingIndicator {

inline constexpr double cycleSeconds = 1.8;
inline constexpr double reducedMotionOpacity = 0.7;

// The activity, with a note once the turn drags on.
QString statusText(const QString &activity, double elapsedSeconds);
// The dot's opacity at a moment of its 1.8 s cycle: a quick rise, a hold, a fall, a rest.
double pulse(double elapsedSeconds);
// For screen readers: the activity without the elapsed-time note.
QString accessibleText(const QString &activity);

} // namespace WorkingIndicator

} // namespace kestrel
