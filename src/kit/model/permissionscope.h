#pragma once

#include "kit/core/json.h"

namespace kestrel {

// One scope offered for an "always" answer: "folder", "project", "command" or "prefix".
struct PermissionScope {
    QString id;
    QString label;
    QStringList patterns;

    static constexpr auto fields()
    {
        return std::tuple{json::field("id", &PermissionScope::id), json::field("label", &PermissionScope::label),
                          json::field("patterns", &PermissionScope::patterns)};
    }
    bool operator==(const PermissionScope &) const = default;
};

// What an "always" answer grants; `persist` also remembers it in the project's own configuration.
struct PermissionGrant {
    QString permission;
    QStringList patterns;
    bool persist = false;

    static constexpr auto fields()
    {
        return std::tuple{json::field("permission", &PermissionGrant::permission),
                          json::field("patterns", &PermissionGrant::patterns),
                          json::field("persist", &PermissionGrant::persist)};
    }
    bool operator==(const PermissionGrant &) const = default;
};

// The user's answer to one permission request, as the card hands it to the sender of the
// `permission` request; it travels as that request's fields, never as an object of its own.
struct PermissionAnswer {
    QString reply; // "once", "always" or "reject"
    std::optional<QString> message;
    std::optional<PermissionGrant> grant;

    bool operator==(const PermissionAnswer &) const = default;
};

} // namespace kestrel
