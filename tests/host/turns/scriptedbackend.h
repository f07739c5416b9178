/*
 * Stands in for the agent's server in turn tests: a test fills the answer fields, runs the code
 * under test, then reads what was recorded. Most methods write to the shared call log first and
 * answer from a field afterwards, so a call that ends in an error is still on record. Event
 * streams are made on request and held here weakly, so they live as long as the code that asked
 * for them keeps them. Two points can be held open, the stream's connection and the v1 post, and
 * endAll lets go of both and finishes the streams still alive.
 */
#pragma once

#include "host/opencode/opencodeadapter.h"
#include "host/turns/turnbackend.h"

#include <QSet>

#include <functional>

namespace kestrel::test {

// A TurnBackend whose answers a test sets up front and whose calls it can inspect. Its event
// streams are queues the test pushes into. Its decoders read only the keys these tests use.
// Every coroutine names each of its parameters: GCC 12 destroys an unnamed or unused coroutine
// parameter twice.
class ScriptedBackend final : public TurnBackend {
public:
    using Error = AdapterError;
    using Parent = OpenCodeParent;
    using Model = OpenCodeModelRef;
    using Failure = OpenCodeFailure;

    OpenCodeAPI apiValue = OpenCodeAPI::v1;
    // When false, events() parks its callback in pendingConnect and the test decides when the
    // connection comes. It is read as the stream is asked for, so set it before that.
    bool connectAtOnce = true;
    std::optional<Error> folderRefusal; // what refusedFolder answers

    // Wins over newSession: when set, the creation fails, though createdWith is filled in all the
    // same.
    std::optional<Error> createError;
    QString newSession = QStringLiteral("ses_new");
    std::optional<OpenCodeRulesSeen> newSessionRules; // what the creation's answer showed
    std::optional<McpDefaults> createdWith; // the defaults the creation was given
    QHash<QString, Outcome<Parent>> parents; // unlisted: no answer
    // Three cases: unset answers with an empty list, a list is passed on as it is, and an error
    // makes the lookup fail.
    std::optional<Outcome<QList<PermissionRequest>>> pending;
    QHash<QString, QList<BackgroundJob>> jobs; // by session
    std::optional<Outcome<QHash<QString, qint64>>> limits;
    QList<FileDiff> diffs;
    Outcome<std::optional<Model>> model = std::optional<Model>(Model{QStringLiteral("prov"), QStringLiteral("mod")});
    // Makes applyMcpTools fail after it has recorded the switches, so a test can still check what
    // was asked for.
    std::optional<Error> mcpError;
    McpDefaults defaultRules{std::nullopt}; // what mcpDefaults answers
    std::optional<McpDefaults> likelyRules;  // what likelyMcpDefaults answers
    Outcome<std::optional<QString>> builtinResult = std::optional<QString>();
    // Shared by runCommand and promptV1. promptV2 doesn't look at it and succeeds regardless.
    std::optional<Error> postError;
    std::optional<Error> attachmentError;
    bool holdPost = false; // the post's request never answers until releasePost

    // Not a full record: backgroundJobs, likelyMcpDefaults, agentConfig and promptParts leave no
    // entry, and contextLimits counts in contextLimitCalls instead. Tests compare the size of this
    // list with a number of lookups, so a new entry in a method can break them.
    QStringList calls; // "name arg..." in call order
    QList<KeptConnection> keptAsked; // per events() call
    QList<std::pair<QString, QJsonObject>> posts; // path, body
    QList<std::pair<QMap<QString, bool>, QSet<QString>>> mcpApplied;
    QList<McpDefaults> defaultsApplied;
    QList<std::optional<OpenCodeRulesSeen>> defaultsAppliedOver; // the rules each write started from
    QList<std::optional<OpenCodeRulesSeen>> mcpAppliedOver;
    QJsonObject config;
    QHash<QString, QJsonObject> folderConfigs; // by folder; `config` for the others
    // Weak, so that this list doesn't keep a stream alive after its reader has dropped it. Expired
    // entries stay in place, which keeps the indexes steady and makes the size the number of
    // streams asked for.
    std::vector<std::weak_ptr<EventQueue>> streams;
    int contextLimitCalls = 0;

