// Loading a session's transcript and what hangs off it: sub-agent sessions, diffs, usage, parent.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adaptercall.h"
#include "host/opencode/adapterpaths.h"
#include "host/opencode/lenientjson.h"
#include "kit/core/log.h"

#include <QSet>

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

// Gives the messages as raw objects and does not cut them at a revert boundary; transcriptRecords
// is the call that does.
QCoro::Task<OpenCodeAdapter::Outcome<QList<QJsonObject>>>
OpenCodeAdapter::transcript(QString sessionId, std::optional<QString> directory) const
{
    return adaptercall::run<QList<QJsonObject>>(
        *this, [sessionId](const OpenCodeAdapter &v2) { return v2.transcriptV2(sessionId); },
        {.method = "GET", .path = u"/session/"_s, .directory = directory, .id = sessionId, .suffix = u"/message"_s},
        [](const QJsonValue &answer) { return lenient::objectsOrEmpty(answer); });
}

// Gives readTranscript a task of the same type as revertBoundary's, so it can await one variable
// whether or not a boundary was wanted, and costs no request.
QCoro::Task<std::optional<OpenCodeAdapter::RevertBoundary>> OpenCodeAdapter::noBoundary()
{
    co_return std::nullopt;
}

// Turns a failed read into "no boundary" and a log line, so a transcript whose messages arrived is
// not lost because the session record did not.
QCoro::Task<std::optional<OpenCodeAdapter::RevertBoundary>> OpenCodeAdapter::revertBoundary(QString sessionId,
                                                                                           std::optional<QString> directory) const
{
    // No copy of the adapter is needed here: this is used only to start sessionRecord, which makes
    // its own copy before it suspends.
    auto record = co_await sessionRecord(std::move(sessionId), std::move(directory));
    if (!record) {
        // The messages still show; only what undo reverted may show with them.
        qCInfo(lcAdapter).noquote() << "session record unread:" << record.error().description();
        co_return std::nullopt;
    }
    co_return revertOf(*record);
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::Transcript>>
OpenCodeAdapter::transcriptRecords(QString sessionId, std::optional<QString> directory) const
{
    return readTranscript(*this, std::move(sessionId), std::move(directory), true);
}

// The adapter comes by value so that it lives in the coroutine's frame across the awaits. With
// upToRevert false the session record isn't requested and nothing is cut off.
QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::Transcript>>
OpenCodeAdapter::readTranscript(OpenCodeAdapter self, QString sessionId, std::optional<QString> directory, bool upToRevert)
{
    // A reverted session still lists what undo reverted: the transcript is what it holds, up to
    // its boundary. Both are asked at once.
    auto boundary = upToRevert ? self.revertBoundary(sessionId, directory) : noBoundary();
    if (self.m_api == API::v2) {
        auto messages = co_await self.transcriptV2(sessionId);
        // Awaited before the messages are checked, so the boundary request has ended on the error
        // return as well. It was started before the messages were asked for, so this wait is only
        // for what remains of it.
        const std::optional<RevertBoundary> held = co_await std::move(boundary);
        if (!messages)
            co_return messages.error();
        co_return transcriptOf(heldMessages(std::move(*messages), held));
    }
    const QString route = u"/session/"_s;
    // requestBytes takes a finished path, so the id has to be checked and encoded here; an id that
    // can't form a path segment ends the call before the messages are requested.
    const auto segment = adapterpaths::segment(sessionId);
    if (!segment)
        co_return adapterpaths::invalidSegment(route);
    const QString path = route + *segment + u"/message"_s;
    auto body = co_await self.requestBytes("GET", path, directory);
    const std::optional<RevertBoundary> held = co_await std::move(boundary);
    if (!body)
        co_return body.error();
    // The v1 decoder works from the raw bytes and applies the boundary itself, where the v2 branch
    // cuts the message list first and then converts it. A decoding failure is reported with the
    // path that gave the answer.
    auto decoded = decodeTranscript(*body, held);
    if (!decoded)
        co_return AdapterError::invalidAnswer(path, decoded.error().message);
    co_return std::move(*decoded);
}

// Reads the whole transcript and keeps only its diffs, so it costs as much as loading the
// messages.
QCoro::Task<OpenCodeAdapter::Outcome<QList<FileDiff>>>
OpenCodeAdapter::sessionDiffs(QString sessionId, std::optional<QString> directory) const
{
    // Asked at a turn's end, when OpenCode has already dropped what an undo reverted.
    auto records = co_await readTranscript(*this, std::move(sessionId), std::move(directory), false);
    if (!records)
        co_return records.error();
    co_return std::move(records->diffs);
}

// Sorts newest first, which linkSubagents relies on when it takes the first match. A record
// without a creation time counts as 0 and goes last: times 100, none, 300 come out as 300, 100,
// none. Equal times keep the order of the answer.
QList<OpenCodeAdapter::ChildSession> OpenCodeAdapter::decodeChildren(const QJsonValue &answer)
{
    QList<QJsonObject> records = lenient::objectsOrEmpty(answer);
    const auto created = [](const QJsonObject &record) {
        const auto time = lenient::object(record, u"time");
        return (time ? lenient::number(*time, u"created") : std::nullopt).value_or(0.0);
    };
    std::stable_sort(records.begin(), records.end(),
                     [&](const QJsonObject &a, const QJsonObject &b) { return created(a) > created(b); });
    QList<ChildSession> out;
    for (const QJsonObject &record : records) {
        // A child without a title is still listed, but linkSubagents can't match it.
        if (const auto id = lenient::string(record, u"id"))
            out.append(ChildSession{*id, lenient::string(record, u"title")});
    }
    return out;
}

// The v2 query asks for at most 100 children, newest first, and takes no directory. Its list comes
// wrapped and has to be unwrapped before decodeChildren, while the v1 answer is passed on as it
// is.
QCoro::Task<OpenCodeAdapter::Outcome<QList<OpenCodeAdapter::ChildSession>>>
OpenCodeAdapter::children(QString sessionId, std::optional<QString> directory) const
{
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2) {
        // Listed by parent, so the id travels as a query value rather than a path segment.
        auto answer = co_await self.request(
            "GET", u"/api/session?limit=100&order=desc&parentID="_s + adapterpaths::queryValue(sessionId));
        if (!answer)
            co_return answer.error();
        co_return decodeChildren(unwrapData(*answer));
    }
    auto answer = co_await self.requestOn("GET", u"/session/"_s, sessionId, u"/children"_s, directory);
    if (!answer)
        co_return answer.error();
    co_return decodeChildren(*answer);
}

