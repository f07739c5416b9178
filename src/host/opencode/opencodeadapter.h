#pragma once

#include "host/opencode/adaptererror.h"
#include "host/opencode/adapterrecords.h"
#include "kit/core/result.h"
#include "kit/model/agentcommand.h"
#include "kit/model/agentinfo.h"
#include "kit/model/agentmodel.h"
#include "kit/model/attachment.h"
#include "kit/model/backgroundjob.h"
#include "kit/model/filediff.h"
#include "kit/model/mcpserverconfig.h"
#include "kit/model/permissionrequest.h"
#include "kit/model/project.h"
#include "kit/model/questionrequest.h"
#include "kit/model/session.h"
#include "kit/model/todoitem.h"
#include "kit/model/turnpart.h"
#include "kit/model/turnusage.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QNetworkReply>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class EventStreamHub;
class OpenCodeEventStream;

// The client of the local OpenCode server: its port, API generation and password, and the one
// request path every call takes. A plain value: copies are independent and it holds no
// connection. Only the supervisor makes one for the rest of the program, while the server runs,
// since port and password change at every launch.
class OpenCodeAdapter {
public:
    using API = OpenCodeAPI;
    using NewSession = OpenCodeNewSession;
    using RulesSeen = OpenCodeRulesSeen;
    static QString rawValue(API api);

    template <class T>
    using Outcome = AdapterOutcome<T>;

    struct Health {
        bool healthy = false;
        QString version;
        bool operator==(const Health &) const = default;
    };
    struct Detected {
        API api = API::v1;
        QString version;
        bool operator==(const Detected &) const = default;
    };

    // Per-operation limits; each is an inactivity limit, not a total.
    static constexpr std::chrono::seconds healthTimeout{5};
    static constexpr std::chrono::seconds defaultTimeout{30};
    static constexpr std::chrono::seconds addMcpTimeout{60};
    static constexpr std::chrono::seconds commandTimeout{900};

    OpenCodeAdapter(int port, API api = API::v1, std::optional<QString> password = std::nullopt);

    int port() const { return m_port; }
    API api() const { return m_api; }
    const std::optional<QString> &password() const { return m_password; }

    // Why a folder must not be handed to OpenCode (the text a user sees), nothing when it may:
    // OpenCode reads a folder's configuration, starts what it names and runs git there.
    using FolderCheck = std::function<std::optional<QString>(const QString &directory)>;
    // The same client, asking `check` before every request that names a folder (the event
    // stream's too), and again before the answer of a read is believed.
    OpenCodeAdapter checkingFolders(std::shared_ptr<const FolderCheck> check) const;
    // The check's refusal of a folder; nothing when it may be named, or nothing checks.
    std::optional<AdapterError> refusedFolder(const QString &directory) const;

    // "Basic " + base64("opencode:" + password); absent without a password.
    std::optional<QByteArray> authorization() const;
    // base64("opencode:" + password), as the v2 event stream's auth_token carries it; absent
    // without a password.
    std::optional<QByteArray> basicCredentials() const;

    // The one request path. `path` starts with "/", may carry its own query, and has its ids
    // already encoded (encodePathSegment). A directory becomes the last query item. The answer
    // is the parsed JSON (a bare string, number or boolean included), null for an empty body.
    QCoro::Task<Outcome<QJsonValue>> request(QByteArray method, QString path,
                                             std::optional<QString> directory = std::nullopt,
                                             std::optional<QJsonObject> body = std::nullopt,
                                             std::chrono::milliseconds timeout = defaultTimeout) const;

    // The full address of a path on this server, with the directory as its last query item
    // under the API's name for it. Absent when the result is not a valid URL.
    std::optional<QByteArray> address(const QString &path, const std::optional<QString> &directory) const;