    // A negative index means the newest stream. The answer is null when no stream was asked for or
    // when its reader has let it go. Other indexes must be below streams.size(), as the vector
    // doesn't check them.
    EventStream stream(int index = -1) const
    {
        if (streams.empty())
            return nullptr;
        return streams[index < 0 ? streams.size() - 1 : std::size_t(index)].lock();
    }
    // Holds one callback, so a further events() call with connectAtOnce off replaces it.
    std::function<void()> pendingConnect;
    std::shared_ptr<WakeUp> postGate = std::make_shared<WakeUp>();
    void releasePost() { postGate->fire(); }
    // What a turn may still wait on from here ends: the connection comes, the post answers and
    // every stream finishes, so a test's turns end before what they use goes.
    void endAll()
    {
        // The callback is taken out before it runs. If it leads to another events() call, the one
        // parked then isn't wiped, and a second endAll doesn't connect the same stream twice.
        if (auto connect = std::exchange(pendingConnect, {}))
            connect();
        releasePost();
        for (const auto &weak : streams) {
            // The locked pointer keeps the queue alive through finish(), even if finishing makes
            // its reader drop it.
            if (auto queue = weak.lock())
                queue->finish();
        }
    }

    OpenCodeAPI api() const override { return apiValue; }
    std::optional<Error> refusedFolder(const QString &) const override { return folderRefusal; }

