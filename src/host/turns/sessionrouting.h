#pragma once

#include "host/turns/turnbackend.h"
#include "host/turns/turnevents.h"

#include <QSet>

namespace kestrel {

// Sorts by id ascending; stable.
void sortPermissionRequests(QList<PermissionRequest> &requests);

namespace TurnRunner {

// Which sessions count for one pump: `watched` belong (the turn's session and its
// descendants), `foreign` do not. Both only grow, and only by the session asked about.
struct SessionRoutes {
    QSet<QString> watched;
    QSet<QString> foreign;
};

// How many parents a membership walk asks about at most.
inline constexpr int maxParentLookups = 4;

// Whether a session is the turn's own or a descendant of it, asking OpenCode for parents
// when the answer is not cached. A session without an id counts as the turn's.
QCoro::Task<bool> isTurnSession(std::optional<QString> sessionID, SessionRoutes &routes, TurnBackend &backend,
                                QString directory);

// Re-publishes the turn's pending permissions as one sorted "permission" event, `current`
// (from the event in hand) added when the server no longer lists it, and tells `onWaiting`
// whether anything is left to approve. Returns false when `cancel` fired meanwhile (then
// nothing was emitted).
QCoro::Task<bool> publishPermissions(std::optional<PermissionRequest> current, QString session, TurnEmit emit,
                                     std::function<void(bool)> onWaiting, TurnBackend &backend, QString directory,
                                     SessionRoutes &routes, CancelToken cancel);

} // namespace TurnRunner
} // namespace kestrel