    // The text put into an http failure's body: the first line of the server's message (and
    // ref), else of the body, else "HTTP <status>, no details". A message's further lines may
    // quote a file, so they are never passed on.
    static QString errorDetail(const QByteArray &body, int status);
    // The failure an error answer stands for: one that OpenCode can't read its configuration,
    // told in a line of its own, or an http failure with errorDetail's text.
    static AdapterError httpError(const QString &path, int status, const QByteArray &body);

    // GET /global/health (v1) or /api/info (v2).
    QCoro::Task<Outcome<Health>> health() const;
    QCoro::Task<Outcome<Health>> healthV2() const;

    // Which API a freshly started server speaks, and its version; absent when it answers neither.
    static QCoro::Task<std::optional<Detected>> detect(int port, std::optional<QString> password);

    // The server's event stream for a directory (v1) or for everything (v2), shared with every
    // other reader of the same address through the hub (the shared one by default). Sends the
    // Basic authorization like every other request, and on v2 the same credentials as the
    // auth_token query item too. onConnected runs at most once: when the answer begins, or when
    // the stream ends before that.
    std::unique_ptr<OpenCodeEventStream> events(const QString &directory, std::function<void()> onConnected = {},
                                                EventStreamHub *hub = nullptr) const;

    // A session permission rule that switches an MCP server's tools ("<prefix>_*", "*", allow/deny).
    static bool isToolSwitchRule(const QJsonObject &rule);
    // The rule that keeps one of the built-in's server-changing tools asking where its tools are on.
    static bool isAskFirstRule(const QJsonObject &rule);

    // The value under "data" when the answer wraps one, else the answer itself.
    static QJsonValue unwrapData(const QJsonValue &value);

    // An id or name as one path segment, and a value as one query value, percent-encoded so
    // that the server reads them back unchanged.
    static QByteArray encodePathSegment(QStringView text);
    static QByteArray encodeQueryValue(QStringView text);

    // Parses a 2xx body: empty is null, top-level scalars are accepted.
    static std::optional<QJsonValue> parseAnswer(const QByteArray &body, QString *error = nullptr);
    // The same request path, handing back a 2xx answer's bytes unparsed.
    QCoro::Task<Outcome<QByteArray>> requestBytes(QByteArray method, QString path,
                                                  std::optional<QString> directory = std::nullopt,
                                                  std::chrono::milliseconds timeout = defaultTimeout) const;

    // A request on route + id + suffix with the id (a session, request or server name from a
    // client) as one encoded path segment. An empty id, "." or ".." would name another route
    // once the server resolves the path, so it fails before anything is sent.
    QCoro::Task<Outcome<QJsonValue>> requestOn(QByteArray method, QString route, QString id, QString suffix,
                                               std::optional<QString> directory,
                                               std::optional<QJsonObject> body = std::nullopt,
                                               std::chrono::milliseconds timeout = defaultTimeout) const;

    // ---- v1 operations, one file per area (adapter<area>.cpp). Each takes its arguments by
    // value and works on a copy of the adapter, so neither may go while it waits; each hands
    // the whole call to its v2 twin below when `api` is v2, unless it names a v2 route itself.

    // Projects and sessions (adaptersessions.cpp).
    QCoro::Task<Outcome<QList<Project>>> projects() const; // newest first, "global" dropped
    QCoro::Task<Outcome<QList<Session>>> sessions(int limit, std::optional<QString> search) const;
    // The new session's rules come with it when the answer shows them (a v1 answer always
    // does: no "permission" is none), so a first write need not read them again. `rules` go in
    // the v1 create body, which spares a write when OpenCode takes them; a server that ignores
    // them answers without them and the first write still puts them there. v2 leaves them out.
    QCoro::Task<Outcome<NewSession>> createSession(QString directory, QList<QJsonObject> rules = {}) const;
    QCoro::Task<Outcome<Ok>> deleteSession(QString sessionId, std::optional<QString> directory) const;
    QCoro::Task<Outcome<Ok>> renameSession(QString sessionId, std::optional<QString> directory, QString title) const;
    QCoro::Task<Outcome<Ok>> abort(QString sessionId, std::optional<QString> directory) const;
    static QList<Project> decodeProjects(const QJsonValue &answer);
    static QList<Session> decodeSessions(const QJsonValue &answer);

