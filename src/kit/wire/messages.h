#pragma once

// The three messages of the line protocol. Each is one JSON object named by its `kind`;
// a connection carries one request and answers it with a stream of events.

#include "kit/core/json.h"
#include "kit/core/result.h"
#include "kit/model/agentcommand.h"
#include "kit/model/agentinfo.h"
#include "kit/model/agentmodel.h"
#include "kit/model/attachment.h"
#include "kit/model/backgroundjob.h"
#include "kit/model/capabilities.h"
#include "kit/model/filecontent.h"
#include "kit/model/filediff.h"
#include "kit/model/fileentry.h"
#include "kit/model/mcpserver.h"
#include "kit/model/mcpserverconfig.h"
#include "kit/model/permissionrequest.h"
#include "kit/model/permissionscope.h"
#include "kit/model/project.h"
#include "kit/model/questionrequest.h"
#include "kit/model/scheduledtask.h"
#include "kit/model/session.h"
#include "kit/model/todoitem.h"
#include "kit/model/turnpart.h"
#include "kit/model/turnusage.h"
#include "kit/wire/kinds.h"

namespace kestrel::Wire {

// What a client asks of the Mac. Only `kind` is required; a sender sets what its kind needs.
struct Request {
    QString kind;
    std::optional<QString> turn;
    std::optional<qint64> from; // resume: events the client already has; absent counts as 0
    std::optional<QString> project;
    std::optional<QString> session;
    std::optional<QString> text;
    std::optional<QList<Attachment>> attachments;
    std::optional<QString> command;
    std::optional<QString> arguments;
    std::optional<QString> providerID;
    std::optional<QString> modelID;
    std::optional<QString> permissionID;
    std::optional<QString> reply;
    std::optional<PermissionGrant> grant;
    std::optional<QString> message;
    std::optional<QString> agent;
    std::optional<QString> mode;
    std::optional<QString> title;
    std::optional<QString> questionID;
    std::optional<QList<QStringList>> answers;
    std::optional<QString> search;
    std::optional<QMap<QString, bool>> mcp;
    std::optional<McpServerConfig> server;
    std::optional<QString> name;
    std::optional<ScheduledTask> task;
    std::optional<QString> taskID;
    std::optional<bool> newestFirst;
    std::optional<QString> path;
    std::optional<QString> version;
    std::optional<bool> force;
    // file.save: make the file again when it is gone (a Mac that does not know this answers
    // that the file is missing, as before).
    std::optional<bool> create;

    Request() = default;
    explicit Request(RequestKind kind) : kind(Wire::text(kind)) {}

    // The kind, when this build knows it.
    std::optional<RequestKind> knownKind() const { return requestKind(kind); }
    bool is(RequestKind other) const { return kind == Wire::text(other); }

    // One compact JSON line without its line feed; a failure to decode is a protocol failure.
    static Result<Request> decode(const QByteArray &bytes);
    // The same, and when the line is a JSON object whose field is wrong (a bad request, not a
    // bad line), `fieldProblem` says which field and what it must be, in words for the user.
    static Result<Request> decode(const QByteArray &bytes, std::optional<QString> &fieldProblem);
    // Fails when a number is not finite: such a message is skipped, never sent with null.
    Result<QByteArray> encode() const;

    static constexpr auto fields()
    {
        return std::tuple{json::field("kind", &Request::kind),
                          json::field("turn", &Request::turn),
                          json::field("from", &Request::from),
                          json::field("project", &Request::project),
                          json::field("session", &Request::session),
                          json::field("text", &Request::text),
                          json::field("attachments", &Request::attachments),
                          json::field("command", &Request::command),
                          json::field("arguments", &Request::arguments),
                          json::field("providerID", &Request::providerID),
                          json::field("modelID", &Request::modelID),
                          json::field("permissionID", &Request::permissionID),
                          json::field("reply", &Request::reply),
                          json::field("grant", &Request::grant),
                          json::field("message", &Request::message),
                          json::field("agent", &Request::agent),
                          json::field("mode", &Request::mode),
                          json::field("title", &Request::title),
                          json::field("questionID", &Request::questionID),
                          json::field("answers", &Request::answers),
                          json::field("search", &Request::search),
                          json::field("mcp", &Request::mcp),
                          json::field("server", &Request::server),
                          json::field("name", &Request::name),
                          json::field("task", &Request::task),
                          json::field("taskID", &Request::taskID),
                          json::field("newestFirst", &Request::newestFirst),
                          json::field("path", &Request::path),
                          json::field("version", &Request::version),
                          json::field("force", &Request::force),
                          json::field("create", &Request::create)};
    }
    bool operator==(const Request &) const = default;
};

// What the Mac sends back, one per line; also what a client makes for itself when the
// link fails (`local`, or kind "interrupted").
struct Event {
    QString kind;
    std::optional<QString> text;
    std::optional<bool> compress;
    std::optional<Capabilities> capabilities;
    std::optional<QList<Project>> projects;
    std::optional<QList<Session>> sessions;
    std::optional<TurnPart> part;
    std::optional<PermissionRequest> permission;
    std::optional<QList<PermissionRequest>> permissions;
    std::optional<QuestionRequest> question;
    std::optional<QList<QuestionRequest>> questions;
    std::optional<QList<AgentCommand>> commands;
    std::optional<QList<AgentInfo>> agents;
    std::optional<QList<TodoItem>> todos;
    std::optional<QList<BackgroundJob>> background;
    std::optional<WorkingChanges> changes;
    std::optional<QList<McpServer>> mcp;
    std::optional<bool> restartNeeded;
    std::optional<QString> configPath;
    std::optional<QList<AgentModel>> models;
    std::optional<QString> defaultModel;
    std::optional<QList<FileDiff>> diffs;
    std::optional<TurnUsage> usage;
    std::optional<QString> session;
    std::optional<QString> title;
    std::optional<bool> transient;
    std::optional<QList<ScheduledTask>> tasks;
    std::optional<QString> timeZone;
    std::optional<bool> newestFirst;
    std::optional<qint64> count;
    std::optional<QList<FileEntry>> entries;
    std::optional<QString> path;
    std::optional<FileContent> file;
    std::optional<QStringList> paths;
    std::optional<bool> truncated;
    std::optional<bool> conflict;
    // A failure because the file named is not there (deleted, or moved away).
    std::optional<bool> missing;
    std::optional<bool> local;
    // A Mac's refusal of this device's key: the Mac no longer accepts the device, so asking
    // again changes nothing until the two pair again.
    std::optional<bool> refused;