    EventStream events(const QString &directory, std::function<void()> onConnected, KeptConnection kept) override
    {
        calls.append(QStringLiteral("events ") + directory);
        keptAsked.append(kept);
        auto queue = std::make_shared<EventQueue>();
        // Listed before the callback runs, so a test that reacts to the connection can already
        // reach this queue through stream().
        streams.push_back(queue);
        if (connectAtOnce)
            onConnected();
        else
            pendingConnect = onConnected;
        return queue;
    }
    QCoro::Task<Outcome<OpenCodeNewSession>> createSession(QString directory, const McpDefaults &defaults) override
    {
        calls.append(QStringLiteral("createSession ") + directory);
        createdWith = defaults;
        if (createError)
            co_return Error(*createError);
        co_return OpenCodeNewSession{newSession, newSessionRules}; // copies: GCC 12 moves from a member named in co_return
    }
    QCoro::Task<Outcome<Parent>> parentID(QString session, QString unused1) override
    {
        (void)unused1;
        calls.append(QStringLiteral("parentID ") + session);
        const auto found = parents.constFind(session);
        // A listed answer may itself be an error, which is passed on. An unlisted session gets a
        // successful answer that says the parent is unknown, which is not the same as
        // Parent::none() for a root session.
        Outcome<Parent> answer = found != parents.cend() ? *found : Outcome<Parent>(Parent::unknown());
        co_return answer;
    }
    QCoro::Task<Outcome<QList<PermissionRequest>>> pendingPermissions(QString unused2) override
    {
        (void)unused2;
        calls.append(QStringLiteral("pendingPermissions"));
        co_return pending.value_or(QList<PermissionRequest>{});
    }
    QCoro::Task<Outcome<QList<BackgroundJob>>> backgroundJobs(QString session, QString directory) override
    {
        (void)directory;
        QList<BackgroundJob> answer = jobs.value(session);
        co_return answer;
    }
    QCoro::Task<Outcome<QHash<QString, qint64>>> contextLimits() override
    {
        // Counted apart from the call log, so a test can check how often the limits were fetched
        // without the fetches showing up among the calls.
        ++contextLimitCalls;
        co_return limits.value_or(QHash<QString, qint64>{});
    }
    QCoro::Task<Outcome<QList<FileDiff>>> sessionDiffs(QString session, QString unused4) override
    {
        (void)unused4;
        calls.append(QStringLiteral("sessionDiffs ") + session);
        co_return QList<FileDiff>(diffs);
    }
    QCoro::Task<Outcome<std::optional<Model>>> defaultModel() override
    {
        calls.append(QStringLiteral("defaultModel"));
        co_return Outcome<std::optional<Model>>(model);
    }
    // Answers at once from its own field and leaves no entry in calls. It is separate from
    // mcpDefaults, so a test can make the likely rules differ from the ones that arrive later.
    std::optional<McpDefaults> likelyMcpDefaults(const QString &) override { return likelyRules; }
    QCoro::Task<McpDefaults> mcpDefaults(QString directory) override
    {
        calls.append(QStringLiteral("mcpDefaults ") + directory);
        co_return McpDefaults(defaultRules);
    }
    QCoro::Task<> applyMcpDefaults(QString session, QString unused5, McpDefaults defaults,
                                   std::optional<OpenCodeRulesSeen> seen) override
    {
        (void)unused5;
        calls.append(QStringLiteral("applyMcpDefaults ") + session);
        // This list and defaultsAppliedOver grow together: entry 0 of one belongs to entry 0 of
        // the other.
        defaultsApplied.append(defaults);
        defaultsAppliedOver.append(seen);
        co_return;
    }
    QJsonObject agentConfig() override { return config; }
    QCoro::Task<QJsonObject> folderConfig(QString directory) override
    {
        calls.append(QStringLiteral("folderConfig ") + directory);
        co_return folderConfigs.value(directory, config);
    }
    QCoro::Task<Outcome<Ok>> applyMcpTools(QString session, QString unused6, QMap<QString, bool> switches,
                                           QSet<QString> denied, std::optional<OpenCodeRulesSeen> seen) override
    {
        (void)unused6;
        calls.append(QStringLiteral("applyMcpTools ") + session);
        // Recorded before the error check, in step with mcpAppliedOver, so a refused write shows
        // up in both lists.
        mcpApplied.append({switches, denied});
        mcpAppliedOver.append(seen);
        if (mcpError)
            co_return Error(*mcpError);
        co_return Ok{};
    }
    QCoro::Task<Outcome<std::optional<QString>>> runBuiltin(OpenCodeBuiltin builtin, QString session, QString unused7, QString unused101,
                                                            QString unused8) override
    {
        (void)unused7;
        (void)unused101;
        (void)unused8;
        // The builtin is logged as its enum number, so an enumerator with value 1 on session ses
        // gives "runBuiltin 1 ses". Reordering the enum changes these entries.
        calls.append(QStringLiteral("runBuiltin %1 %2").arg(int(builtin)).arg(session));
        co_return Outcome<std::optional<QString>>(builtinResult);
    }
    QCoro::Task<Outcome<Ok>> runCommand(QString session, QString unused9, QString name, QString arguments, QString unused10, QString unused102,
                                        QList<Attachment> unused11, std::optional<QString> unused103) override
    {
        (void)unused9;
        (void)unused10;
        (void)unused102;
        (void)unused11;
        (void)unused103;
        // The three arguments go in with one call, which fills the places in a single pass: a "%1"
        // typed in the arguments stays as it is. The brackets show where the arguments start and
        // end, so empty ones read as "[]".
        calls.append(QStringLiteral("runCommand %1 %2 [%3]").arg(session, name, arguments));
        if (postError)
            co_return Error(*postError);
        co_return Ok{};
    }
    // Each attachment becomes a part with its type and file name. The content is left out, so
    // tests can compare the names and their order but not the data.
    Outcome<QJsonArray> promptParts(const QList<Attachment> &attachments) override
    {
        if (attachmentError)
            return *attachmentError;
        QJsonArray parts;
        for (const auto &a : attachments)
            parts.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("file")}, {QStringLiteral("filename"), a.name}});
        return parts;
    }
    QCoro::Task<Outcome<QJsonValue>> promptV1(QString session, QString unused12, QJsonObject body) override
    {
        (void)unused12;
        const QString path = QStringLiteral("/session/") + session + QStringLiteral("/prompt_async");
        // The call and the body are recorded before the gate, so a test can see that the post was
        // made while its answer is still held back.
        calls.append(QStringLiteral("POST ") + path);
        posts.append({path, body});
        if (holdPost) {
            // The local copy shares ownership of the gate, so it outlives the wait even if
            // postGate is replaced meanwhile.
            auto gate = postGate;
            co_await *gate;
        }
        // Read after the gate, so a test may still choose the outcome while the post is held.
        if (postError)
            co_return Error(*postError);
        co_return QJsonValue();
    }
    QCoro::Task<Outcome<Ok>> promptV2(QString session, QString unused14, QString unused104, std::optional<QString> unused15, QString text,
                                      QList<Attachment> unused16) override
    {
        (void)unused14;
        (void)unused104;
        (void)unused15;
        (void)unused16;
        // The text goes into the call log and not into posts, which holds v1 bodies.
        calls.append(QStringLiteral("promptV2 %1 %2").arg(session, text));
        co_return Ok{};
    }

    std::optional<TurnPart> turnPart(const QJsonObject &part, const QString &role) const override
    {
        const QString type = part.value(QStringLiteral("type")).toString();
        TurnPart out;
        out.id = part.value(QStringLiteral("id")).toString();
        // The role is checked before the type: whatever a user's part is, it becomes a "user" part
        // with its text. For other roles, a type not handled below gives no part.
        if (role == u"user") {
            out.type = QStringLiteral("user");
            out.text = part.value(QStringLiteral("text")).toString();
            return out;
        }
        if (type == u"text" || type == u"reasoning") {
            out.type = type;
            out.text = part.value(QStringLiteral("text")).toString();
            return out;
        }
        if (type == u"tool") {
            out.type = type;
            out.tool = part.value(QStringLiteral("tool")).toString();
            const QJsonObject state = part.value(QStringLiteral("state")).toObject();
            out.status = state.value(QStringLiteral("status")).toString();
            // A missing state or metadata reads as an empty object, so the lookup ends in an
            // undefined value and the part simply has no subagent.
            const QJsonValue child = state.value(QStringLiteral("metadata")).toObject().value(QStringLiteral("sessionId"));
            if (child.isString())
                out.subagent = SubagentRef{child.toString()};
            return out;
        }
        return std::nullopt;
    }
    std::optional<TurnUsage> turnUsage(const QJsonObject &info) const override
    {
        if (info.value(QStringLiteral("role")).toString() != u"assistant" || !info.value(QStringLiteral("tokens")).isObject())
            return std::nullopt;
        const QJsonObject tokens = info.value(QStringLiteral("tokens")).toObject();
        TurnUsage usage;
        usage.input = tokens.value(QStringLiteral("input")).toInteger();
        usage.output = tokens.value(QStringLiteral("output")).toInteger();
        // Zero tokens count as no usage: 0 in and 0 out give nothing, while 3 in and 0 out are
        // reported. Both fields were set just above, so reading them is valid.
        if (*usage.input + *usage.output < 1)
            return std::nullopt;
        return usage;
    }
    std::optional<PermissionRequest> permissionRequest(const QJsonObject &object) const override
    {
        // A request without a string id can't be answered later, so it is dropped.
        if (!object.value(QStringLiteral("id")).isString())
            return std::nullopt;
        PermissionRequest request;
        request.id = object.value(QStringLiteral("id")).toString();
        // Left unset, not empty, when the event names no session: the routing takes a missing
        // session as the turn's own, while an empty string would be looked up as a session id.
        if (object.value(QStringLiteral("sessionID")).isString())
            request.sessionID = object.value(QStringLiteral("sessionID")).toString();
        request.permission = object.value(QStringLiteral("permission")).toString();
        return request;
    }
    std::optional<QuestionRequest> questionRequest(const QJsonObject &object) const override
    {
        if (!object.value(QStringLiteral("id")).isString())
            return std::nullopt;
        QuestionRequest question;
        question.id = object.value(QStringLiteral("id")).toString();
        if (object.value(QStringLiteral("sessionID")).isString())
            question.sessionID = object.value(QStringLiteral("sessionID")).toString();
        // The same single question whatever the object holds, so these tests can check ids and
        // sessions but not the wording.
        question.questions.append(QuestionItem{QStringLiteral("Which?")});
        return question;
    }
    QList<TodoItem> todos(const QJsonArray &list) const override
    {
        QList<TodoItem> out;
        for (const auto &item : list) {
            const QJsonObject o = item.toObject();
            out.append(TodoItem{o.value(QStringLiteral("id")).toString(), o.value(QStringLiteral("content")).toString(),
                                o.value(QStringLiteral("status")).toString()});
        }
        return out;
    }
    Failure failureMessage(const QJsonObject &properties, const std::optional<OpenCodeProviderPlace> &provider) const override
    {
        // With a provider the real adapter words the failure. Without one, data.message is used,
        // or the fixed sentence when it is empty; the flag after it is true for the error name
        // "RateLimit" alone, and unreachable still comes from the real adapter.
        if (provider)
            return OpenCodeAdapter::failureMessage(properties, provider);
        const QJsonObject error = properties.value(QStringLiteral("error")).toObject();
        const QString message = error.value(QStringLiteral("data")).toObject().value(QStringLiteral("message")).toString();
        return Failure{message.isEmpty() ? QStringLiteral("The agent hit an error on your Mac.") : message,
                       error.value(QStringLiteral("name")).toString() == u"RateLimit",
                       OpenCodeAdapter::failureMessage(properties).unreachable};
    }
    BackgroundJob backgroundJob(const QString &id, const QJsonObject &info) const override
    {
        // The kind and the start date are fixed, so two jobs built from the same id and command
        // come out the same and a test can predict them.
        return BackgroundJob{id, QStringLiteral("shell"), info.value(QStringLiteral("command")).toString(), Date{5}};
    }
};

} // namespace kestrel::test