    // A session's permission rules in OpenCode's v1 form {"permission", "pattern", "action"},
    // and a project's working changes (adapterrules.cpp). Writes of one session's rules take
    // turns, so overlapping grants and tool switches never lose one another.
    using RuleTransform = std::function<QList<QJsonObject>(const QList<QJsonObject> &current)>;
    QCoro::Task<Outcome<QList<QJsonObject>>> sessionRules(QString sessionId, std::optional<QString> directory) const;
    // Allows each pattern of one permission kind, replacing that kind's rules for those patterns.
    QCoro::Task<Outcome<Ok>> setSessionRules(QString sessionId, std::optional<QString> directory, QString permission,
                                             QStringList patterns) const;
    // `seen`: the rules as an earlier answer showed them, taken instead of a read while no rule
    // write ended since.
    QCoro::Task<Outcome<Ok>> setSessionRules(QString sessionId, std::optional<QString> directory,
                                             RuleTransform transform,
                                             std::optional<RulesSeen> seen = std::nullopt) const;
    // The rules a session object carries, in v1 shape.
    static QList<QJsonObject> rulesOf(const QJsonObject &session, API api);
    // The rules of a session creation's answer, noted now; nothing when a v2 answer holds no
    // list, since the v2 creation is not known to answer with the whole session.
    static std::optional<RulesSeen> rulesSeen(const QJsonObject &created, API api);
    static QList<QJsonObject> mergeAllowRules(const QList<QJsonObject> &current, const QString &permission,
                                              const QStringList &patterns);
    static QList<QJsonObject> replaceToolSwitchRules(const QList<QJsonObject> &current,
                                                     const QList<QJsonObject> &switches);
    static QJsonObject decodeRuleV2(const QJsonObject &rule);
    static QJsonObject encodeRuleV2(const QJsonObject &rule);
    QCoro::Task<Outcome<WorkingChanges>> workingChanges(QString directory, QString mode) const;

    // Permission and question requests (adapterpermissions.cpp).
    QCoro::Task<Outcome<QList<PermissionRequest>>> pendingPermissions(QString directory) const;
    QCoro::Task<Outcome<QList<QuestionRequest>>> pendingQuestions(QString directory) const;
    // Answers a permission request. With a grant ("always" for a scope the request offered)
    // it first allows the scope in the session and, when the grant persists, in the
    // project's own opencode.json, then answers "once" the other pending requests of the
    // session the grant covers that are not high risk. True when the project file was written.
    QCoro::Task<Result<bool>> replyPermission(QString id, QString directory, QString reply,
                                              std::optional<QString> message,
                                              std::optional<PermissionGrant> grant) const;
    QCoro::Task<Outcome<Ok>> answerQuestion(QString id, QString directory, QList<QStringList> answers) const;
    static std::optional<PermissionRequest> permissionRequest(const QJsonObject &object);
    // A pending call of the built-in's add or remove tool as its approval should read: the
    // server it names and what that runs, from the call's tool part.
    QCoro::Task<std::optional<QStringList>> serverChangePatterns(PermissionRequest request, QJsonObject raw,
                                                                 QString directory) const;
    static std::optional<QuestionRequest> questionRequest(const QJsonObject &object);
    static std::optional<QuestionItem> questionItem(const QJsonObject &object);

    // Models (adaptermodels.cpp).
    using ModelRef = OpenCodeModelRef;
    struct ModelList {
        QList<AgentModel> models; // tool-capable ones, by provider name, then lower-cased name
        std::optional<QString> defaultModel;
        bool operator==(const ModelList &) const = default;
    };
    QCoro::Task<Outcome<std::optional<ModelRef>>> defaultModel() const;
    QCoro::Task<Outcome<ModelList>> models() const;
    // "<provider>/<model>" to the model's context window in tokens.
    QCoro::Task<Outcome<QHash<QString, qint64>>> contextLimits() const;

