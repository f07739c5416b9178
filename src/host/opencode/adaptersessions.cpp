// Projects and sessions: listing, creating, renaming, deleting and stopping.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adaptercall.h"
#include "host/opencode/adapterpaths.h"
#include "host/opencode/lenientjson.h"

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

// Entries lacking an id or a worktree are skipped rather than failing the list, and so is the one
// whose id is "global".
QList<Project> OpenCodeAdapter::decodeProjects(const QJsonValue &answer)
{
    QList<Project> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(answer)) {
        const auto id = lenient::string(entry, u"id");
        if (!id || *id == u"global")
            continue;
        const auto worktree = lenient::string(entry, u"worktree");
        if (!worktree)
            continue;
        out.append(Project{.id = *id,
                           .worktree = *worktree,
                           .name = lenient::string(entry, u"name"),
                           .updated = lenient::time(entry, u"updated"),
                           .known = true});
    }
    // Newest first; projects without a time count as the earliest and keep OpenCode's order.
    std::stable_sort(out.begin(), out.end(), [](const Project &a, const Project &b) {
        // When b has no time, a goes first only if it has one; two without times count as equal,
        // which lets the stable sort keep their order. Times none, 5, 9 come out as 9, 5, none.
        if (!b.updated)
            return a.updated.has_value();
        // The comparison must stay strict: with >= two equal times would each sort before the
        // other, which std::stable_sort does not allow.
        return a.updated && *a.updated > *b.updated;
    });
    return out;
}

// Keeps the order of the answer, with no sorting of its own. Only a string parentID marks a
// sub-agent's session, so a null one still counts as a root.
QList<Session> OpenCodeAdapter::decodeSessions(const QJsonValue &answer)
{
    QList<Session> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(answer)) {
        const auto id = lenient::string(entry, u"id");
        // A session with a parent belongs to a sub-agent, whatever the query asked for.
        if (!id || entry.value(u"parentID").isString())
            continue;
        out.append(Session{.id = *id,
                           .title = lenient::string(entry, u"title"),
                           .directory = lenient::string(entry, u"directory"),
                           .updated = lenient::time(entry, u"updated")});
    }
    return out;
}

// Hands over both ways of asking: the lambda for a v2 server, and the request with its decoder for
// v1.
QCoro::Task<OpenCodeAdapter::Outcome<QList<Project>>> OpenCodeAdapter::projects() const
{
    return adaptercall::run<QList<Project>>(
        *this, [](const OpenCodeAdapter &v2) { return v2.projectsV2(); }, {.method = "GET", .path = u"/project"_s},
        decodeProjects);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<Session>>> OpenCodeAdapter::sessions(int limit,
                                                                                std::optional<QString> search) const
{
    // The limit applies on the server, before decodeSessions drops entries, so fewer than limit
    // sessions can come back even when more exist.
    QString path = u"/experimental/session?limit="_s + QString::number(limit) + u"&roots=true"_s;
    // An empty search counts as no search and leaves the parameter out. The text is encoded
    // because a raw "&" in it would start another parameter.
    if (search && !search->isEmpty())
        path += u"&search="_s + adapterpaths::queryValue(*search);
    return adaptercall::run<QList<Session>>(
        *this, [limit, search](const OpenCodeAdapter &v2) { return v2.sessionsV2(limit, search); },
        {.method = "GET", .path = path}, decodeSessions);
}

// The rules travel only in the v1 body. The v2 call is given the directory alone, so after a v2
// create they are still to be written, through setSessionRules.
QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::NewSession>>
OpenCodeAdapter::createSession(QString directory, QList<QJsonObject> rules) const
{
    QJsonObject body;
    // Without rules the key is left out altogether, rather than sent as an empty list.
    if (!rules.isEmpty()) {
        QJsonArray list;
        for (const QJsonObject &rule : rules)
            list.append(rule);
        body.insert(u"permission"_s, list);
    }
    return adaptercall::run<NewSession>(
        *this, [directory](const OpenCodeAdapter &v2) { return v2.createSessionV2(directory); },
        {.method = "POST", .path = u"/session"_s, .directory = directory, .body = body},
        [](const QJsonValue &answer) -> Outcome<NewSession> {
            const QJsonObject session = lenient::objectOrEmpty(answer);
            // The rules in the answer go back with the id, so a following setSessionRules can
            // start from them, and skip its write if they already match. An answer without an id
            // is an error even though the request succeeded, since nothing could address the
            // session; its status is 0 because no HTTP failure lies behind it.
            if (const auto id = lenient::string(session, u"id"))
                return NewSession{*id, rulesSeen(session, API::v1)};
            return AdapterError::http(u"/session"_s, 0, u"no id in response"_s);
        });
}

// The shared path for calls on one session where only success matters: the content of the answer
// is dropped. The generations differ in route and suffix, so stopping session s posts to
// /session/s/abort on v1 and /api/session/s/interrupt on v2. A directory given for a v2 server is
// ignored.
QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::sessionCall(QByteArray method, QString sessionId,
                                                                       QString v1Suffix, QString v2Suffix,
                                                                       std::optional<QString> directory,
                                                                       std::optional<QJsonObject> body) const
{
    const OpenCodeAdapter self = *this;
    const bool v2 = self.m_api == API::v2;
    const QString route = v2 ? u"/api/session/"_s : u"/session/"_s;
    // The v2 routes name the session alone; they take no location.
    const QString suffix = v2 ? v2Suffix : v1Suffix;
    const std::optional<QString> location = v2 ? std::nullopt : directory;
    auto answer = co_await self.requestOn(method, route, sessionId, suffix, location, std::move(body));
    if (!answer)
        co_return answer.error();
    co_return Ok{};
}

// Both suffixes are empty because the method alone tells the server what to do with the session's
// own route.
QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::deleteSession(QString sessionId,
                                                                         std::optional<QString> directory) const
{
    return sessionCall("DELETE", std::move(sessionId), {}, {}, std::move(directory), std::nullopt);
}

// Goes by PATCH to the same route as setSessionRules. The body holds the title alone, so it
// carries no rule list that could replace the session's.
QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::renameSession(QString sessionId,
                                                                         std::optional<QString> directory,
                                                                         QString title) const
{
    return sessionCall("PATCH", std::move(sessionId), {}, {}, std::move(directory),
                       QJsonObject{{u"title"_s, title}});
}

// Sends an empty JSON object as the body, where deleteSession sends none. The result says that the
// server accepted the request.
QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::abort(QString sessionId,
                                                                 std::optional<QString> directory) const
{
    return sessionCall("POST", std::move(sessionId), u"/abort"_s, u"/interrupt"_s, std::move(directory),
                       QJsonObject());
}

} // namespace kestrel