    Event() = default;
    explicit Event(EventKind kind) : kind(Wire::text(kind)) {}

    // A failure to show the user as it stands; `transient` when it may pass by itself.
    static Event failed(QString text, bool transient = false);
    // A failure this side made itself (`local`), never one a Mac sent.
    static Event localFailure(QString text);
    static Event done() { return Event(EventKind::done); }

    bool is(EventKind other) const { return kind == Wire::text(other); }

    // One compact JSON line without its line feed; a failure to decode is a protocol failure.
    static Result<Event> decode(const QByteArray &bytes);
    // Fails when a number is not finite: such a message is skipped, never sent with null.
    Result<QByteArray> encode() const;

    // The event's JSON and one line feed, for the lines sent before the sealed channel
    // exists; nothing when the event cannot be encoded.
    static std::optional<QByteArray> plainLine(const Event &event);

    static constexpr auto fields()
    {
        return std::tuple{json::field("kind", &Event::kind),
                          json::field("text", &Event::text),
                          json::field("compress", &Event::compress),
                          json::field("capabilities", &Event::capabilities),
                          json::field("projects", &Event::projects),
                          json::field("sessions", &Event::sessions),
                          json::field("part", &Event::part),
                          json::field("permission", &Event::permission),
                          json::field("permissions", &Event::permissions),
                          json::field("question", &Event::question),
                          json::field("questions", &Event::questions),
                          json::field("commands", &Event::commands),
                          json::field("agents", &Event::agents),
                          json::field("todos", &Event::todos),
                          json::field("background", &Event::background),
                          json::field("changes", &Event::changes),
                          json::field("mcp", &Event::mcp),
                          json::field("restartNeeded", &Event::restartNeeded),
                          json::field("configPath", &Event::configPath),
                          json::field("models", &Event::models),
                          json::field("defaultModel", &Event::defaultModel),
                          json::field("diffs", &Event::diffs),
                          json::field("usage", &Event::usage),
                          json::field("session", &Event::session),
                          json::field("title", &Event::title),
                          json::field("transient", &Event::transient),
                          json::field("tasks", &Event::tasks),
                          json::field("timeZone", &Event::timeZone),
                          json::field("newestFirst", &Event::newestFirst),
                          json::field("count", &Event::count),
                          json::field("entries", &Event::entries),
                          json::field("path", &Event::path),
                          json::field("file", &Event::file),
                          json::field("paths", &Event::paths),
                          json::field("truncated", &Event::truncated),
                          json::field("conflict", &Event::conflict),
                          json::field("missing", &Event::missing),
                          json::field("local", &Event::local),
                          json::field("refused", &Event::refused)};
    }
    bool operator==(const Event &) const = default;
};

// The one way an answer ends in failure: "failed" (transient only when true), then "done".
template <class Send>
void failThenDone(Send &&send, QString text, bool transient = false)
{
    send(Event::failed(std::move(text), transient));
    send(Event::done());
}

// The one plain line a client sends to prove it holds a key the Mac trusts.
struct Auth {
    QString kind = QStringLiteral("auth");
    QString name;
    QString nonce; // 32 lower-case hex characters
    QString tag;   // 64 lower-case hex characters
    std::optional<bool> compress; // absent counts as false

    Auth() = default;
    Auth(QString name, QString nonce, QString tag, std::optional<bool> compress)
        : name(std::move(name)), nonce(std::move(nonce)), tag(std::move(tag)), compress(compress)
    {
    }

    // Also refuses a line whose kind is not "auth": it is not the message expected here.
    static Result<Auth> decode(const QByteArray &bytes);
    Result<QByteArray> encode() const;

    static constexpr auto fields()
    {
        return std::tuple{json::field("kind", &Auth::kind), json::field("name", &Auth::name),
                          json::field("nonce", &Auth::nonce), json::field("tag", &Auth::tag),
                          json::field("compress", &Auth::compress)};
    }
    bool operator==(const Auth &) const = default;
};

} // namespace kestrel::Wire