    // Slash commands (adaptercommands.cpp) and agents (adapteragents.cpp).
    using Builtin = OpenCodeBuiltin;
    static std::optional<Builtin> builtinFromRawValue(QStringView raw);
    static QString rawValue(Builtin builtin);
    QCoro::Task<Outcome<QList<AgentCommand>>> commands() const; // the server's and the built-ins, by name
    QCoro::Task<Outcome<std::optional<QString>>> runBuiltin(Builtin builtin, QString sessionId, QString directory,
                                                            std::optional<QString> providerId,
                                                            std::optional<QString> modelId) const;
    QCoro::Task<Outcome<Ok>> runCommand(QString sessionId, QString directory, QString command, QString arguments,
                                        std::optional<QString> providerId, std::optional<QString> modelId,
                                        QList<Attachment> attachments, std::optional<QString> agent) const;
    static QList<AgentCommand> decodeCommands(const QJsonValue &answer);
    QCoro::Task<Outcome<QList<AgentInfo>>> agents() const;
    static QList<AgentInfo> decodeAgents(const QJsonValue &answer);

    // Transcripts (adaptertranscript.cpp) and their pure decoders (transcriptdecode.cpp).
    struct ChildSession {
        QString id;
        std::optional<QString> title;
        bool operator==(const ChildSession &) const = default;
    };
    using Parent = OpenCodeParent;
    using Failure = OpenCodeFailure;
    static constexpr qsizetype previewLimit = 16384; // user-perceived characters

    // A stored transcript as the server hands it on: its parts, the diffs its messages carry,
    // and the latest answer's usage with the model that answered.
    struct Transcript {
        QList<TurnPart> parts;
        QList<FileDiff> diffs;
        std::optional<TurnUsage> usage;
        std::optional<QString> providerId;
        std::optional<QString> modelId;
        bool operator==(const Transcript &) const = default;
    };

    QCoro::Task<Outcome<QList<QJsonObject>>> transcript(QString sessionId, std::optional<QString> directory) const;
    // The same, decoded from the answer's bytes on v1 (transcriptreader.cpp) or from the
    // converted messages on v2.
    QCoro::Task<Outcome<Transcript>> transcriptRecords(QString sessionId, std::optional<QString> directory) const;
    QCoro::Task<Outcome<QList<FileDiff>>> sessionDiffs(QString sessionId, std::optional<QString> directory) const;
    QCoro::Task<Outcome<QList<ChildSession>>> children(QString sessionId, std::optional<QString> directory) const;
    // Fills in the sessions of sub-agent parts from the session's children; never fails.
    QCoro::Task<QList<TurnPart>> linkSubagents(QList<TurnPart> parts, QString sessionId,
                                               std::optional<QString> directory) const;
    // The last answer's usage with the model's context limit and the session's cost; never fails.
    QCoro::Task<std::optional<TurnUsage>> lastUsage(Transcript transcript, QString sessionId,
                                                    std::optional<QString> directory) const;
    QCoro::Task<Outcome<Parent>> parentID(QString sessionId, std::optional<QString> directory) const;
    // The shells still running for a session (v1 has none).
    QCoro::Task<Outcome<QList<BackgroundJob>>> backgroundJobs(QString sessionId, QString directory) const;

    // Where a reverted session's exchanges end: OpenCode keeps listing what undo reverted (until
    // the next prompt drops it) and marks the session with the message reverted at, or a part of
    // it. That message and all after it are undone; with a part, that part and those after it.
    struct RevertBoundary {
        QString messageID;
        std::optional<QString> partID;
        bool operator==(const RevertBoundary &) const = default;
    };
    // The session record's boundary (its "revert"), none for a session nothing is reverted in.
    static std::optional<RevertBoundary> revertOf(const QJsonObject &session);
    // The messages before the boundary, in the v1 form ("info"."id") or v2's ("id"); a boundary
    // naming no message listed cuts nothing.
    static QList<QJsonObject> heldMessages(QList<QJsonObject> messages, const std::optional<RevertBoundary> &boundary);

