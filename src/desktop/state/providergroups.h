#pragma once

#include "kit/model/agentmodel.h"

#include <QHash>
#include <QList>
#include <QString>

namespace kestrel {

// One provider's models, as the model pickers group them.
struct ProviderGroup {
    QString provider; // the display name, not the id
    QList<AgentModel> models;
    bool operator==(const ProviderGroup &) const = default;
};

// Each provider's models, in the order of the list.
QHash<QString, QList<AgentModel>> modelsByProvider(const QList<AgentModel> &models);
// The groups by provider and each group's models by name, comparing texts as they are
// (case-sensitive, not locale-aware); models with equal names keep their order.
QList<ProviderGroup> sortedProviderGroups(const QHash<QString, QList<AgentModel>> &groups);

} // namespace kestrel
