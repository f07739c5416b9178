#pragma once

#include "kit/core/json.h"
#include "kit/core/recordhash.h"

namespace kestrel {

// A model of a provider as OpenCode's configuration lists it.
struct AgentModel {
    QString providerID;
    QString modelID;
    QString name;
    QString provider;
    std::optional<bool> reasoning;
    std::optional<bool> attachment;

    // "<provider>/<model>", the model's key everywhere; never split back, since model ids may hold "/".
    QString id() const { return providerID + u'/' + modelID; }

    static constexpr auto fields()
    {
        return std::tuple{json::field("providerID", &AgentModel::providerID),
                          json::field("modelID", &AgentModel::modelID), json::field("name", &AgentModel::name),
                          json::field("provider", &AgentModel::provider),
                          json::field("reasoning", &AgentModel::reasoning),
                          json::field("attachment", &AgentModel::attachment)};
    }
    bool operator==(const AgentModel &) const = default;
};

inline size_t qHash(const AgentModel &m, size_t seed = 0) noexcept { return hashing::hashRecord(m, seed); }

} // namespace kestrel
