#pragma once

#include "host/opencode/adaptererror.h"
#include "host/opencode/adapterrecords.h"
#include "host/opencode/eventstreamhub.h"
#include "host/turns/eventqueue.h"
#include "kit/model/attachment.h"
#include "kit/model/backgroundjob.h"
#include "kit/model/filediff.h"
#include "kit/model/permissionrequest.h"
#include "kit/model/questionrequest.h"
#include "kit/model/todoitem.h"
#include "kit/model/turnpart.h"
#include "kit/model/turnusage.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kestrel {

// Everything the turn engine asks of OpenCode, as one interface: the operations of the OpenCode
// client it calls, the event stream it reads, and the decoders of OpenCode's v1 shapes that
// the pump applies to events. The real one forwards to the OpenCode client (which picks its v1
// or v2 form per call); tests script one.
class TurnBackend {
public:
    template <class T>
    using Outcome = AdapterOutcome<T>;

    using McpDefaults = Outcome<std::optional<std::pair<QMap<QString, bool>, QSet<QString>>>>;

    virtual ~TurnBackend() = default;

    virtual OpenCodeAPI api() const = 0;

    // Why the turn's folder must not be handed to OpenCode (replaced since it was added to the
    // projects, say); nothing when it may. Asked before anything else of a turn.
    virtual std::optional<AdapterError> refusedFolder(const QString &directory) const = 0;

    // Event stream of one directory, v1-shaped; `onConnected` runs once when the connection is
    // up (at once when it already is) or ended before it came up. `kept` says whether it may
    // start on a connection kept from earlier readers.
    virtual EventStream events(const QString &directory, std::function<void()> onConnected, KeptConnection kept) = 0;

    // The new session, made with the rules `defaults` ask for where OpenCode takes them at
    // creation; with its rules when OpenCode's answer showed them.
    virtual QCoro::Task<Outcome<OpenCodeNewSession>> createSession(QString directory, const McpDefaults &defaults) = 0;
    virtual QCoro::Task<Outcome<OpenCodeParent>> parentID(QString session, QString directory) = 0;
    virtual QCoro::Task<Outcome<QList<PermissionRequest>>> pendingPermissions(QString directory) = 0;
    // The background jobs OpenCode runs for a session (none on a v1 server).
    virtual QCoro::Task<Outcome<QList<BackgroundJob>>> backgroundJobs(QString session, QString directory) = 0;
    virtual QCoro::Task<Outcome<QHash<QString, qint64>>> contextLimits() = 0;
    virtual QCoro::Task<Outcome<QList<FileDiff>>> sessionDiffs(QString session, QString directory) = 0;
    virtual QCoro::Task<Outcome<std::optional<OpenCodeModelRef>>> defaultModel() = 0;

    // The tool switches and denied prefixes a new session of the folder starts with, by the user's
    // MCP defaults (nothing when it needs no rules), or why OpenCode could not say. Needs no
    // session, so it is asked for before the session is made.
    virtual QCoro::Task<McpDefaults> mcpDefaults(QString directory) = 0;
    // The same as OpenCode's last list of the folder's servers gives them, without asking it;
    // nothing when it was never asked.
    virtual std::optional<McpDefaults> likelyMcpDefaults(const QString &directory) = 0;
    // Writes them into the session just created, starting from the rules its creation showed
    // when there are any; reports no failure.
    virtual QCoro::Task<> applyMcpDefaults(QString session, QString directory, McpDefaults defaults,
                                           std::optional<OpenCodeRulesSeen> seen) = 0;
    // The agent's global configuration (opencode.json); an empty object when unreadable.
    virtual QJsonObject agentConfig() = 0;
    // The configuration OpenCode goes by in a folder: its project's opencode.json and the rest
    // merged over the global one, as OpenCode answers it; the global file where it cannot say.
    virtual QCoro::Task<QJsonObject> folderConfig(QString directory) = 0;
    // Starts from `seen` as applyMcpDefaults does.
    virtual QCoro::Task<Outcome<Ok>> applyMcpTools(QString session, QString directory, QMap<QString, bool> switches,
                                                   QSet<QString> denied, std::optional<OpenCodeRulesSeen> seen) = 0;

    virtual QCoro::Task<Outcome<std::optional<QString>>> runBuiltin(OpenCodeBuiltin builtin, QString session,
                                                                    QString directory, QString providerID,
                                                                    QString modelID) = 0;
    virtual QCoro::Task<Outcome<Ok>> runCommand(QString session, QString directory, QString name, QString arguments,
                                                QString providerID, QString modelID, QList<Attachment> attachments,
                                                std::optional<QString> agent) = 0;
    // The v1 prompt parts of the attachments, in order; fails at the first one refused.
    virtual Outcome<QJsonArray> promptParts(const QList<Attachment> &attachments) = 0;
    // Posts a v1 prompt (POST /session/<id>/prompt_async); an id that is not one path segment
    // fails before anything is sent.
    virtual QCoro::Task<Outcome<QJsonValue>> promptV1(QString session, QString directory, QJsonObject body) = 0;
    // A text prompt to a v2 server: selects model and agent, then posts the prompt.
    virtual QCoro::Task<Outcome<Ok>> promptV2(QString session, QString providerID, QString modelID,
                                              std::optional<QString> agent, QString text,
                                              QList<Attachment> attachments) = 0;

    // Decoders of the v1 shapes; never fail, a value of the wrong type counts as absent.
    virtual std::optional<TurnPart> turnPart(const QJsonObject &part, const QString &role) const = 0;
    virtual std::optional<TurnUsage> turnUsage(const QJsonObject &info) const = 0;
    virtual std::optional<PermissionRequest> permissionRequest(const QJsonObject &object) const = 0;
    virtual std::optional<QuestionRequest> questionRequest(const QJsonObject &object) const = 0;
    virtual QList<TodoItem> todos(const QJsonArray &list) const = 0;
    virtual OpenCodeFailure failureMessage(const QJsonObject &properties,
                                           const std::optional<OpenCodeProviderPlace> &provider) const = 0;
    virtual BackgroundJob backgroundJob(const QString &id, const QJsonObject &info) const = 0;
};

} // namespace kestrel
