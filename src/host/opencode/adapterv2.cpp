// Where the v2 client takes over. Until it lands, every twin refuses plainly instead of
// sending v1 requests to a server that does not speak them.
#include "host/opencode/opencodeadapter.h"

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// Callers return this where an Outcome is expected: the error converts to a failed Outcome
// whatever value type that Outcome holds, so one helper serves them all. The path only labels the
// error; nothing is requested from it.
OpenCodeAdapter::AdapterError notYet(const QString &path)
{
    // Status 0 stands for no HTTP answer at all, as in EventStreamHub::open for an invalid
    // address, so it can't be mistaken for a code the server sent.
    return OpenCodeAdapter::AdapterError::http(path, 0, u"this OpenCode speaks API v2, which Kestrel can't use yet."_s);
}

} // namespace

QCoro::Task<OpenCodeAdapter::Outcome<QList<Project>>> OpenCodeAdapter::projectsV2() const
{
    // co_return is what makes this body a coroutine; a plain return of the error would not convert
    // to a Task. With nothing awaited, it finishes without suspending.
    co_return notYet(u"/api/project"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<Session>>> OpenCodeAdapter::sessionsV2(int, std::optional<QString>) const
{
    co_return notYet(u"/api/session"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QString>> OpenCodeAdapter::createSessionV2(QString) const
{
    co_return notYet(u"/api/session"_s);
}

// The id is not read and does not reach the error, so a refusal for one session looks the same as
// for another, or as one from sessionsV2.
QCoro::Task<OpenCodeAdapter::Outcome<QJsonObject>> OpenCodeAdapter::sessionV2(QString) const
{
    co_return notYet(u"/api/session"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<WorkingChanges>> OpenCodeAdapter::workingChangesV2(QString, QString) const
{
    co_return notYet(u"/api/vcs"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<PermissionRequest>>> OpenCodeAdapter::pendingPermissionsV2(QString) const
{
    co_return notYet(u"/api/permission/request"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<QuestionRequest>>> OpenCodeAdapter::pendingQuestionsV2(QString) const
{
    co_return notYet(u"/api/form"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::answerQuestionV2(QString, QString, QList<QStringList>) const
{
    co_return notYet(u"/api/form"_s);
}

// Refusing differs from succeeding with an empty optional: the caller can tell "could not ask"
// from "no default model".
QCoro::Task<OpenCodeAdapter::Outcome<std::optional<OpenCodeAdapter::ModelRef>>> OpenCodeAdapter::defaultModelV2() const
{
    co_return notYet(u"/api/model/default"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::ModelList>> OpenCodeAdapter::modelsV2() const
{
    co_return notYet(u"/api/model"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QHash<QString, qint64>>> OpenCodeAdapter::contextLimitsV2() const
{
    // An empty hash here would pass for a successful answer with no limits in it.
    co_return notYet(u"/api/model"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<AgentCommand>>> OpenCodeAdapter::commandsV2() const
{
    co_return notYet(u"/api/command"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<std::optional<QString>>>
OpenCodeAdapter::runBuiltinV2(Builtin, QString, QString, std::optional<QString>, std::optional<QString>) const
{
    co_return notYet(u"/api/session"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<AgentInfo>>> OpenCodeAdapter::agentsV2() const
{
    co_return notYet(u"/api/agent"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>>
OpenCodeAdapter::selectModelAndAgentV2(QString, std::optional<QString>, std::optional<QString>,
                                       std::optional<QString>) const
{
    co_return notYet(u"/api/session"_s);
}

// Unlike the other twins this is no coroutine: it returns its Outcome directly, hence the plain
// return below. Reference parameters suit it because the call ends before they can go; the
// coroutines take theirs by value, which stays valid across a suspension.
OpenCodeAdapter::Outcome<OpenCodeAdapter::V2Prompt> OpenCodeAdapter::v2Prompt(const QString &,
                                                                           const QList<Attachment> &) const
{
    return notYet(u"/api/session"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<QJsonObject>>> OpenCodeAdapter::transcriptV2(QString) const
{
    co_return notYet(u"/api/session"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<BackgroundJob>>> OpenCodeAdapter::backgroundJobsV2(QString) const
{
    co_return notYet(u"/api/shell"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<QHash<QString, OpenCodeAdapter::McpStatus>>>
OpenCodeAdapter::mcpServersV2(std::optional<QString>) const
{
    co_return notYet(u"/api/mcp"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::McpStatus>> OpenCodeAdapter::addMcpV2(McpServerConfig,
                                                                                          std::optional<QString>) const
{
    // Adding and disconnecting share this path while mcpServersV2 reports /api/mcp, so the path
    // separates listing from changing but not the two changes from each other.
    co_return notYet(u"/api/experimental/mcp"_s);
}

QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::disconnectMcpV2(QString, std::optional<QString>) const
{
    co_return notYet(u"/api/experimental/mcp"_s);
}

} // namespace kestrel
