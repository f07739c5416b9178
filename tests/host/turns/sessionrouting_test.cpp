/*
 * Checks how a turn decides which sessions are its own, and which waiting permissions it therefore
 * shows to the client. Both tests are tables run against a fresh ScriptedBackend, whose parents
 * map acts as the server's session tree and whose call log counts the lookups. The routes hold the
 * sessions already settled as watched or foreign. Each case starts with "ses" watched, runs the
 * function and then checks the answer together with what was added to the routes.
 */
#include "host/turns/sessionrouting.h"

#include "pumphelpers.h"
#include "support/await.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace kestrel {
namespace {

using test::ScriptedBackend;
using Parent = OpenCodeParent;

TEST(ChildSessionRouting, WalksUpAtMostFourParentsAndCachesOnlyTheAskedSession)
{
    // The limit shows in two neighbouring cases. From c4 the lookups of c4, c3, c2 and c1 reach
    // ses on the fourth. From c5 the fourth lookup is c2 and yields c1, so the walk stops one step
    // short and the session counts as foreign.
    const struct {
        const char *name;
        std::optional<QString> asked;
        QHash<QString, Parent> parents;
        QStringList foreignBefore;
        bool belongs;
        int lookups;
        const char *cachedIn; // "watched", "foreign" or ""
    } cases[] = {
        {"no session id is the turn's own", std::nullopt, {}, {}, true, 0, ""},
        {"the turn's own session", u"ses"_s, {}, {}, true, 0, ""},
        {"a child", u"c1"_s, {{u"c1"_s, Parent::of(u"ses"_s)}}, {}, true, 1, "watched"},
        {"four levels down",
         u"c4"_s,
         {{u"c4"_s, Parent::of(u"c3"_s)}, {u"c3"_s, Parent::of(u"c2"_s)}, {u"c2"_s, Parent::of(u"c1"_s)},
          {u"c1"_s, Parent::of(u"ses"_s)}},
         {},
         true,
         4,
         "watched"},
        {"five levels down counts as foreign",
         u"c5"_s,
         {{u"c5"_s, Parent::of(u"c4"_s)}, {u"c4"_s, Parent::of(u"c3"_s)}, {u"c3"_s, Parent::of(u"c2"_s)},
          {u"c2"_s, Parent::of(u"c1"_s)}, {u"c1"_s, Parent::of(u"ses"_s)}},
         {},
         false,
         4,
         "foreign"},
        {"another root session", u"other"_s, {{u"other"_s, Parent::none()}}, {}, false, 1, "foreign"},
        {"a foreign parent does not stop the walk",
         u"k"_s,
         {{u"k"_s, Parent::of(u"f"_s)}, {u"f"_s, Parent::of(u"ses"_s)}},
         {u"f"_s},
         true,
         2,
         "watched"},
        {"no answer caches nothing", u"gone"_s, {}, {}, false, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend;
        // Sessions left out of the map get an unknown parent from the backend, which is how "gone"
        // comes to have no answer.
        for (auto it = c.parents.cbegin(); it != c.parents.cend(); ++it)
            backend.parents.insert(it.key(), it.value());
        TurnRunner::SessionRoutes routes;
        routes.watched.insert(u"ses"_s);
        for (const auto &f : c.foreignBefore)
            routes.foreign.insert(f);
        // Copied after the case's own foreign sessions went in, so the differences below count
        // just what the walk added.
        const auto before = routes;
        EXPECT_EQ(test::await(TurnRunner::isTurnSession(c.asked, routes, backend, u"/dir"_s)), c.belongs);
        // The walk's parent lookups are what fills this list here, so its size is the number of
        // lookups.
        EXPECT_EQ(backend.calls.size(), c.lookups);
        const QString cached = QString::fromLatin1(c.cachedIn);
        // A growth of one, even for four levels, shows that the sessions passed on the way aren't
        // cached: after asking for c4, c3 to c1 are still unsettled.
        EXPECT_EQ(routes.watched.size() - before.watched.size(), cached == u"watched" ? 1 : 0);
        EXPECT_EQ(routes.foreign.size() - before.foreign.size(), cached == u"foreign" ? 1 : 0);
        if (c.asked && !cached.isEmpty()) {
            EXPECT_TRUE((cached == u"watched" ? routes.watched : routes.foreign).contains(*c.asked));
        }

        // Asked again, a settled session costs no lookup.
        backend.calls.clear();
        EXPECT_EQ(test::await(TurnRunner::isTurnSession(c.asked, routes, backend, u"/dir"_s)), c.belongs);
        // With nothing cached the second ask may look the session up again, as "gone" has to: its
        // parent could be known by then.
        if (!cached.isEmpty()) {
            EXPECT_TRUE(backend.calls.isEmpty());
        }
    }
}

// Passing no session makes a request that names none, which the routing treats as the turn's own.
PermissionRequest permission(const QString &id, std::optional<QString> session)
{
    PermissionRequest r;
    r.id = id;
    r.sessionID = std::move(session);
    return r;
}

TEST(PermissionHandOff, RepublishesTheTurnsPendingPermissionsSorted)
{
    // In the first case per_b is the turn's own, per_a belongs to its child and per_c names no
    // session, so these stay. per_x belongs to another root and per_d to a session without an
    // answer, so both go. Sorted by id that leaves per_a, per_b, per_c. In the third case the ids
    // prove that a permission both listed and current appears once.
    const struct {
        const char *name;
        std::optional<TurnBackend::Outcome<QList<PermissionRequest>>> pending;
        std::optional<PermissionRequest> current;
        QStringList ids;
    } cases[] = {
        {"the turn's and its child's, sorted; foreign and unanswered dropped",
         QList<PermissionRequest>{permission(u"per_b"_s, u"ses"_s), permission(u"per_x"_s, u"other"_s),
                                  permission(u"per_a"_s, u"child"_s), permission(u"per_c"_s, std::nullopt),
                                  permission(u"per_d"_s, u"lost"_s)},
         std::nullopt,
         {u"per_a"_s, u"per_b"_s, u"per_c"_s}},
        {"the pending list fails: the event's own permission",
         AdapterError::http(u"/permission"_s, 500, u"x"_s),
         permission(u"per_1"_s, u"ses"_s),
         {u"per_1"_s}},
        {"the server's copy wins over the event's",
         QList<PermissionRequest>{permission(u"per_1"_s, u"ses"_s)},
         permission(u"per_1"_s, u"ses"_s),
         {u"per_1"_s}},
        {"nothing left", QList<PermissionRequest>{}, std::nullopt, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend;
        backend.pending = c.pending;
        // "lost" is deliberately missing from these parents, so its lookup gives no answer.
        backend.parents.insert(u"child"_s, Parent::of(u"ses"_s));
        backend.parents.insert(u"other"_s, Parent::none());
        TurnRunner::SessionRoutes routes;
        routes.watched.insert(u"ses"_s);
        QList<Wire::Event> events;
        QList<bool> waiting;
        const bool finished = test::await(TurnRunner::publishPermissions(
            c.current, u"ses"_s, [&](const Wire::Event &e) { events.append(e); },
            [&](bool w) { waiting.append(w); }, backend, u"/dir"_s, routes, Cancellation::make()));
        EXPECT_TRUE(finished);
        ASSERT_EQ(events.size(), 1);
        const Wire::Event &e = events.first();
        EXPECT_EQ(e.kind, u"permission"_s);
        // The event carries the turn's session even when the permission came from a child.
        EXPECT_EQ(e.session, u"ses"_s);
        QStringList ids;
        for (const auto &p : e.permissions.value_or(QList<PermissionRequest>{}))
            ids.append(p.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(e.permissions.has_value(), !c.ids.isEmpty()) << "absent, not empty, when nothing waits";
        // The single permission is the first of the sorted list, and it is absent whenever the
        // list is.
        EXPECT_EQ(e.permission.has_value(), !c.ids.isEmpty());
        if (e.permission) {
            EXPECT_EQ(e.permission->id, c.ids.first());
        }
        // Comparing the whole list also checks that the waiting state is reported exactly once per
        // call.
        EXPECT_EQ(waiting, QList<bool>{!c.ids.isEmpty()});
        // A session whose parent is unknown must stay out of both sets. Caching it as foreign
        // would hide its permissions even after the server could answer.
        EXPECT_FALSE(routes.watched.contains(u"lost"_s) || routes.foreign.contains(u"lost"_s));
    }
}

} // namespace
} // namespace kestrel