// Fills in the session of sub-agent parts that lack one by matching descriptions with child
// titles. With two parts described "Fix tests" and children c2 (newer) and c1 whose titles both
// start so, the later part gets c2 and the earlier c1. This is a best effort: if the children
// can't be listed, the parts come back unchanged.
QCoro::Task<QList<TurnPart>> OpenCodeAdapter::linkSubagents(QList<TurnPart> parts, QString sessionId,
                                                            std::optional<QString> directory) const
{
    const OpenCodeAdapter self = *this;
    const auto unlinked = [](const TurnPart &part) { return part.subagent && !part.subagent->session; };
    // With nothing left to link, the request for the children is saved.
    if (std::none_of(parts.begin(), parts.end(), unlinked))
        co_return parts;
    auto children = co_await self.children(sessionId, directory);
    if (!children)
        co_return parts;

    // Children that some part already names are taken out first, so a guess by title can't give
    // one session to two parts.
    QSet<QString> linked;
    for (const TurnPart &part : parts) {
        if (part.subagent && part.subagent->session)
            linked.insert(*part.subagent->session);
    }
    QList<ChildSession> candidates;
    for (const ChildSession &child : *children) {
        if (!linked.contains(child.id))
            candidates.append(child);
    }
    // From the latest part back, each taking the newest child whose title starts with its description.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        // An empty description has to be skipped, because every title starts with it and the part
        // would take the newest titled child whatever its task.
        if (!unlinked(*part) || part->subagent->description.value_or(QString()).isEmpty())
            continue;
        const QString &description = *part->subagent->description;
        const auto match = std::find_if(candidates.begin(), candidates.end(), [&](const ChildSession &child) {
            return child.title && child.title->startsWith(description);
        });
        if (match == candidates.end())
            continue;
        // The id is copied before the erase, which invalidates match. Removing the child is what
        // makes the next part with the same description move on to an older one.
        part->subagent->session = match->id;
        candidates.erase(match);
    }
    co_return parts;
}

