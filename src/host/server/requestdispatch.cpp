#include "host/server/requestdispatch.h"

#include "kit/core/log.h"
#include "kit/core/logtext.h"
#include "kit/core/softassert.h"

#include <QHash>
#include <QPointer>

namespace kestrel {

namespace {

using Route = void (*)(RequestDispatch &, const Wire::Request &, const OpenCodeAdapter &);
using Wire::RequestKind;

using FileHandler = QCoro::Task<RequestHandlers::Reply> (*)(Wire::Request, std::optional<OpenCodeAdapter>,
                                                            RequestHandlers::Env);

// The file kinds need no running OpenCode.
const QHash<RequestKind, FileHandler> &fileHandlers()
{
    static const QHash<RequestKind, FileHandler> handlers{
        {RequestKind::files, &RequestHandlers::listFiles},
        {RequestKind::file, &RequestHandlers::readFile},
        {RequestKind::filesIndex, &RequestHandlers::fileIndex},
        {RequestKind::fileSave, &RequestHandlers::saveFile},
    };
    return handlers;
}

} // namespace

// A kind answered by a simple handler through the reply wrapper.
template <auto Handler>
void answerThrough(RequestDispatch &dispatch, const Wire::Request &request, const OpenCodeAdapter &adapter)
{
    dispatch.respond(Handler(request, adapter, dispatch.m_env));
}

// A local server is a program OpenCode will start: one saved from another device is on record
// with the name this machine paired it under (the name a client gives is its own choice).
void saveMcpServer(RequestDispatch &dispatch, const Wire::Request &request, const OpenCodeAdapter &adapter)
{
    if (request.server && request.server->isLocal() && !dispatch.m_link.loopback())
        qCWarning(lcServer, "device %s saves local MCP server %s: %s",
                  qUtf8Printable(logText(dispatch.m_link.pairedName())), qUtf8Printable(logText(request.server->name)),
                  qUtf8Printable(logText(request.server->summary(), 256)));
    answerThrough<&RequestHandlers::mcpSave>(dispatch, request, adapter);
}

namespace {

// The kinds that need a running OpenCode.
const QHash<RequestKind, Route> &kindTable()
{
    static const QHash<RequestKind, Route> table{
        {RequestKind::status, &answerThrough<&RequestHandlers::status>},
        {RequestKind::projects, &answerThrough<&RequestHandlers::projects>},
        {RequestKind::projectAdd, &answerThrough<&RequestHandlers::addProject>},
        {RequestKind::projectRemove, &answerThrough<&RequestHandlers::removeProject>},
        {RequestKind::sessions, &answerThrough<&RequestHandlers::sessions>},
        {RequestKind::agents, &answerThrough<&RequestHandlers::agents>},
        {RequestKind::changes, &answerThrough<&RequestHandlers::changes>},
        {RequestKind::sessionDelete, &answerThrough<&RequestHandlers::deleteSession>},
        {RequestKind::sessionRename, &answerThrough<&RequestHandlers::renameSession>},
        {RequestKind::commands, &answerThrough<&RequestHandlers::commands>},
        {RequestKind::models, &answerThrough<&RequestHandlers::models>},
        {RequestKind::permission, &answerThrough<&RequestHandlers::permission>},
        {RequestKind::pending, &answerThrough<&RequestHandlers::pending>},
        {RequestKind::question, &answerThrough<&RequestHandlers::question>},
        {RequestKind::abort, &answerThrough<&RequestHandlers::abort>},
        {RequestKind::transcript, &answerThrough<&RequestHandlers::transcript>},
        {RequestKind::mcp, &answerThrough<&RequestHandlers::mcp>},
        {RequestKind::mcpList, &answerThrough<&RequestHandlers::mcpList>},
        {RequestKind::mcpSave, &saveMcpServer},
        {RequestKind::mcpRemove, &answerThrough<&RequestHandlers::mcpRemove>},
        {RequestKind::mcpDefaults, &answerThrough<&RequestHandlers::mcpDefaults>},
    };
    return table;
}

// A field a kind cannot go without, and what it holds, as the refusal names it.
struct Needed {
    const char *field;
    const char *holds;
    bool (*present)(const Wire::Request &);
};

template <auto Member>
bool has(const Wire::Request &request)
{
    return (request.*Member).has_value();
}

constexpr Needed project{"project", "the project's folder", &has<&Wire::Request::project>};
constexpr Needed session{"session", "the session's id", &has<&Wire::Request::session>};

// What each kind needs before anything is asked of OpenCode or a service; the kinds that check
// their own fields (a prompt, a resume, a change of the project list) are not here.
const QHash<RequestKind, QList<Needed>> &neededFields()
{
    static const QHash<RequestKind, QList<Needed>> table{
        {RequestKind::changes, {project}},
        {RequestKind::sessionDelete, {session, project}},
        {RequestKind::sessionRename, {session, project}},
        {RequestKind::abort, {session, project}},
        {RequestKind::transcript, {session, project}},
        {RequestKind::watch, {session, project}},
        {RequestKind::pending, {project}},
        {RequestKind::mcp, {project}},
        {RequestKind::permission,
         {{"permissionID", "the permission's id", &has<&Wire::Request::permissionID>},
          project,
          {"reply", "the reply to the permission", &has<&Wire::Request::reply>}}},
        {RequestKind::question,
         {{"questionID", "the question's id", &has<&Wire::Request::questionID>},
          project,
          {"answers", "the answers, a list for each question", &has<&Wire::Request::answers>}}},
        {RequestKind::mcpSave, {{"server", "the MCP server to save", &has<&Wire::Request::server>}}},
        {RequestKind::mcpRemove, {{"name", "the MCP server's name", &has<&Wire::Request::name>}}},
        {RequestKind::files, {project}},
        {RequestKind::file, {project}},
        {RequestKind::filesIndex, {project}},
        {RequestKind::fileSave, {project}},
        {RequestKind::fileWatch, {project}},
        {RequestKind::scheduleSave, {{"task", "the scheduled task to save", &has<&Wire::Request::task>}}},
        {RequestKind::scheduleDelete, {{"taskID", "the scheduled task's id", &has<&Wire::Request::taskID>}}},
        {RequestKind::scheduleRun, {{"taskID", "the scheduled task's id", &has<&Wire::Request::taskID>}}},
    };
    return table;
}

} // namespace

std::optional<QString> RequestDispatch::missingField(const Wire::Request &request)
{
    const std::optional<RequestKind> kind = request.knownKind();
    if (!kind)
        return std::nullopt;
    for (const Needed &needed : neededFields().value(*kind)) {
        if (!needed.present(request))
            return QStringLiteral("The \"%1\" request needs \"%2\": %3.")
                .arg(request.kind, QLatin1StringView(needed.field), QLatin1StringView(needed.holds));
    }
    return std::nullopt;
}

RequestDispatch::RequestDispatch(RequestLink &link, std::shared_ptr<const ServerEnvironment> env)
    : m_link(link), m_env(std::move(env))
{
}

RequestDispatch::~RequestDispatch()
{
    stopWatch();
    stopFileWatch();
}

void RequestDispatch::dispatch(const Wire::Request &request) { dispatch(request, false); }

void RequestDispatch::dispatch(const Wire::Request &request, bool listFetched)
{
    if (const auto missing = missingField(request)) {
        fail(*missing);
        return;
    }
    const std::optional<RequestKind> kind = request.knownKind();
    const bool files = kind && (fileHandlers().contains(*kind) || *kind == RequestKind::fileWatch);
    // A request that names a project goes no further when the folder is none of the list's, or
    // the project's folder is no longer the one added: nothing is read, run, saved or handed to
    // OpenCode there. The file kinds make the same check where they hold the root, off this
    // thread. Removing the project, or adding the folder there now afresh, is what the refusal
    // advises, so those two pass.
    const bool listChange = kind == RequestKind::projectAdd || kind == RequestKind::projectRemove;
    if (!files && !listChange && m_env->roots) {
        for (const auto &named : {request.project, request.task ? request.task->project : std::nullopt}) {
            if (!named)
                continue;
            const auto refused = m_env->roots->refusal(*named, m_env->home);
            if (!refused)
                continue;
            // A folder the records do not hold yet may be on the list as it is now (before the
            // first list since starting, or one OpenCode has learned since): decided on that.
            if (refused->kind == ProjectFileServer::Failure::Kind::unknownRoot && !listFetched) {
                [](QPointer<RequestDispatch> self, QCoro::Task<> fetching, Wire::Request request) -> QCoro::Task<> {
                    co_await fetching;
                    if (self)
                        self->dispatch(request, true);
                }(this, RequestHandlers::recordProjectList(m_env->openCode(), m_env), request);
                return;
            }
            fail(refused->message());
            return;
        }
    }
    // Every schedule kind, known or not, is the scheduler's to answer.
    if (request.kind.startsWith(u"schedule.")) {
        dispatchSchedule(request);
        return;
    }
    if (kind == RequestKind::fileWatch) {
        watchFile(request);
        return;
    }
    if (files) {
        dispatchFiles(request);
        return;
    }
    if (kind == RequestKind::opencodeRestart) {
        respond(RequestHandlers::restartOpenCode(m_env));
        return;
    }
    if (kind == RequestKind::mcpRestart) {
        respond(RequestHandlers::mcpRestart(m_env));
        return;
    }
    const auto adapter = m_env->openCode();
    if (!adapter) {
        // Waiting helps only while OpenCode is really starting.
        if (const auto failure = m_env->opencodeFailure ? m_env->opencodeFailure() : std::nullopt)
            fail(*failure);
        else
            fail(QStringLiteral("OpenCode is starting on your Mac \u2014 try again in a moment."), true);
        return;
    }
    // Not through the reply wrapper: the live turn or the watch sends these events.
    if (kind == RequestKind::prompt) {
        prompt(request, *adapter);
        return;
    }
    if (kind == RequestKind::resume) {
        resume(request);
        return;
    }
    if (kind == RequestKind::watch) {
        watch(request);
        return;
    }
    const auto route = kind ? kindTable().constFind(*kind) : kindTable().cend();
    if (route == kindTable().cend()) {
        unknownRequest(request.kind);
        return;
    }
    (*route)(*this, request, *adapter);
}

void RequestDispatch::dispatchSchedule(const Wire::Request &request)
{
    if (!m_env->scheduler || !RequestHandlers::isScheduleKind(request.knownKind())) {
        unknownRequest(request.kind);
        return;
    }
    respond(RequestHandlers::schedule(request, m_env->scheduler));
}

void RequestDispatch::dispatchFiles(const Wire::Request &request)
{
    if (!request.project) {
        sendDone();
        return;
    }
    const auto kind = request.knownKind();
    const FileHandler handler = kind ? fileHandlers().value(*kind) : nullptr;
    if (!KESTREL_SOFT_ASSERT(handler)) {
        unknownRequest(request.kind);
        return;
    }
    respond(handler(request, m_env->openCode(), m_env));
}

void RequestDispatch::watchFile(const Wire::Request &request)
{
    if (!request.project) {
        sendDone();
        return;
    }
    stopFileWatch();
    m_fileWatch = Cancellation::make();
    QPointer<RequestDispatch> self(this);
    RequestHandlers::followFile(
        request, m_env,
        [self](const Wire::Event &event) {
            if (self)
                self->m_link.send(event);
        },
        [self](const Wire::Event &failed) {
            if (!self)
                return;
            self->m_link.send(failed);
            self->sendDone();
        },
        m_fileWatch);
}

void RequestDispatch::stopFileWatch()
{
    if (auto watch = std::exchange(m_fileWatch, {}))
        watch->cancel();
}

void RequestDispatch::unknownRequest(const QString &kind)
{
    fail(QStringLiteral("The Kestrel app on this Mac doesn't understand \"") + kind
         + QStringLiteral("\"; it's an older version (") + m_env->appVersion
         + QStringLiteral("). Quit and reopen Kestrel on your Mac."));
}

void RequestDispatch::respond(QCoro::Task<RequestHandlers::Reply> handler)
{
    [](QPointer<RequestDispatch> self, QCoro::Task<RequestHandlers::Reply> handler) -> QCoro::Task<> {
        const RequestHandlers::Reply reply = co_await std::move(handler);
        if (!self)
            co_return;
        if (!reply) {
            self->fail(reply.error().message);
            co_return;
        }
        for (const Wire::Event &event : *reply)
            self->m_link.send(event);
        self->sendDone();
    }(this, std::move(handler));
}

void RequestDispatch::fail(const QString &text, bool transient)
{
    Wire::failThenDone([this](const Wire::Event &event) { m_link.send(event); }, text, transient);
}

void RequestDispatch::sendDone() { m_link.send(Wire::Event::done()); }

} // namespace kestrel