    static QList<TurnPart> turnParts(const QList<QJsonObject> &messages);
    // A transcript answer's bytes read straight into records, by the same lenient rules as the
    // parsed messages below: an answer that is not one JSON value fails with the reason. Only
    // what comes before `held` is read into them.
    static Result<Transcript> decodeTranscript(QByteArrayView body, const std::optional<RevertBoundary> &held = {});
    static Transcript transcriptOf(const QList<QJsonObject> &messages);
    static std::optional<TurnPart> turnPart(const QJsonObject &part, QStringView role);
    static QList<FileDiff> messageDiffs(const QList<QJsonObject> &messages);
    static std::optional<FileDiff> fileDiff(const QJsonObject &diff);
    static std::optional<TurnUsage> turnUsage(const QJsonObject &info);
    static QList<TodoItem> todos(const QJsonArray &list);
    // provider: where the failed turn's provider is; a provider on this computer or its local
    // network that does not answer is named with its address, not blamed on the internet.
    static Failure failureMessage(const QJsonObject &properties, const std::optional<OpenCodeProviderPlace> &provider = {});
    // The place of a provider in an opencode.json object; nothing when it has no entry there.
    static std::optional<OpenCodeProviderPlace> providerPlace(const QJsonObject &config, const QString &providerID);
    static QString previewText(const QString &text);
    static QList<ChildSession> decodeChildren(const QJsonValue &answer);

    // MCP servers and tool switches (adaptermcp.cpp).
    struct McpStatus {
        QString status; // OpenCode's word, "unknown" when it gave none
        std::optional<QString> error;
        bool operator==(const McpStatus &) const = default;
    };
    QCoro::Task<Outcome<QHash<QString, McpStatus>>> mcpServers(std::optional<QString> directory) const;
    QCoro::Task<Outcome<McpStatus>> addMcp(McpServerConfig config, std::optional<QString> directory) const;
    QCoro::Task<Outcome<Ok>> disconnectMcp(QString name, std::optional<QString> directory) const;
    // Replaces the session's tool-switch rules: a deny for each server switched off, an allow
    // for each switched on whose tool prefix the agent configuration denies.
    QCoro::Task<Outcome<Ok>> applyMcpTools(QString sessionId, std::optional<QString> directory,
                                           QMap<QString, bool> switches, QSet<QString> denied,
                                           std::optional<RulesSeen> seen = std::nullopt) const;
    // Tool prefix to on/off, as the session's rules say.
    QCoro::Task<Outcome<QHash<QString, bool>>> mcpToolSwitches(QString sessionId,
                                                               std::optional<QString> directory) const;
    static QHash<QString, McpStatus> decodeMcpServers(const QJsonValue &answer);
    static QList<QJsonObject> toolSwitchRules(const QMap<QString, bool> &switches, const QSet<QString> &denied);

    // ---- the v2 twins of the operations above (v2/adapterv2*.cpp). Ids and names from a client
    // enter a path as one checked segment and a query as one encoded value, as on v1.
    struct V2Prompt {
        QString text;
        QJsonArray files;
    };
    // A shell that still runs, with the session that started it when the server says.
    struct RunningShell {
        std::optional<QString> sessionId;
        BackgroundJob job;
        bool operator==(const RunningShell &) const = default;
    };
    static constexpr int messagePageSize = 200;
    // More pages than this is a server that never stops; the read fails rather than loop.
    static constexpr int messagePageCap = 10000;
    // Only the newest exchanges of a transcript get their diffs.
    static constexpr int diffedExchanges = 30;

