#pragma once

#include "kit/core/json.h"
#include "kit/model/permissionscope.h"

#include <QHashFunctions>

namespace kestrel {

// A permission the agent waits for.
struct PermissionRequest {
    enum class Risk { low, medium, high };

    QString id;
    std::optional<QString> sessionID;
    std::optional<QString> permission;
    std::optional<QStringList> patterns;
    std::optional<QStringList> always;
    std::optional<QString> risk;
    std::optional<QList<PermissionScope>> scopes;

    // "low", "medium" and "high" exactly; any other text is no risk.
    static std::optional<Risk> riskFromText(QStringView text);
    static QString riskText(Risk risk);
    // Only "low" and "high" stand for themselves; anything else, absent included, is medium.
    Risk riskLevel() const;

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &PermissionRequest::id),
                          json::field("sessionID", &PermissionRequest::sessionID),
                          json::field("permission", &PermissionRequest::permission),
                          json::field("patterns", &PermissionRequest::patterns),
                          json::field("always", &PermissionRequest::always),
                          json::field("risk", &PermissionRequest::risk),
                          json::field("scopes", &PermissionRequest::scopes)};
    }
    bool operator==(const PermissionRequest &) const = default;
};

// A risk hashes as its text.
inline size_t qHash(PermissionRequest::Risk risk, size_t seed = 0) noexcept
{
    return qHash(PermissionRequest::riskText(risk), seed);
}

} // namespace kestrel
