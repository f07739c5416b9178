/*
 * Gives the turn code one interface to the server, so that the pump and its like depend on
 * TurnBackend and not on the client class. Calls that have to wait come back as tasks to be
 * awaited, mostly with an Outcome that carries either the value or the error. Decoders and quick
 * lookups answer at once, without suspending. The adapter is held by value, while the event hub
 * and the MCP registry are shared objects that this class points to and does not delete.
 */
#pragma once

#include "host/opencode/opencodeadapter.h"
#include "host/turns/turnbackend.h"

#include <QPointer>

namespace kestrel {

class EventStreamHub;
class McpRegistry;

// The turn engine's view of the running OpenCode server: a copy of the client value as it was
// when the turn began, forwarding every call to it. A new session gets the MCP defaults of
// `mcp` (the shared registry when none is given).
class AdapterTurnBackend final : public TurnBackend {
public:
    // Both pointers may be left out. The hub has to outlive this object, since it is kept as a
    // plain pointer that nothing resets.
    explicit AdapterTurnBackend(OpenCodeAdapter adapter, EventStreamHub *hub = nullptr, McpRegistry *mcp = nullptr);

    OpenCodeAPI api() const override { return m_adapter.api(); }
    std::optional<AdapterError> refusedFolder(const QString &directory) const override
    {
        return m_adapter.refusedFolder(directory);
    }
    EventStream events(const QString &directory, std::function<void()> onConnected, KeptConnection kept) override;

    // The strings are taken by value and so belong to the task, but `defaults` is a reference: the
    // caller keeps it alive until the task has finished.
    QCoro::Task<Outcome<OpenCodeNewSession>> createSession(QString directory, const McpDefaults &defaults) override;
    QCoro::Task<Outcome<OpenCodeParent>> parentID(QString session, QString directory) override;
    QCoro::Task<Outcome<QList<PermissionRequest>>> pendingPermissions(QString directory) override;
    QCoro::Task<Outcome<QList<BackgroundJob>>> backgroundJobs(QString session, QString directory) override;
    QCoro::Task<Outcome<QHash<QString, qint64>>> contextLimits() override;
    QCoro::Task<Outcome<QList<FileDiff>>> sessionDiffs(QString session, QString directory) override;
    QCoro::Task<Outcome<std::optional<OpenCodeModelRef>>> defaultModel() override;
    QCoro::Task<McpDefaults> mcpDefaults(QString directory) override;
    // The synchronous counterpart of mcpDefaults, for callers that cannot suspend; nullopt means
    // there is no answer at hand.
    std::optional<McpDefaults> likelyMcpDefaults(const QString &directory) override;
    QCoro::Task<> applyMcpDefaults(QString session, QString directory, McpDefaults defaults,
                                   std::optional<OpenCodeRulesSeen> seen) override;
    QJsonObject agentConfig() override;
    QCoro::Task<QJsonObject> folderConfig(QString directory) override;
    QCoro::Task<Outcome<Ok>> applyMcpTools(QString session, QString directory, QMap<QString, bool> switches,
                                           QSet<QString> denied, std::optional<OpenCodeRulesSeen> seen) override;
    QCoro::Task<Outcome<std::optional<QString>>> runBuiltin(OpenCodeBuiltin builtin, QString session, QString directory,
                                                            QString providerID, QString modelID) override;
    QCoro::Task<Outcome<Ok>> runCommand(QString session, QString directory, QString name, QString arguments,
                                        QString providerID, QString modelID, QList<Attachment> attachments,
                                        std::optional<QString> agent) override;
    Outcome<QJsonArray> promptParts(const QList<Attachment> &attachments) override;
    QCoro::Task<Outcome<QJsonValue>> promptV1(QString session, QString directory, QJsonObject body) override;
    QCoro::Task<Outcome<Ok>> promptV2(QString session, QString providerID, QString modelID,
                                      std::optional<QString> agent, QString text,
                                      QList<Attachment> attachments) override;

    // These decoders read JSON already in hand. Where one returns nullopt, the pump drops the
    // event and shows nothing for it.
    std::optional<TurnPart> turnPart(const QJsonObject &part, const QString &role) const override;
    std::optional<TurnUsage> turnUsage(const QJsonObject &info) const override;
    std::optional<PermissionRequest> permissionRequest(const QJsonObject &object) const override;
    std::optional<QuestionRequest> questionRequest(const QJsonObject &object) const override;
    QList<TodoItem> todos(const QJsonArray &list) const override;
    OpenCodeFailure failureMessage(const QJsonObject &properties,
                                   const std::optional<OpenCodeProviderPlace> &provider) const override;
    BackgroundJob backgroundJob(const QString &id, const QJsonObject &info) const override;

private:
    McpRegistry &registry() const;

    OpenCodeAdapter m_adapter;
    EventStreamHub *m_hub = nullptr;
    // A QPointer turns null by itself when the registry is destroyed, so it never dangles.
    QPointer<McpRegistry> m_mcp;
};

} // namespace kestrel