    // The Chats folder, made when missing: the location of the server-wide v2 reads.
    static QString chatsLocation();

    // Sessions, projects and working changes (v2/adapterv2sessions.cpp).
    QCoro::Task<Outcome<QList<Project>>> projectsV2() const;
    QCoro::Task<Outcome<QList<Session>>> sessionsV2(int limit, std::optional<QString> search) const;
    QCoro::Task<Outcome<NewSession>> createSessionV2(QString directory) const;
    QCoro::Task<Outcome<QJsonObject>> sessionV2(QString sessionId) const;
    QCoro::Task<Outcome<WorkingChanges>> workingChangesV2(QString directory, QString mode) const;
    static std::optional<Project> decodeProjectV2(const QJsonObject &object);
    static std::optional<Session> decodeSessionV2(const QJsonObject &object);
    // A POST without location; the answer unwrapped, an empty object when it is not one.
    QCoro::Task<Outcome<QJsonObject>> postV2(QString path, QJsonObject body) const;

    // Models, commands, agents and MCP (v2/adapterv2catalog.cpp).
    QCoro::Task<Outcome<std::optional<ModelRef>>> defaultModelV2() const;
    // The v1 default; the provider list when the caller has fetched it already.
    QCoro::Task<Outcome<std::optional<ModelRef>>> defaultModelGiven(std::optional<QJsonObject> providerList) const;
    QCoro::Task<Outcome<ModelList>> modelsV2() const;
    QCoro::Task<Outcome<QHash<QString, qint64>>> contextLimitsV2() const;
    QCoro::Task<Outcome<QList<AgentCommand>>> commandsV2() const;
    QCoro::Task<Outcome<QList<AgentInfo>>> agentsV2() const;
    QCoro::Task<Outcome<QHash<QString, McpStatus>>> mcpServersV2(std::optional<QString> directory) const;
    QCoro::Task<Outcome<McpStatus>> addMcpV2(McpServerConfig config, std::optional<QString> directory) const;
    QCoro::Task<Outcome<Ok>> disconnectMcpV2(QString name, std::optional<QString> directory) const;
    static std::optional<AgentModel> decodeModelV2(const QJsonObject &model, const QHash<QString, QString> &providerNames);
    static QList<AgentCommand> decodeCommandsV2(const QJsonValue &answer);
    static std::optional<AgentInfo> decodeAgentV2(const QJsonObject &object);
    static QHash<QString, McpStatus> decodeMcpServersV2(const QJsonValue &answer);

    // Permission requests and forms (v2/adapterv2requests.cpp).
    QCoro::Task<Outcome<QList<PermissionRequest>>> pendingPermissionsV2(QString directory) const;
    QCoro::Task<Outcome<QList<QuestionRequest>>> pendingQuestionsV2(QString directory) const;
    // Refuses answers a field cannot take (a label that is none of its options where no typed
    // answer is allowed) before anything is posted.
    QCoro::Task<Outcome<Ok>> answerQuestionV2(QString id, QString directory, QList<QStringList> answers) const;
    static QJsonObject permissionV2(const QJsonObject &request);
    static std::optional<QJsonObject> questionV2(const QJsonObject &form);
    static QJsonObject formOptionV2(const QJsonObject &option);
    // The form's field values for the answers, or the refusal of the first answer it cannot take.
    static Outcome<QJsonObject> formAnswerV2(const QJsonObject &form, const QList<QStringList> &answers);