// On v1 an answer that isn't an object becomes an empty record rather than an error, so callers
// must allow for missing fields, as parentID does.
QCoro::Task<OpenCodeAdapter::Outcome<QJsonObject>> OpenCodeAdapter::sessionRecord(QString sessionId,
                                                                                  std::optional<QString> directory) const
{
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2)
        co_return co_await self.sessionV2(sessionId);
    auto answer = co_await self.requestOn("GET", u"/session/"_s, sessionId, {}, directory);
    if (!answer)
        co_return answer.error();
    co_return lenient::objectOrEmpty(*answer);
}

// Adds the model's context limit and the session's cost to the usage found in the transcript. Both
// are extras: if either lookup fails, the usage is still returned with what it had. Without any
// usage it returns at once and asks the server nothing.
QCoro::Task<std::optional<TurnUsage>> OpenCodeAdapter::lastUsage(Transcript transcript, QString sessionId,
                                                                 std::optional<QString> directory) const
{
    const OpenCodeAdapter self = *this;
    std::optional<TurnUsage> usage = transcript.usage;
    if (!usage)
        co_return usage;
    const std::optional<QString> providerId = transcript.providerId, modelId = transcript.modelId;
    if (providerId && modelId) {
        if (auto limits = co_await self.contextLimits()) {
            // Limits are keyed by provider and model together, so provider "p" with model "m" is
            // looked up as "p/m". A model not in the table leaves contextLimit as it was.
            const auto limit = limits->constFind(*providerId + u'/' + *modelId);
            if (limit != limits->constEnd())
                usage->contextLimit = *limit;
        }
    }
    // The session's running cost, not the message's own.
    if (auto record = co_await self.sessionRecord(sessionId, directory))
        usage->cost = lenient::number(*record, u"cost");
    co_return usage;
}

// Keeps a failed request, an answer that doesn't say, and a session known to be a root apart, so a
// caller need not take missing knowledge for a root.
QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::Parent>>
OpenCodeAdapter::parentID(QString sessionId, std::optional<QString> directory) const
{
    auto record = co_await sessionRecord(std::move(sessionId), std::move(directory));
    if (!record)
        co_return record.error();
    // Without an id the record isn't a usable session, so its lack of a parentID proves nothing.
    // Only a record with an id can answer "none".
    if (!record->contains(u"id"))
        co_return Parent::unknown();
    if (const auto parent = lenient::string(*record, u"parentID"))
        co_return Parent::of(*parent);
    co_return Parent::none();
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<BackgroundJob>>> OpenCodeAdapter::backgroundJobs(QString sessionId,
                                                                                          QString directory) const
{
    const OpenCodeAdapter self = *this;
    // v1 has no shells that outlive their tool call.
    if (self.m_api != API::v2)
        co_return QList<BackgroundJob>();
    // The shells are listed for the whole directory, which other sessions may share, so the loop
    // below keeps only those started under this session's id.
    auto shells = co_await self.backgroundJobsV2(directory);
    if (!shells)
        co_return shells.error();
    QList<BackgroundJob> jobs;
    for (const RunningShell &shell : *shells) {
        if (shell.sessionId == sessionId)
            jobs.append(shell.job);
    }
    co_return jobs;
}

} // namespace kestrel
