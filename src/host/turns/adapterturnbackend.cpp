/*
 * Carries out a turn's work on an OpenCode server through the adapter it holds. Sessions, prompts
 * and lookups go to that adapter; MCP defaults go to the MCP registry, which is given the same
 * adapter so that both speak to the same server. `events` turns a connection's callbacks into a
 * queue the turn reads, and the parsing methods at the end turn JSON objects into the turn's own
 * types without touching the connection. Session and directory arrive as arguments, and nothing
 * here remembers them between calls.
 */
#include "host/turns/adapterturnbackend.h"

#include "host/mcp/mcpregistry.h"
#include "host/opencode/opencodeeventstream.h"
#include "kit/config/opencodeconfigfile.h"
#include "kit/rules/promptparts.h"

#include <QPointer>

namespace kestrel {

// A null `mcp` is allowed: `registry()` then falls back to the shared one. `hub` is only passed on
// when an event stream is opened.
AdapterTurnBackend::AdapterTurnBackend(OpenCodeAdapter adapter, EventStreamHub *hub, McpRegistry *mcp)
    : m_adapter(std::move(adapter)), m_hub(hub), m_mcp(mcp)
{
}

// The returned queue is the reader's only hold on the subscription. The stream reaches the queue
// through weak pointers, and the queue's release hook closes the stream, so a caller must keep the
// queue for as long as it wants events.
EventStream AdapterTurnBackend::events(const QString &directory, std::function<void()> onConnected,
                                       KeptConnection kept)
{
    auto queue = std::make_shared<EventQueue>();
    // Each event goes from the connection straight into the turn's queue.
    EventSink sink{[weak = std::weak_ptr<EventQueue>(queue)](QJsonObject event) {
                       // With a strong pointer the stream would keep the queue alive, while the
                       // hook that closes the stream waits for the queue to be let go, so neither
                       // would end. An event that comes after the queue is gone is dropped.
                       if (const auto target = weak.lock())
                           target->push(std::move(event));
                   },
                   [weak = std::weak_ptr<EventQueue>(queue)](const std::optional<AdapterError> &error) {
                       const auto target = weak.lock();
                       if (!target)
                           return;
                       // The two endings stay apart in the queue: a connection that broke passes
                       // its error on, one that closed without an error just finishes.
                       if (error)
                           target->fail(*error);
                       else
                           target->finish();
                   }};
    // Released on the queue's last owner, which may be a pump's own frame; so it goes later.
    QPointer<OpenCodeEventStream> stream =
        OpenCodeEventStream::open(m_adapter, directory, std::move(onConnected), m_hub, std::move(sink), kept).release();
    // Letting go of the queue ends this reader's subscription.
    queue->setOnRelease([stream] {
        // The stream was released from its unique pointer above, so this hook is what deletes it.
        // The guarded pointer is null if the stream was destroyed earlier, and then there is
        // nothing left to close.
        if (stream) {
            stream->close();
            stream->deleteLater();
        }
    });
    return queue;
}

// The defaults become permission rules only when both layers of `defaults` hold a value. If either
// is empty, the session is still created, with an empty rule list.
QCoro::Task<TurnBackend::Outcome<OpenCodeNewSession>> AdapterTurnBackend::createSession(QString directory,
                                                                                      const McpDefaults &defaults)
{
    QList<QJsonObject> rules;
    if (defaults && *defaults)
        rules = OpenCodeAdapter::toolSwitchRules((*defaults)->first, (*defaults)->second);
    return m_adapter.createSession(std::move(directory), std::move(rules));
}

// Like the other plain forwarding methods here, this returns the adapter's own task instead of
// awaiting it, so the outcome, error included, reaches the caller unchanged.
QCoro::Task<TurnBackend::Outcome<OpenCodeParent>> AdapterTurnBackend::parentID(QString session, QString directory)
{
    return m_adapter.parentID(std::move(session), std::move(directory));
}

QCoro::Task<TurnBackend::Outcome<QList<PermissionRequest>>> AdapterTurnBackend::pendingPermissions(QString directory)
{
    return m_adapter.pendingPermissions(std::move(directory));
}

QCoro::Task<TurnBackend::Outcome<QList<BackgroundJob>>> AdapterTurnBackend::backgroundJobs(QString session,
                                                                                        QString directory)
{
    return m_adapter.backgroundJobs(std::move(session), std::move(directory));
}

QCoro::Task<TurnBackend::Outcome<QHash<QString, qint64>>> AdapterTurnBackend::contextLimits()
{
    return m_adapter.contextLimits();
}

QCoro::Task<TurnBackend::Outcome<QList<FileDiff>>> AdapterTurnBackend::sessionDiffs(QString session, QString directory)
{
    return m_adapter.sessionDiffs(std::move(session), std::move(directory));
}

QCoro::Task<TurnBackend::Outcome<std::optional<OpenCodeModelRef>>> AdapterTurnBackend::defaultModel()
{
    return m_adapter.defaultModel();
}

// Looked up at each use rather than stored, so every MCP call here, and the config path in
// `agentConfig`, goes by the same choice of registry.
McpRegistry &AdapterTurnBackend::registry() const
{
    return m_mcp ? *m_mcp : McpRegistry::shared();
}

QCoro::Task<TurnBackend::McpDefaults> AdapterTurnBackend::mcpDefaults(QString directory)
{
    return registry().defaultsFor(std::move(directory), m_adapter);
}

// Not a task, unlike `mcpDefaults`: the caller has the answer without suspending. The outer
// optional is separate from the emptiness `createSession` tests for inside `McpDefaults`, so it
// has to be checked first.
std::optional<TurnBackend::McpDefaults> AdapterTurnBackend::likelyMcpDefaults(const QString &directory)
{
    return registry().likelyDefaultsFor(directory, m_adapter);
}

QCoro::Task<> AdapterTurnBackend::applyMcpDefaults(QString session, QString directory, McpDefaults defaults,
                                                   std::optional<OpenCodeRulesSeen> seen)
{
    return registry().applyDefaults(std::move(session), std::move(directory), std::move(defaults), m_adapter,
                                    std::move(seen));
}

// The opencode.json the registry edits is the one whose deny rules the agent follows.
QJsonObject AdapterTurnBackend::agentConfig()
{
    // A file that cannot be read counts as an empty object, so callers see a config without rules
    // and get no error.
    return OpenCodeConfigFile::read(registry().configPath()).valueOr(QJsonObject{});
}

// OpenCode merges a folder's own opencode.json (and its parents', and the ones its settings
// name) over the global file; a v2 server has no such answer.
QCoro::Task<QJsonObject> AdapterTurnBackend::folderConfig(QString directory)
{
    // The request gets five seconds, so a slow server delays the caller by a bounded time before
    // the global file is used instead.
    if (m_adapter.api() == OpenCodeAPI::v1) {
        const auto merged = co_await m_adapter.request("GET", QStringLiteral("/config"), std::move(directory),
                                                       std::nullopt, std::chrono::seconds(5));
        // Only an object counts as a merged config. A failed request, or an answer such as an
        // array, falls through to the global file.
        if (merged && OpenCodeAdapter::unwrapData(*merged).isObject())
            co_return OpenCodeAdapter::unwrapData(*merged).toObject();
    }
    // Reached after a possible suspension and still uses this object, so the backend must live
    // until the task ends.
    co_return agentConfig();
}

QCoro::Task<TurnBackend::Outcome<Ok>> AdapterTurnBackend::applyMcpTools(QString session, QString directory,
                                                                        QMap<QString, bool> switches,
                                                                        QSet<QString> denied,
                                                                        std::optional<OpenCodeRulesSeen> seen)
{
    return m_adapter.applyMcpTools(std::move(session), std::move(directory), std::move(switches), std::move(denied),
                                   std::move(seen));
}

QCoro::Task<TurnBackend::Outcome<std::optional<QString>>>
AdapterTurnBackend::runBuiltin(OpenCodeBuiltin builtin, QString session, QString directory, QString providerID,
                               QString modelID)
{
    return m_adapter.runBuiltin(builtin, std::move(session), std::move(directory), std::move(providerID),
                                std::move(modelID));
}

QCoro::Task<TurnBackend::Outcome<Ok>> AdapterTurnBackend::runCommand(QString session, QString directory, QString name,
                                                                     QString arguments, QString providerID,
                                                                     QString modelID, QList<Attachment> attachments,
                                                                     std::optional<QString> agent)
{
    return m_adapter.runCommand(std::move(session), std::move(directory), std::move(name), std::move(arguments),
                                std::move(providerID), std::move(modelID), std::move(attachments), std::move(agent));
}

// Converts attachments without asking the server. One that cannot be converted fails the whole
// call, and its message is carried over into an adapter error so the turn handles it like any
// other failure.
TurnBackend::Outcome<QJsonArray> AdapterTurnBackend::promptParts(const QList<Attachment> &attachments)
{
    auto parts = PromptParts::parts(attachments);
    if (!parts)
        return AdapterError::attachment(parts.error().message);
    return *parts;
}

// The body is posted as the caller built it, and the server's answer comes back as raw JSON, where
// `promptV2` builds its own body and reports only success.
QCoro::Task<TurnBackend::Outcome<QJsonValue>> AdapterTurnBackend::promptV1(QString session, QString directory,
                                                                           QJsonObject body)
{
    return m_adapter.requestOn("POST", QStringLiteral("/session/"), session, QStringLiteral("/prompt_async"),
                               directory, body);
}

// Runs in a fixed order: build the prompt, switch model and agent, post. The first failure ends it
// with that step's error. The adapter is used again after a suspension, so the backend must
// outlive the task.
QCoro::Task<TurnBackend::Outcome<Ok>> AdapterTurnBackend::promptV2(QString session, QString providerID,
                                                                   QString modelID, std::optional<QString> agent,
                                                                   QString text, QList<Attachment> attachments)
{
    // An attachment the server cannot take is refused before the session's model or agent
    // is switched for a prompt that never goes.
    const auto prompt = m_adapter.v2Prompt(text, attachments);
    if (!prompt)
        co_return prompt.error();
    auto select = m_adapter.selectModelAndAgentV2(session, providerID, modelID, agent);
    const auto selected = co_await select;
    // Posting after a failed switch could run the prompt with a model or agent the user did not
    // choose.
    if (!selected)
        co_return selected.error();
    QJsonObject body{{QStringLiteral("text"), prompt->text}};
    // Without attachments the key is left out altogether, so a text prompt's body holds `text`
    // alone.
    if (!prompt->files.isEmpty())
        body.insert(QStringLiteral("files"), prompt->files);
    // The v2 prompt route takes no location.
    auto post = m_adapter.requestOn("POST", QStringLiteral("/api/session/"), session, QStringLiteral("/prompt"),
                                    std::nullopt, body);
    const auto answer = co_await post;
    if (!answer)
        co_return answer.error();
    // The content of the answer is dropped: the caller learns that the post succeeded, and the
    // reply itself is read from the event stream.
    co_return Ok{};
}

// This and the parsers below call the adapter's static functions, so they need no running server
// and give the same result for the same input. An empty optional means the object gave no usable
// part.
std::optional<TurnPart> AdapterTurnBackend::turnPart(const QJsonObject &part, const QString &role) const
{
    return OpenCodeAdapter::turnPart(part, role);
}

std::optional<TurnUsage> AdapterTurnBackend::turnUsage(const QJsonObject &info) const
{
    return OpenCodeAdapter::turnUsage(info);
}

std::optional<PermissionRequest> AdapterTurnBackend::permissionRequest(const QJsonObject &object) const
{
    return OpenCodeAdapter::permissionRequest(object);
}

std::optional<QuestionRequest> AdapterTurnBackend::questionRequest(const QJsonObject &object) const
{
    return OpenCodeAdapter::questionRequest(object);
}

QList<TodoItem> AdapterTurnBackend::todos(const QJsonArray &list) const
{
    return OpenCodeAdapter::todos(list);
}

// `provider` may be empty and is passed on that way. Unlike the optional parsers above, this one
// returns a failure for whatever properties it is given.
OpenCodeFailure AdapterTurnBackend::failureMessage(const QJsonObject &properties,
                                                   const std::optional<OpenCodeProviderPlace> &provider) const
{
    return OpenCodeAdapter::failureMessage(properties, provider);
}

BackgroundJob AdapterTurnBackend::backgroundJob(const QString &id, const QJsonObject &info) const
{
    return OpenCodeAdapter::backgroundJob(id, info);
}

} // namespace kestrel