    // Shells, message pages, model and agent, transcripts, built-ins and prompts
    // (v2/adapterv2transcript.cpp).
    QCoro::Task<Outcome<QList<RunningShell>>> backgroundJobsV2(QString directory) const;
    static std::optional<RunningShell> runningShellV2(const QJsonObject &shell);
    static BackgroundJob backgroundJob(const QString &id, const QJsonObject &shell);
    // Every message, oldest first, following the pages while the server names a next one.
    QCoro::Task<Outcome<QList<QJsonObject>>> messagesV2(QString sessionId) const;
    QCoro::Task<Outcome<Ok>> selectModelAndAgentV2(QString sessionId, std::optional<QString> providerId,
                                                   std::optional<QString> modelId,
                                                   std::optional<QString> agent) const;
    // The diffs since each message; a message whose diffs cannot be read has none.
    QCoro::Task<QHash<QString, QList<QJsonObject>>> diffsByMessageV2(QString sessionId, QStringList messageIds) const;
    QCoro::Task<std::pair<QString, QList<QJsonObject>>> diffsOfMessageV2(QString sessionId, QString messageId) const;
    QCoro::Task<Outcome<QList<QJsonObject>>> transcriptV2(QString sessionId) const;
    static std::optional<QJsonObject> messageV2(const QJsonObject &message);
    static std::optional<QJsonObject> partV2(const QJsonObject &entry, const QString &messageID, qint64 index);
    static QStringList exchangeStartIDs(const QList<QJsonObject> &messages);
    QCoro::Task<Outcome<std::optional<QString>>> runBuiltinV2(Builtin builtin, QString sessionId, QString directory,
                                                              std::optional<QString> providerId,
                                                              std::optional<QString> modelId) const;
    static Outcome<V2Prompt> v2Prompt(const QString &text, const QList<Attachment> &attachments);

    // The v1-shaped tool part of a v2 tool call (v2/opencodeeventsv2.cpp).
    static QJsonObject toolPartV2(const QString &callID, const std::optional<QString> &tool,
                                  const std::optional<QString> &status, const std::optional<QJsonObject> &input,
                                  const std::optional<QJsonObject> &metadata);
    static bool isTodoTool(const std::optional<QString> &name);
    static bool isShellTool(const std::optional<QString> &name);

private:
    static QCoro::Task<Outcome<QJsonValue>> send(OpenCodeAdapter adapter, QByteArray method, QString path,
                                                 std::optional<QString> directory,
                                                 std::optional<QJsonObject> body,
                                                 std::chrono::milliseconds timeout);
    static QCoro::Task<Outcome<QByteArray>> sendForBytes(OpenCodeAdapter adapter, QByteArray method, QString path,
                                                         std::optional<QString> directory,
                                                         std::optional<QJsonObject> body,
                                                         std::chrono::milliseconds timeout);
    static QCoro::Task<Outcome<Health>> probeHealth(OpenCodeAdapter adapter, bool v2);
    // One request on /session/<id> (v1, with the directory) or /api/session/<id> (v2, without).
    QCoro::Task<Outcome<Ok>> sessionCall(QByteArray method, QString sessionId, QString v1Suffix, QString v2Suffix,
                                         std::optional<QString> directory, std::optional<QJsonObject> body) const;
    // The session's revert boundary; none when nothing is reverted or the record is unread.
    QCoro::Task<std::optional<RevertBoundary>> revertBoundary(QString sessionId, std::optional<QString> directory) const;
    static QCoro::Task<std::optional<RevertBoundary>> noBoundary();
    // The transcript; with `upToRevert`, only what comes before the session's revert boundary.
    static QCoro::Task<Outcome<Transcript>> readTranscript(OpenCodeAdapter self, QString sessionId,
                                                           std::optional<QString> directory, bool upToRevert);
    // The session's record: GET /session/<id> on v1, sessionV2 on v2.
    QCoro::Task<Outcome<QJsonObject>> sessionRecord(QString sessionId, std::optional<QString> directory) const;
    QCoro::Task<Outcome<Ok>> sendPermissionReply(QString id, QString directory, std::optional<QString> sessionId,
                                                 QString word, std::optional<QString> message) const;

    int m_port = 0;
    API m_api = API::v1;
    std::optional<QString> m_password;
    std::shared_ptr<const FolderCheck> m_folderCheck;
};

} // namespace kestrel
