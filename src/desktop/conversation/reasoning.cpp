/*
 * Words the head line of a reasoning block and keeps its fold state and duration. The start is
 * fixed at construction, and activeChanged() sets the duration from it.
 */
#include "desktop/conversation/reasoning.h"

#include <cmath>

namespace kestrel {

QString ReasoningState::headTitle(bool active) const
{
    if (active)
        return QStringLiteral("Thinking\u2026");
    // The limit is tested before rounding: 0.9 seconds gives no figure, 12.6 gives "13s".
    if (m_elapsed && *m_elapsed >= 1)
        return QStringLiteral("Thought for ") + QString::number(qint64(std::round(*m_elapsed))) + u's';
    return QStringLiteral("Thought about it");
}

QString ReasoningState::accessibleLabel(bool active) const
{
    if (active)
        return QStringLiteral("Thinking");
    return headTitle(false) + QStringLiteral(". Tap to ") + (m_expanded ? u"collapse" : u"expand") + u'.';
}

void ReasoningState::toggle(bool active)
{
    if (!active)
        m_expanded = !m_expanded;
}

void ReasoningState::activeChanged(bool active, Date now)
{
    if (!active && !m_elapsed)
        m_elapsed = now.sinceReference - m_startedAt.sinceReference;
}

} // namespace kestrel
