// What the agent waits for: permission and question requests, and the answers to them.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adaptercall.h"
#include "host/opencode/adapterpaths.h"
#include "host/opencode/lenientjson.h"
#include "kit/config/mcpconfigedit.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/core/log.h"
#include "kit/rules/permissionconfig.h"
#include "kit/rules/permissionrisk.h"
#include "kit/rules/permissionscopes.h"
#include "kit/rules/wildcard.h"

#include <QDir>
#include <QProcessEnvironment>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// OpenCode wraps some events' request in an outer object.
QJsonObject innerRequest(const QJsonObject &object)
{
    // An object without an inner "request" is taken as the request itself, so callers can pass
    // either form.
    return lenient::object(object, u"request").value_or(object);
}

// Whether the grant is one of the scopes the request itself offered: a client may not
// remember a wider scope, nor one for a request that offers none (a high-risk command).
bool grantIsOffered(const PermissionRequest &request, const PermissionGrant &grant)
{
    if (request.permission != grant.permission || !request.scopes)
        return false;
    // The pattern lists must be equal, order included. If the request offered ["git *"], a grant
    // of ["*"] is refused, and so is a part of an offered list.
    return std::any_of(request.scopes->begin(), request.scopes->end(),
                       [&](const PermissionScope &scope) { return scope.patterns == grant.patterns; });
}

// Tells whether a grant settles another request too: each pattern of that request needs at least
// one granted pattern that matches it. A grant of ["git *"] covers ["git status"] but not ["git
// status", "rm x"].
bool covers(const PermissionGrant &grant, const PermissionRequest &other)
{
    const QStringList patterns = other.patterns.value_or(QStringList());
    // all_of is true for an empty list, so without this test a request that names no pattern would
    // count as covered.
    if (other.permission != grant.permission || patterns.isEmpty())
        return false;
    return std::all_of(patterns.begin(), patterns.end(), [&](const QString &pattern) {
        return std::any_of(grant.patterns.begin(), grant.patterns.end(),
                           [&](const QString &granted) { return wildcardMatches(granted, pattern); });
    });
}

} // namespace

std::optional<PermissionRequest> OpenCodeAdapter::permissionRequest(const QJsonObject &json)
{
    const QJsonObject object = innerRequest(json);
    const auto id = lenient::string(object, u"id");
    // The id is what a reply is addressed to, so a request without one is no use and is dropped.
    if (!id)
        return std::nullopt;
    QStringList patterns = lenient::strings(object.value(u"patterns")).value_or(QStringList());
    // Filled in before the request is built, so that the risk and the scopes below are judged by
    // the actual command when no patterns were sent.
    if (patterns.isEmpty()) {
        if (const auto metadata = lenient::object(object, u"metadata")) {
            if (const auto command = lenient::string(*metadata, u"command"))
                patterns = QStringList{*command};
        }
    }
    auto permission = lenient::string(object, u"permission");
    // The kind may stand under "type" instead; "permission" wins when both are there.
    if (!permission)
        permission = lenient::string(object, u"type");

    PermissionRequest request{.id = *id,
                              .sessionID = lenient::string(object, u"sessionID"),
                              .permission = permission,
                              .patterns = patterns,
                              .always = lenient::strings(object.value(u"always")),
                              .risk = QString(PermissionRisk::classify(permission, patterns).name())};
    // Worked out from the finished request, so its fields must be set by now. An empty result
    // leaves the scopes unset, and grantIsOffered then refuses every grant for this request.
    QList<PermissionScope> scopes = PermissionScopes::scopes(request);
    if (!scopes.isEmpty())
        request.scopes = std::move(scopes);
    return request;
}

std::optional<QuestionItem> OpenCodeAdapter::questionItem(const QJsonObject &object)
{
    const auto question = lenient::string(object, u"question");
    if (!question)
        return std::nullopt;
    QuestionItem item{.question = *question,
                      .header = lenient::string(object, u"header"),
                      .multiple = lenient::boolean(object, u"multiple"),
                      .custom = lenient::boolean(object, u"custom")};
    const QJsonValue options = object.value(u"options");
    // toArray gives an empty array for anything that is no array, so a question without options is
    // kept. An option without a label is skipped.
    for (const QJsonValue &option : options.toArray()) {
        const QJsonObject entry = lenient::objectOrEmpty(option);
        if (const auto label = lenient::string(entry, u"label"))
            item.options.append(QuestionOption{*label, lenient::string(entry, u"description")});
    }
    return item;
}

