/*
 * Turns a turn's token usage into the badge's tint and wording. Both summaries ask
 * contextFraction() first and fall back to a plain count when it gives none; otherwise they pair a
 * rounded percentage with counts shortened by tokenText. Nothing is kept between calls.
 */
#include "desktop/conversation/usagebadge.h"

#include <algorithm>
#include <cmath>

namespace kestrel::UsageBadge {

Tint tint(const TurnUsage &usage)
{
    // The thresholds lie below 1, so the capped share tells them as well as the real one.
    const std::optional<double> s = usage.contextFraction();
    if (!s)
        return Tint::secondary;
    if (*s >= 0.95)
        return Tint::danger;
    if (*s >= 0.8)
        return Tint::warning;
    return Tint::secondary;
}

QString decimalText(double value)
{
    // std::round takes halves away from zero.
    const double rounded = std::round(value * 10.0) / 10.0;
    if (rounded == std::floor(rounded))
        return QString::number(qint64(rounded));
    return QString::asprintf("%.1f", rounded);
}

QString tokenText(qint64 count)
{
    if (count <= 999)
        return QString::number(count);
    // The unit is picked before rounding, so 999999 becomes 999.999, rounds to 1000 and reads
    // 1000k, not 1M.
    if (count <= 999999)
        return decimalText(double(count) / 1000.0) + u'k';
    return decimalText(double(count) / 1000000.0) + u'M';
}

QString percentText(double share)
{
    return QString::number(qint64(std::round(share * 100.0))) + u'%';
}

QString summary(const TurnUsage &usage)
{
    const QString tokens = tokenText(usage.total());
    if (const std::optional<double> f = usage.contextFraction())
        return tokens + QStringLiteral(" \u00B7 ") + percentText(*f);
    return tokens + QStringLiteral(" tokens");
}

QString spokenSummary(const TurnUsage &usage)
{
    const std::optional<double> f = usage.contextFraction();
    if (!f)
        return QString::number(usage.total()) + QStringLiteral(" tokens used");
    // Relies on contextFraction() giving a value only when contextLimit is set.
    const qint64 limit = *usage.contextLimit;
    // Usage beyond the limit counts as 0 left; 150000 used of 200000 gives "50k of 200k tokens
    // left".
    return percentText(*f) + QStringLiteral(" of the context window used, ")
           + tokenText(std::max<qint64>(limit - usage.total(), 0)) + QStringLiteral(" of ") + tokenText(limit)
           + QStringLiteral(" tokens left");
}

} // namespace kestrel::UsageBadge
