/*
 * Answers two questions from the lists a concrete store supplies, reading them afresh on each call
 * and keeping no copy.
 */
#include "desktop/pages/localmodelsources.h"

#include <algorithm>

namespace kestrel {

bool LocalModelSources::hasEnabledSource() const
{
    const QList<ModelSource> &list = sources();
    // An empty list gives false.
    return std::any_of(list.begin(), list.end(), [](const ModelSource &source) { return source.isEnabled(); });
}

std::optional<ModelSyncPlan> LocalModelSources::pendingPlan(const ModelSource &source) const
{
    for (const ModelSyncPlan &plan : pending()) {
        if (plan.providerID == source.providerID)
            return plan;
    }
    return std::nullopt;
}

} // namespace kestrel
