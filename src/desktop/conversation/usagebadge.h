#pragma once

#include "kit/model/turnusage.h"

#include <QString>

#include <optional>

namespace kestrel {

// The tokens the last turn used and, when the model's window is known, how full it is.
namespace UsageBadge {

enum class Tint { secondary, warning, danger };

// The ring's filled part is TurnUsage::contextFraction; none means no ring.
Tint tint(const TurnUsage &usage);
QString summary(const TurnUsage &usage);
QString spokenSummary(const TurnUsage &usage);

// 999, 1k, 12.3k, 1000k, 1M, 1.3M.
QString tokenText(qint64 count);
// One decimal, halves away from zero, and none when it is whole.
QString decimalText(double value);
QString percentText(double share);

} // namespace UsageBadge

} // namespace kestrel
