// The request dispatcher: which handler answers a request, and the conventions every
// answer keeps (its events in order, then "done"; a failure as "failed", then "done").
#include "host/server/connection.h"

#include "kit/core/log.h"

#include <QHash>

namespace kestrel {

namespace {

using Route = void (*)(Connection &, const Wire::Request &, const OpenCodeAdapter &);

bool isFileKind(const QString &kind)
{
    return kind == u"files" || kind == u"file" || kind == u"files.index" || kind == u"file.save";
}

} // namespace

// A kind answered by a simple handler through the reply wrapper.
template <auto Handler>
void answerThrough(Connection &connection, const Wire::Request &request, const OpenCodeAdapter &adapter)
{
    connection.respond(Handler(request, adapter, connection.m_env));
}

namespace {

// The kinds that need a running OpenCode. The MCP management kinds join with the registry's edits.
const QHash<QString, Route> &kindTable()
{
    static const QHash<QString, Route> table{
        {QStringLiteral("status"), &answerThrough<&RequestHandlers::status>},
        {QStringLiteral("projects"), &answerThrough<&RequestHandlers::projects>},
        {QStringLiteral("project.add"), &answerThrough<&RequestHandlers::addProject>},
        {QStringLiteral("project.remove"), &answerThrough<&RequestHandlers::removeProject>},
        {QStringLiteral("sessions"), &answerThrough<&RequestHandlers::sessions>},
        {QStringLiteral("agents"), &answerThrough<&RequestHandlers::agents>},
        {QStringLiteral("changes"), &answerThrough<&RequestHandlers::changes>},
        {QStringLiteral("session.delete"), &answerThrough<&RequestHandlers::deleteSession>},
        {QStringLiteral("session.rename"), &answerThrough<&RequestHandlers::renameSession>},
        {QStringLiteral("commands"), &answerThrough<&RequestHandlers::commands>},
        {QStringLiteral("models"), &answerThrough<&RequestHandlers::models>},
        {QStringLiteral("permission"), &answerThrough<&RequestHandlers::permission>},
        {QStringLiteral("pending"), &answerThrough<&RequestHandlers::pending>},
        {QStringLiteral("question"), &answerThrough<&RequestHandlers::question>},
        {QStringLiteral("abort"), &answerThrough<&RequestHandlers::abort>},
        {QStringLiteral("transcript"), &answerThrough<&RequestHandlers::transcript>},
        {QStringLiteral("mcp"), &answerThrough<&RequestHandlers::mcp>},
    };
    return table;
}

} // namespace

void Connection::dispatch(const Wire::Request &request)
{
    const QString &kind = request.kind;
    if (kind.startsWith(u"schedule.")) {
        dispatchSchedule(request);
        return;
    }
    if (isFileKind(kind)) {
        dispatchFiles(request);
        return;
    }
    if (kind == u"opencode.restart") {
        respond(RequestHandlers::restartOpenCode(m_env));
        return;
    }
    const auto adapter = m_env->adapter ? m_env->adapter() : std::nullopt;
    if (!adapter) {
        sendFailure(QStringLiteral("OpenCode is starting on your Mac \u2014 try again in a moment."), true);
        sendDone();
        return;
    }
    // Not through the reply wrapper: the live turn or the watch sends these events.
    if (kind == u"prompt") {
        prompt(request, *adapter);
        return;
    }
    if (kind == u"resume") {
        resume(request);
        return;
    }
    if (kind == u"watch") {
        watch(request);
        return;
    }
    const auto route = kindTable().constFind(kind);
    if (route == kindTable().cend()) {
        unknownRequest(kind);
        return;
    }
    (*route)(*this, request, *adapter);
}

void Connection::dispatchSchedule(const Wire::Request &request)
{
    if (!m_env->scheduler || !RequestHandlers::isScheduleKind(request.kind)) {
        unknownRequest(request.kind);
        return;
    }
    respond(RequestHandlers::schedule(request, m_env->scheduler));
}

void Connection::dispatchFiles(const Wire::Request &request)
{
    if (!request.project) {
        sendDone();
        return;
    }
    // The project file server answers these once it is part of this build.
    unknownRequest(request.kind);
}

void Connection::unknownRequest(const QString &kind)
{
    sendFailure(QStringLiteral("The Kestrel app on this Mac doesn't understand \"") + kind
                + QStringLiteral("\"; it's an older version (") + m_env->appVersion
                + QStringLiteral("). Quit and reopen Kestrel on your Mac."));
    sendDone();
}

void Connection::respond(QCoro::Task<RequestHandlers::Reply> handler)
{
    [](QPointer<Connection> self, QCoro::Task<RequestHandlers::Reply> handler) -> QCoro::Task<> {
        const RequestHandlers::Reply reply = co_await std::move(handler);
        if (!self)
            co_return;
        if (reply) {
            for (const Wire::Event &event : *reply)
                self->send(event);
        } else {
            self->sendFailure(reply.error().message);
        }
        self->sendDone();
    }(this, std::move(handler));
}

void Connection::sendFailure(const QString &text, bool transient)
{
    Wire::Event failed(QStringLiteral("failed"));
    failed.text = text;
    if (transient)
        failed.transient = true;
    send(failed);
}

void Connection::sendDone() { send(Wire::Event(QStringLiteral("done"))); }

} // namespace kestrel