std::optional<QuestionRequest> OpenCodeAdapter::questionRequest(const QJsonObject &json)
{
    const QJsonObject object = innerRequest(json);
    const auto id = lenient::string(object, u"id");
    const auto questions = lenient::objects(object.value(u"questions"));
    if (!id || !questions)
        return std::nullopt;
    QuestionRequest request{.id = *id, .sessionID = lenient::string(object, u"sessionID")};
    for (const QJsonObject &question : *questions) {
        // An unreadable question is skipped and the others stay.
        if (auto item = questionItem(question))
            request.questions.append(std::move(*item));
    }
    // With no readable question there is nothing to ask the user, so the whole request is dropped.
    if (request.questions.isEmpty())
        return std::nullopt;
    return request;
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<PermissionRequest>>>
OpenCodeAdapter::pendingPermissions(QString directory) const
{
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2)
        co_return co_await self.pendingPermissionsV2(directory);
    auto answer = co_await self.request("GET", u"/permission"_s, directory);
    if (!answer)
        co_return answer.error();
    QList<PermissionRequest> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(*answer)) {
        auto decoded = permissionRequest(entry);
        if (!decoded)
            continue;
        // Only tools that change the set of servers need the extra lookup; other requests are
        // listed as decoded.
        if (decoded->permission && McpConfigEdit::askFirstTools().contains(*decoded->permission)) {
            // If the lookup finds nothing, the request keeps its original patterns and is still
            // listed, because the agent is waiting for an answer to it.
            if (auto patterns = co_await self.serverChangePatterns(*decoded, innerRequest(entry), directory)) {
                decoded->patterns = std::move(*patterns);
                // The risk was classified from the old patterns, so it has to be worked out again
                // after they are replaced.
                decoded->risk = QString(PermissionRisk::classify(decoded->permission, *decoded->patterns).name());
            }
        }
        out.append(std::move(*decoded));
    }
    co_return out;
}

