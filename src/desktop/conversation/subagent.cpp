/*
 * Derives a subagent card's title, status and destination without keeping state; status() asks
 * isRunning() first, so the two agree.
 */
#include "desktop/conversation/subagent.h"

#include <QHash>

namespace kestrel {

// Hashing whether an agent is set keeps a missing agent apart from an empty one, as equality does.
size_t qHash(const SubagentRoute &route, size_t seed) noexcept
{
    return qHashMulti(seed, route.session, route.project, route.title, route.agent.has_value(),
                      route.agent.value_or(QString()));
}

namespace SubagentCard {

QString agentTitle(const std::optional<QString> &agent)
{
    if (!agent || agent->isEmpty())
        return QStringLiteral("Subagent");
    return agent->left(1).toUpper() + agent->mid(1) + QStringLiteral(" subagent");
}

bool isRunning(const TurnPart &part)
{
    if (part.status == u"pending" || part.status == u"running")
        return true;
    // A background run counts as running whatever its status word says, even "error".
    return part.subagent && part.subagent->background.value_or(false);
}

Status status(const TurnPart &part)
{
    if (isRunning(part))
        return Status::running;
    return part.status == u"error" ? Status::failed : Status::done;
}

std::optional<SubagentRoute> route(const TurnPart &part, const std::optional<QString> &project)
{
    // Only absence is tested: an empty session id still gives a route.
    if (!part.subagent || !part.subagent->session || !project)
        return std::nullopt;
    const SubagentRef &ref = *part.subagent;
    return SubagentRoute{*ref.session, *project, ref.description.value_or(QStringLiteral("Subagent")), ref.agent};
}

} // namespace SubagentCard

} // namespace kestrel
