/*
 * Decides which sessions belong to a turn and reports the permission requests that wait in them. A
 * session belongs when its chain of parents reaches a watched one, and the answers are cached in
 * the caller's SessionRoutes, which both public coroutines read and extend. The routes and the
 * backend are held by reference across suspensions, so they must outlive the returned tasks.
 */
#include "host/turns/sessionrouting.h"

#include <algorithm>

namespace kestrel {

// Ids compare as strings, so "p10" sorts before "p9". The first after sorting is the one
// publishPermissions() puts forward.
void sortPermissionRequests(QList<PermissionRequest> &requests)
{
    std::stable_sort(requests.begin(), requests.end(),
                     [](const PermissionRequest &a, const PermissionRequest &b) { return a.id < b.id; });
}

namespace TurnRunner {
namespace {

// `unknown` is kept apart from `foreign` because it is not cached: the session is left out this
// time and looked up again the next.
enum class Membership { belongs, foreign, unknown };

// Walks up from `id`; caches the answer for `id` alone, and nothing when a lookup fails.
// (One co_return at the end: GCC 12 mishandles an early co_return next to an awaited temporary.)
QCoro::Task<Membership> walk(QString id, SessionRoutes &routes, TurnBackend &backend, QString directory)
{
    // Only parents are tested against the watched set, so callers check `id` itself first; a
    // watched root would otherwise end up as foreign. With A watched, B a child of A and C a child
    // of B, walking C takes two lookups and adds C, not B.
    QString current = id;
    std::optional<Membership> result;
    for (int n = 1; n <= maxParentLookups && !result; ++n) {
        auto lookup = backend.parentID(current, directory);
        const TurnBackend::Outcome<OpenCodeParent> parent = co_await lookup;
        if (!parent || parent->kind == OpenCodeParent::Kind::unknown) {
            result = Membership::unknown;
        } else if (parent->kind == OpenCodeParent::Kind::none) {
            routes.foreign.insert(id);
            result = Membership::foreign;
        } else if (routes.watched.contains(parent->id)) {
            routes.watched.insert(id);
            result = Membership::belongs;
        } else {
            current = parent->id;
        }
    }
    // The lookups ran out before the chain ended, which also bounds a cycle of parents; the
    // session is then cached as foreign.
    if (!result) {
        routes.foreign.insert(id);
        result = Membership::foreign;
    }
    co_return *result;
}

} // namespace

QCoro::Task<bool> isTurnSession(std::optional<QString> sessionID, SessionRoutes &routes, TurnBackend &backend,
                                QString directory)
{
    if (!sessionID)
        co_return true;
    if (routes.watched.contains(*sessionID))
        co_return true;
    if (routes.foreign.contains(*sessionID))
        co_return false;
    const Membership membership = co_await walk(*sessionID, routes, backend, directory);
    co_return membership == Membership::belongs;
}

QCoro::Task<bool> publishPermissions(std::optional<PermissionRequest> current, QString session, TurnEmit emit,
                                     std::function<void(bool)> onWaiting, TurnBackend &backend, QString directory,
                                     SessionRoutes &routes, CancelToken cancel)
{
    // A failed lookup counts as an empty list, so `current` is still reported. False is returned
    // only on cancellation, before anything is emitted.
    auto pending = co_await backend.pendingPermissions(directory);
    if (cancel && cancel->isCancelled())
        co_return false;
    QList<PermissionRequest> all = pending ? std::move(pending).value() : QList<PermissionRequest>{};

    QList<PermissionRequest> kept;
    for (auto &request : all) {
        bool keep = false;
        if (!request.sessionID || routes.watched.contains(*request.sessionID)) {
            keep = true;
        } else if (!routes.foreign.contains(*request.sessionID)) {
            auto walking = walk(*request.sessionID, routes, backend, directory);
            const Membership membership = co_await walking;
            keep = membership == Membership::belongs;
            if (cancel && cancel->isCancelled())
                co_return false;
        }
        if (keep)
            kept.append(std::move(request));
    }
    // The backend's list may lack the request that prompted this call; comparing ids adds it
    // without listing it twice.
    if (current && std::none_of(kept.cbegin(), kept.cend(), [&](const auto &r) { return r.id == current->id; }))
        kept.append(*current);
    sortPermissionRequests(kept);

    Wire::Event event(Wire::EventKind::permission);
    // With nothing kept the event goes out without a request, which LiveTurns::Run::publish()
    // takes as the sign to withdraw the permission record.
    if (!kept.isEmpty()) {
        event.permission = kept.first();
        event.permissions = kept;
    }
    event.session = session;
    emit(event);
    if (onWaiting)
        onWaiting(!kept.isEmpty());
    co_return true;
}

} // namespace TurnRunner
} // namespace kestrel