QCoro::Task<std::optional<QStringList>> OpenCodeAdapter::serverChangePatterns(PermissionRequest request,
                                                                              QJsonObject raw,
                                                                              QString directory) const
{
    // OpenCode asks before any MCP tool with the pattern "*" alone, so the approval of the
    // built-in's add and remove tools would not say which server, nor what it runs: read the
    // call's arguments from its tool part.
    const OpenCodeAdapter self = *this;
    const QJsonObject tool = lenient::object(raw, u"tool").value_or(QJsonObject());
    const auto messageID = lenient::string(tool, u"messageID");
    const auto callID = lenient::string(tool, u"callID");
    const auto messageSegment = messageID ? adapterpaths::segment(*messageID) : std::nullopt;
    // The lookup needs the session, the message and the call. With one of them missing or refused
    // as a path segment, no request is made.
    if (!request.sessionID || !messageSegment || !callID)
        co_return std::nullopt;
    // Relies on the caller having checked that the permission is set.
    const QString permission = *request.permission;
    // The message id is encoded beforehand, as requestOn encodes just the session id.
    auto message = co_await self.requestOn("GET", u"/session/"_s, *request.sessionID, u"/message/"_s + *messageSegment,
                                           directory);
    if (!message)
        co_return std::nullopt;
    for (const QJsonObject &part : lenient::objectsOrEmpty(lenient::objectOrEmpty(*message).value(u"parts"))) {
        // callID is known to be set here, so a part without one can't match.
        if (lenient::string(part, u"callID") != callID)
            continue;
        const QJsonObject input =
            lenient::object(lenient::objectOrEmpty(part.value(u"state")), u"input").value_or(QJsonObject());
        const QString global = OpenCodeConfigFile::path(QProcessEnvironment::systemEnvironment(), QDir::homePath());
        // The first part with the right call id decides. A global configuration that can't be read
        // counts as empty, so the patterns can still be made from the call's arguments.
        co_return McpConfigEdit::approvalPatterns(permission, input, OpenCodeConfigFile::read(global).valueOr({}));
    }
    co_return std::nullopt;
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<QuestionRequest>>>
OpenCodeAdapter::pendingQuestions(QString directory) const
{
    return adaptercall::run<QList<QuestionRequest>>(
        *this, [directory](const OpenCodeAdapter &v2) { return v2.pendingQuestionsV2(directory); },
        {.method = "GET", .path = u"/question"_s, .directory = directory},
        [](const QJsonValue &answer) { return adaptercall::decodedEntries(answer, questionRequest); });
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::answerQuestion(QString id, QString directory,
                                                                          QList<QStringList> answers) const
{
    // One inner array per question, in the order given: answers of "Yes" and of "a" with "b"
    // become [["Yes"],["a","b"]]. The v2 call gets the lists as they are.
    QJsonArray list;
    for (const QStringList &answer : answers)
        list.append(QJsonArray::fromStringList(answer));
    return adaptercall::run<Ok>(
        *this, [id, directory, answers](const OpenCodeAdapter &v2) { return v2.answerQuestionV2(id, directory, answers); },
        {.method = "POST", .path = u"/question/"_s, .directory = directory, .body = QJsonObject{{u"answers"_s, list}},
         .id = id, .suffix = u"/reply"_s},
        [](const QJsonValue &) { return Ok{}; });
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::sendPermissionReply(QString id, QString directory,
                                                                               std::optional<QString> sessionId,
                                                                               QString word,
                                                                               std::optional<QString> message) const
{
    const OpenCodeAdapter self = *this;
    const bool v2 = self.m_api == API::v2;
    // The two APIs name the field differently, while the word in it is passed on unchanged.
    QJsonObject body{{v2 ? u"decision"_s : u"reply"_s, word}};
    if (message && !message->isEmpty())
        body.insert(u"message"_s, *message);
    if (!v2) {
        auto sent = co_await self.requestOn("POST", u"/permission/"_s, id, u"/reply"_s, directory, body);
        if (!sent)
            co_return sent.error();
        co_return Ok{};
    }
    // The v2 route holds two ids. The request's id is encoded here as part of the suffix, and
    // requestOn takes care of the session's.
    const auto idSegment = adapterpaths::segment(id);
    if (!idSegment)
        co_return adapterpaths::invalidSegment(u"/api/session/"_s);
    const QString suffix = u"/permission/"_s + *idSegment + u"/reply"_s;
    // A missing session becomes an empty id, which requestOn refuses, so no request goes out with
    // a hole in its path.
    auto sent = co_await self.requestOn("POST", u"/api/session/"_s, sessionId.value_or(QString()), suffix,
                                        std::nullopt, body);
    if (!sent)
        co_return sent.error();
    co_return Ok{};
}

// Answers a permission request and, with a grant, remembers the choice first. The order is: check
// the grant against what was offered, add the session rules, write the project file if asked,
// reply, then answer the other requests the grant covers. An error on the way ends the call before
// the reply. The result is true when the project file was written.
QCoro::Task<Result<bool>> OpenCodeAdapter::replyPermission(QString id, QString directory,
                                                                             QString reply,
                                                                             std::optional<QString> message,
                                                                             std::optional<PermissionGrant> grant) const
{
    const OpenCodeAdapter self = *this;
    const bool v2 = self.m_api == API::v2;
    // A rejection must not leave a rule that allows the same thing, so the grant is dropped before
    // anything looks at it.
    if (reply == u"reject")
        grant.reset();
    const Error noLongerPending =
        AdapterError::http(u"/permission"_s, 404, u"That request is no longer pending."_s).toError();

    QList<PermissionRequest> pending;
    // The pending list is fetched for two reasons: v2 needs the session of the request, and a
    // grant needs the scopes it offered. A plain reply on the older API saves this request.
    if (v2 || grant) {
        auto fetched = co_await self.pendingPermissions(directory);
        if (!fetched)
            co_return fetched.error().toError();
        pending = std::move(*fetched);
    }
    const auto found = std::find_if(pending.begin(), pending.end(), [&](const PermissionRequest &r) { return r.id == id; });
    // Stays empty if the id is no longer listed. Whether that is an error depends on the checks
    // below.
    const std::optional<PermissionRequest> request =
        found == pending.end() ? std::nullopt : std::optional<PermissionRequest>(*found);

    QString word = reply;
    QList<PermissionRequest> covered;
    bool wroteProjectFile = false;
    // A grant without patterns is treated like no grant, so just the reply is sent.
    if (grant && !grant->patterns.isEmpty()) {
        // Only a scope the request itself offered is remembered; anything else is refused
        // before a rule or a file is written.
        if (!request)
            co_return noLongerPending;
        if (!grantIsOffered(*request, *grant)) {
            qCWarning(lcAdapter) << "refused a grant the request did not offer:" << grant->permission << grant->patterns;
            co_return makeError(u"That choice can't be remembered for this request."_s);
        }
        // Set before the reply lets the agent go on, so its next matching call already meets the
        // rule. If this fails, the request stays unanswered and can be tried again.
        if (request->sessionID) {
            auto rules = co_await self.setSessionRules(*request->sessionID, directory, grant->permission, grant->patterns);
            if (!rules)
                co_return rules.error().toError();
        }
        if (grant->persist) {
            // What the kind's other patterns get today, so the grant adds to it rather than
            // replacing it. Where OpenCode's merged configuration cannot be read (a v2 server
            // has no such answer), they are asked about.
            std::optional<QString> inherited = u"ask"_s;
            if (!v2) {
                auto effective = co_await self.request("GET", u"/config"_s, directory);
                if (effective)
                    inherited = PermissionConfig::inheritedAction(lenient::objectOrEmpty(*effective).value(u"permission"),
                                                                  grant->permission);
                else
                    qCInfo(lcAdapter).noquote() << "configuration unread before a grant:" << effective.error().description();
            }
            const QString path = PermissionConfig::path(directory);
            // The file is read first and written back with the grant added to it. If the read
            // fails, the call stops here instead of replacing contents it couldn't see.
            auto config = OpenCodeConfigFile::read(path);
            if (!config)
                co_return config.error().toError();
            auto written = OpenCodeConfigFile::write(
                PermissionConfig::allow(grant->patterns, grant->permission, *config, inherited), path);
            if (!written)
                co_return written.error();
            wroteProjectFile = true;
        }
        // The word "always" would stand for the request's own patterns. If the request has ["git
        // *"] there and the user granted ["git status"], the reply becomes "once" and the session
        // rule above carries the narrower grant.
        if (request->always != grant->patterns)
            word = u"once"_s;
        // Gathers the requests of the same session that the grant settles too, so the user isn't
        // asked again for each. They are answered only after the main reply has gone through.
        for (const PermissionRequest &other : pending) {
            // A request that is high risk on its own stays for the user to decide.
            if (other.id != id && other.sessionID == request->sessionID && other.riskLevel() != PermissionRequest::Risk::high
                && covers(*grant, other))
                covered.append(other);
        }
    }

    // The v2 reply route contains the session id, so a request that is gone or has no session
    // can't be answered there. On the older API the id alone is enough.
    if (v2 && (!request || !request->sessionID))
        co_return noLongerPending;
    // Named outside the co_await: GCC 12 mishandles a conditional inside an awaited call.
    const std::optional<QString> sessionId = request ? request->sessionID : std::nullopt;
    auto sent = co_await self.sendPermissionReply(id, directory, sessionId, word, message);
    if (!sent)
        co_return sent.error().toError();
    for (const PermissionRequest &other : covered) {
        // "once" is enough for these, as the session rule covers later calls. The session id of
        // the main request can be used because only requests of that session were gathered.
        auto once = co_await self.sendPermissionReply(other.id, directory, sessionId, u"once"_s, std::nullopt);
        // Just logged: the main reply has been accepted, and a request left unanswered here can
        // still be answered by the user.
        if (!once)
            qCInfo(lcAdapter) << "could not answer a covered permission request:" << once.error().description();
    }
    co_return wroteProjectFile;
}

} // namespace kestrel
