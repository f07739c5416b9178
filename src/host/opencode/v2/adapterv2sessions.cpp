// v2 sessions, projects and working changes, and the POST that the v2 writes share.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adapterpaths.h"
#include "host/opencode/lenientjson.h"

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

// The v2 `canonical` path becomes the worktree. An entry without an id or path, or with the id
// "global", gives nullopt and projectsV2 leaves it out. Name and time may be missing.
std::optional<Project> OpenCodeAdapter::decodeProjectV2(const QJsonObject &object)
{
    const auto id = lenient::string(object, u"id");
    const auto canonical = lenient::string(object, u"canonical");
    if (!id || *id == u"global" || !canonical)
        return std::nullopt;
    return Project{.id = *id,
                   .worktree = *canonical,
                   .name = lenient::string(object, u"name"),
                   .updated = lenient::time(object, u"updated"),
                   .known = true};
}

// Only the id is required. The directory sits inside the nested `location` object, and a session
// without one is kept with its directory unset.
std::optional<Session> OpenCodeAdapter::decodeSessionV2(const QJsonObject &object)
{
    const auto id = lenient::string(object, u"id");
    if (!id)
        return std::nullopt;
    const auto location = lenient::object(object, u"location");
    return Session{.id = *id,
                   .title = lenient::string(object, u"title"),
                   .directory = location ? lenient::string(*location, u"directory") : std::nullopt,
                   .updated = lenient::time(object, u"updated")};
}

// Sends no directory with the request. Entries that decodeProjectV2 refuses are dropped before
// sorting.
QCoro::Task<OpenCodeAdapter::Outcome<QList<Project>>> OpenCodeAdapter::projectsV2() const
{
    const OpenCodeAdapter self = *this;
    auto answer = co_await self.request("GET", u"/api/project"_s);
    if (!answer)
        co_return answer.error();
    QList<Project> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(unwrapData(*answer))) {
        if (auto project = decodeProjectV2(entry))
            out.append(std::move(*project));
    }
    // Newest first; undated projects count as the earliest and keep the server's order.
    std::stable_sort(out.begin(), out.end(), [](const Project &a, const Project &b) {
        // Times 5, none, 9, none sort to 9, 5, none, none. Two undated or equally dated projects
        // compare false both ways, which the stable sort takes as equal and leaves in place.
        return a.updated && (!b.updated || *a.updated > *b.updated);
    });
    co_return out;
}

// The order and the parent filter are asked of the server; nothing is sorted or filtered here
// apart from dropping entries without an id.
QCoro::Task<OpenCodeAdapter::Outcome<QList<Session>>> OpenCodeAdapter::sessionsV2(int limit,
                                                                                  std::optional<QString> search) const
{
    const OpenCodeAdapter self = *this;
    QString path = u"/api/session?limit="_s + QString::number(limit) + u"&order=desc&parentID=null"_s;
    // An unset search and an empty one are treated alike: the parameter is left out. Other text is
    // encoded, so an `&` typed by the user stays part of the search.
    if (search && !search->isEmpty())
        path += u"&search="_s + adapterpaths::queryValue(*search);
    auto answer = co_await self.request("GET", path);
    if (!answer)
        co_return answer.error();
    QList<Session> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(unwrapData(*answer))) {
        if (auto session = decodeSessionV2(entry))
            out.append(std::move(*session));
    }
    co_return out;
}

// Takes a complete path and sends no directory of its own. A reply that holds no object comes back
// as an empty one and not as an error, so a caller that needs a field must check for it, as
// createSessionV2 does.
QCoro::Task<OpenCodeAdapter::Outcome<QJsonObject>> OpenCodeAdapter::postV2(QString path, QJsonObject body) const
{
    const OpenCodeAdapter self = *this;
    auto answer = co_await self.request("POST", path, std::nullopt, body);
    if (!answer)
        co_return answer.error();
    co_return lenient::objectOrEmpty(unwrapData(*answer));
}

// The directory travels in the body under `location`, since postV2 has no parameter for it.
QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::NewSession>> OpenCodeAdapter::createSessionV2(QString directory) const
{
    const QString path = u"/api/session"_s;
    const QJsonObject body{{u"location"_s, QJsonObject{{u"directory"_s, directory}}}};
    auto posting = postV2(path, body);
    auto answer = co_await posting;
    if (!answer)
        co_return answer.error();
    // The POST has succeeded by now, but without an id the caller could not address the session,
    // so that counts as a failure. The same reply also supplies the rules seen for the new
    // session.
    if (const auto id = lenient::string(*answer, u"id"))
        co_return NewSession{*id, rulesSeen(*answer, API::v2)};
    co_return AdapterError::http(path, 0, u"no id in response"_s);
}

// Returns the session as the server describes it, undecoded, because selectModelAndAgentV2 needs
// its `model` and `agent`, which decodeSessionV2 doesn't keep.
QCoro::Task<OpenCodeAdapter::Outcome<QJsonObject>> OpenCodeAdapter::sessionV2(QString sessionId) const
{
    auto answer = co_await requestOn("GET", u"/api/session/"_s, sessionId, {}, std::nullopt);
    if (!answer)
        co_return answer.error();
    co_return lenient::objectOrEmpty(unwrapData(*answer));
}

// Branch names come from the first request and files from the second, one after the other. If
// either fails, the call returns that error and no partial result.
QCoro::Task<OpenCodeAdapter::Outcome<WorkingChanges>> OpenCodeAdapter::workingChangesV2(QString directory,
                                                                                        QString mode) const
{
    const OpenCodeAdapter self = *this;
    auto vcs = co_await self.request("GET", u"/api/vcs"_s, directory);
    if (!vcs)
        co_return vcs.error();
    // A reply without a `branch` object is not an error; it leaves both branch names unset.
    const auto branch = lenient::object(lenient::objectOrEmpty(unwrapData(*vcs)), u"branch");
    // The mode comes from a client: one encoded query value, so it can add no item of its own.
    const QString diffMode = mode == u"git" ? u"working"_s : mode;
    auto diff = co_await self.request("GET", u"/api/vcs/diff?mode="_s + adapterpaths::queryValue(diffMode), directory);
    if (!diff)
        co_return diff.error();
    // `mode` keeps the caller's own word: a call with "git" asks the server for "working" but
    // reports "git" back.
    WorkingChanges changes{.branch = branch ? lenient::string(*branch, u"current") : std::nullopt,
                           .defaultBranch = branch ? lenient::string(*branch, u"default") : std::nullopt,
                           .mode = mode};
    for (const QJsonObject &entry : lenient::objectsOrEmpty(unwrapData(*diff))) {
        // An entry that fileDiff can't decode is left out and the other files are kept.
        if (auto file = fileDiff(entry))
            changes.files.append(std::move(*file));
    }
    co_return changes;
}

} // namespace kestrel
