#include "host/turns/turnrunner.h"

#include "host/opencode/opencodeadapter.h"
#include "host/turns/turnfailure.h"
#include "kit/config/mcpconfigedit.h"
#include "kit/core/log.h"
#include "kit/model/project.h"

#include <QFileInfo>
#include <QUuid>

namespace kestrel::TurnRunner {
namespace {

using namespace Qt::Literals::StringLiterals;

// A child of the pump group: runs one task to its end and keeps its value.
template <class T>
struct Child {
    std::optional<T> value;
    WakeUp finished;
};

template <class T>
QCoro::Task<> runChild(QCoro::Task<T> task, std::shared_ptr<Child<T>> child, std::shared_ptr<WakeUp> anyFinished)
{
    child->value = co_await std::move(task);
    child->finished.fire();
    anyFinished->fire();
}

// Sessions whose last turn here ended before OpenCode's idle for it (on its error, a lost stream,
// a stall): OpenCode follows an error with the idle, which may still be on its way over the
// connection the hub keeps, and the session's next turn would take it for its own end. Main
// thread only. Past the cap the oldest marks go: their idle came long ago.
class EndedBeforeIdle {
public:
    static EndedBeforeIdle &shared()
    {
        static EndedBeforeIdle sessions;
        return sessions;
    }
    void note(const QString &session)
    {
        if (m_order.contains(session))
            return;
        m_order.append(session);
        if (m_order.size() > cap)
            m_order.removeFirst();
    }
    // Whether the session was noted, forgetting it.
    bool take(const QString &session) { return m_order.removeOne(session); }

private:
    static constexpr qsizetype cap = 256;
    QStringList m_order;
};

} // namespace

QString missingProjectText() { return u"The prompt was missing its project."_s; }
QString emptyPromptText() { return u"The prompt was empty."_s; }
QString noModelText() { return u"No model is configured in OpenCode on your Mac."_s; }
QString tooLargeText()
{
    return u"Those files are too large to send (limit "_s + QString::number(attachmentLimit / (1024 * 1024)) +
           u" MB)."_s;
}
QString streamLostText() { return u"Lost OpenCode's event stream on your Mac."_s; }
QString streamNotOpenText()
{
    return u"OpenCode's event stream on your Mac didn't open, so the prompt wasn't sent."_s;
}
QString stallText()
{
    return u"The model stopped responding on your Mac. It may not support this input, or the local server is stuck."_s;
}

bool projectFolderExists(const QString &directory)
{
    // No folder name holds a NUL; the file calls would cut the path at it.
    if (directory.contains(QChar(u'\0')))
        return false;
    const QFileInfo folder(directory);
    return folder.isAbsolute() && folder.isDir();
}

qint64 attachmentEstimate(const std::optional<QList<Attachment>> &attachments)
{
    qint64 total = 0;
    for (const auto &attachment : attachments.value_or(QList<Attachment>{}))
        total += attachment.estimatedBytes();
    return total;
}

QCoro::Task<bool> watchForStall(std::shared_ptr<ActivityClock> activity, Timers &clock, CancelToken cancel)
{
    while (true) {
        auto sleeping = clock.sleep(watchdogPeriod, cancel);
        const bool slept = co_await sleeping;
        if (!slept)
            co_return false;
        if (activity->held())
            continue;
        if (clock.wallNow() - activity->last() >= stallThreshold)
            co_return true;
    }
}

QCoro::Task<GroupOutcome> pumpUntilEnd(EventStream events, QString session, QString directory,
                                       std::shared_ptr<TurnBackend> backend,
                                       std::shared_ptr<InvocationFailure> failure,
                                       std::shared_ptr<ActivityClock> activity, TurnEmit emit, Timers &clock)
{
    auto cancel = Cancellation::make();
    cancel->onCancel([weak = std::weak_ptr<EventQueue>(events)] {
        if (auto queue = weak.lock())
            queue->cancel();
    });
    auto anyFinished = std::make_shared<WakeUp>();

    PumpHooks hooks;
    hooks.failure = failure.get();
    hooks.onActivity = [activity] { activity->touch(); };
    hooks.onWaiting = [activity](bool waiting) { activity->hold(waiting); };

    auto pumpChild = std::make_shared<Child<PumpOutcome>>();
    auto watchdogChild = std::make_shared<Child<bool>>();
    runChild(pump(events, session, directory, *backend, std::move(hooks), true, emit, clock, cancel), pumpChild,
             anyFinished);
    runChild(watchForStall(activity, clock, cancel), watchdogChild, anyFinished);

    co_await *anyFinished;
    // The pump ends with its own events; when it has, its end decides even if the watchdog
    // fired in the same pass of the event loop.
    const bool pumpFirst = pumpChild->value.has_value();
    cancel->cancel();
    co_await pumpChild->finished;
    co_await watchdogChild->finished;

    if (!pumpFirst && watchdogChild->value.value_or(false))
        co_return StallTimeout{};
    const auto &outcome = *pumpChild->value;
    if (!outcome.ok())
        co_return outcome.error();
    co_return outcome.value();
}

QCoro::Task<> postPrompt(Wire::Request request, std::shared_ptr<TurnBackend> backend, QString session,
                         QString directory, QString providerID, QString modelID, QList<Attachment> attachments,
                         std::shared_ptr<InvocationFailure> failure, CancelToken cancel)
{
    std::optional<AdapterError> error;
    if (request.command) {
        const auto builtin = OpenCodeAdapter::builtinFromRawValue(*request.command);
        if (builtin) {
            auto result = co_await backend->runBuiltin(*builtin, session, directory, providerID, modelID);
            if (!result)
                error = result.error();
        } else {
            auto result = co_await backend->runCommand(session, directory, *request.command,
                                                       request.arguments.value_or(QString()), providerID, modelID,
                                                       attachments, request.agent);
            if (!result)
                error = result.error();
        }
    } else if (backend->api() == OpenCodeAPI::v1) {
        QJsonArray parts{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, request.text.value_or(QString())}}};
        auto converted = backend->promptParts(attachments);
        if (!converted) {
            error = converted.error();
        } else {
            for (const auto &part : *converted)
                parts.append(part);
            QJsonObject body{{u"model"_s, QJsonObject{{u"providerID"_s, providerID}, {u"modelID"_s, modelID}}},
                             {u"parts"_s, parts}};
            if (request.agent)
                body.insert(u"agent"_s, *request.agent);
            auto result = co_await backend->promptV1(session, directory, body);
            if (!result)
                error = result.error();
        }
    } else {
        auto result = co_await backend->promptV2(session, providerID, modelID, request.agent,
                                                 request.text.value_or(QString()), attachments);
        if (!result)
            error = result.error();
    }
    if (error && !cancel->isCancelled()) {
        qCInfo(lcTurns).noquote() << "prompt post failed:" << error->description();
        failure->setError(*error);
    }
}

namespace {

// Waits for the turn's event stream to come up (at most `connectTimeout`); when it was refused,
// failed or is still not open, reports why, lets it go and answers false.
QCoro::Task<bool> streamOpened(std::shared_ptr<AsyncStreamGate> gate, std::shared_ptr<bool> answered,
                               EventStream &stream, TurnEmit emit)
{
    co_await gate->wait(connectTimeout);
    if (*answered && !stream->ended())
        co_return true;
    const std::optional<AdapterError> error = stream->error();
    const bool ended = stream->ended();
    stream.reset();
    if (error)
        fail(*error, emit);
    else
        fail(ended ? streamLostText() : streamNotOpenText(), true, emit);
    co_return false;
}

// Refuses a prompt that must not reach OpenCode, reporting why; true when it may go on.
bool admissible(const Wire::Request &request, const TurnBackend &backend, const TurnEmit &emit)
{
    // An empty project would run the agent in Kestrel's own working folder.
    if (!request.project || request.project->isEmpty()) {
        fail(missingProjectText(), false, emit);
        return false;
    }
    if (!request.text && !request.command) {
        fail(emptyPromptText(), false, emit);
        return false;
    }
    const QString &directory = *request.project;
    // OpenCode fails a prompt in a missing folder without a word, and stays broken for it.
    if (!projectFolderExists(directory)) {
        fail(Project::missingFolderText(directory), false, emit);
        return false;
    }
    // Nor is a folder handed over that is no longer the project's: OpenCode would take up
    // whatever stands at its path now, its configuration, plugins and git with it.
    if (auto refused = backend.refusedFolder(directory)) {
        fail(*refused, emit);
        return false;
    }
    return true;
}

// The event stream, the default model and a new session's MCP defaults need no session: they
// are asked for at once, so that their round trips to OpenCode overlap each other and the
// prompt goes out sooner. What fails later lets them go unread.
struct EarlyAsks {
    std::shared_ptr<AsyncStreamGate> gate;
    std::shared_ptr<bool> answered = std::make_shared<bool>(false); // the gate also opens by its timer
    EventStream stream;
    std::optional<QCoro::Task<TurnBackend::Outcome<std::optional<OpenCodeModelRef>>>> defaultModel;
    std::optional<QCoro::Task<TurnBackend::McpDefaults>> mcpDefaults;
    QSet<QString> denied;
};

EarlyAsks askEarly(const Wire::Request &request, const QString &directory, TurnBackend &backend, bool streams,
                   Timers &clock)
{
    EarlyAsks asks;
    if (streams) {
        asks.gate = AsyncStreamGate::make(clock);
        // A new session has nothing on a kept connection but what comes after this, nor has an
        // existing one whose last turn here ended on its idle; one whose last turn ended before
        // it may have that idle there still, which would end this turn at once.
        const KeptConnection kept = request.session && EndedBeforeIdle::shared().take(*request.session)
                                        ? KeptConnection::replace
                                        : KeptConnection::join;
        asks.stream = backend.events(
            directory,
            [weak = std::weak_ptr<AsyncStreamGate>(asks.gate), answered = asks.answered] {
                *answered = true;
                if (auto strong = weak.lock())
                    strong->open();
            },
            kept);
    }
    if (!request.providerID || !request.modelID)
        asks.defaultModel.emplace(backend.defaultModel());
    // A prompt's own switches replace every switch the defaults would write, so a new session
    // that comes with them does not need the defaults.
    if (!request.session && !request.mcp)
        asks.mcpDefaults.emplace(backend.mcpDefaults(directory));
    if (request.mcp)
        asks.denied = McpConfigEdit::deniedServers(*request.mcp, backend.agentConfig());
    return asks;
}

// The session a turn runs in: the request's own, or one made for it with the rules it was
// made with.
struct TurnSession {
    QString id;
    bool created = false;
    std::optional<OpenCodeRulesSeen> createdRules;
    std::optional<TurnBackend::McpDefaults> rules;
    bool guessed = false; // made with the folder's defaults as last listed, not as listed now
};

// Nothing when no session could be made (reported).
QCoro::Task<std::optional<TurnSession>> openSession(const Wire::Request &request, const QString &directory,
                                                    TurnBackend &backend, bool streams, EarlyAsks &asks,
                                                    const TurnEmit &emit)
{
    TurnSession session;
    if (request.session) {
        session.id = *request.session;
        co_return session;
    }
    // Nor is a session made for a turn that cannot be followed: each refused try would
    // leave an empty one behind.
    if (streams && !co_await streamOpened(asks.gate, asks.answered, asks.stream, emit))
        co_return std::nullopt;
    // Made with its rules where OpenCode takes them (v1): the write after it then finds them
    // there, and OpenCode is spared a session write before the prompt. Where the folder's
    // servers were listed before, the session is made with the defaults they gave while
    // OpenCode lists them again; the write then corrects what changed.
    if (request.mcp) {
        session.rules.emplace(std::optional(std::pair(*request.mcp, asks.denied)));
    } else if (backend.api() == OpenCodeAPI::v1) {
        session.rules = backend.likelyMcpDefaults(directory);
        session.guessed = session.rules.has_value();
    }
    if (!session.rules)
        session.rules.emplace(co_await std::move(*asks.mcpDefaults));
    auto made = co_await backend.createSession(directory, *session.rules);
    if (!made) {
        fail(made.error(), emit);
        co_return std::nullopt;
    }
    session.id = made->id;
    session.createdRules = std::move(made->rules);
    session.created = true;
    co_return session;
}

// Writes the session's MCP switches: a new session's defaults (corrected when it was made with
// a guess), or the prompt's own. False when the prompt's own could not be written (reported).
QCoro::Task<bool> applyMcpRules(const Wire::Request &request, const QString &directory, TurnBackend &backend,
                                TurnSession &session, EarlyAsks &asks, const TurnEmit &emit)
{
    if (session.created && !request.mcp) {
        TurnBackend::McpDefaults defaults = std::move(*session.rules);
        if (session.guessed) {
            defaults = co_await std::move(*asks.mcpDefaults);
            // Rules made with the guess go when the folder now needs none.
            if (defaults && !*defaults)
                defaults = TurnBackend::McpDefaults(std::optional(std::pair(QMap<QString, bool>{}, QSet<QString>{})));
        }
        co_await backend.applyMcpDefaults(session.id, directory, std::move(defaults), std::move(session.createdRules));
    }
    if (request.mcp) {
        auto applied = co_await backend.applyMcpTools(session.id, directory, *request.mcp, asks.denied,
                                                      std::move(session.createdRules));
        if (!applied) {
            fail(applied.error(), emit);
            co_return false;
        }
    }
    co_return true;
}

// The model the request names, else OpenCode's default; nothing when there is none (reported).
QCoro::Task<std::optional<OpenCodeModelRef>> chooseModel(const Wire::Request &request, EarlyAsks &asks,
                                                         const TurnEmit &emit)
{
    if (request.providerID && request.modelID)
        co_return OpenCodeModelRef{*request.providerID, *request.modelID};
    auto model = co_await std::move(*asks.defaultModel);
    if (!model) {
        fail(model.error(), emit);
        co_return std::nullopt;
    }
    if (!*model) {
        fail(noModelText(), false, emit);
        co_return std::nullopt;
    }
    co_return OpenCodeModelRef{request.providerID.value_or((*model)->providerID),
                               request.modelID.value_or((*model)->modelID)};
}

// A builtin that answers without OpenCode's events: its answer as one text part, then idle.
QCoro::Task<> answerBuiltin(OpenCodeBuiltin builtin, const QString &session, const QString &directory,
                            const OpenCodeModelRef &model, TurnBackend &backend, const TurnEmit &emit)
{
    auto result = co_await backend.runBuiltin(builtin, session, directory, model.providerID, model.modelID);
    if (!result) {
        fail(result.error(), emit);
        co_return;
    }
    TurnPart part;
    part.type = u"text"_s;
    part.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    part.text = result->value_or(u"Done."_s);
    Wire::Event event(Wire::EventKind::part);
    event.part = std::move(part);
    event.session = session;
    emit(event);
    emit(Wire::Event(Wire::EventKind::idle));
    emit(Wire::Event::done());
}

// Posts the prompt and relays OpenCode's events until the turn ends, then says how it ended.
QCoro::Task<> postAndFollow(const Wire::Request &request, std::shared_ptr<TurnBackend> backend, const QString &session,
                            const QString &directory, const OpenCodeModelRef &model, EarlyAsks &asks,
                            const TurnEmit &emit, Timers &clock)
{
    // OpenCode works on a prompt whether or not anyone follows it: one whose stream was refused,
    // failed or is still not open is never posted, so the agent never works on a turn the user
    // is told failed.
    if (!co_await streamOpened(asks.gate, asks.answered, asks.stream, emit))
        co_return;

    auto failure = std::make_shared<InvocationFailure>();
    auto postCancel = Cancellation::make();
    postPrompt(request, backend, session, directory, model.providerID, model.modelID,
               request.attachments.value_or(QList<Attachment>{}), failure, postCancel);

    auto activity = std::make_shared<ActivityClock>(clock);
    const GroupOutcome end =
        co_await pumpUntilEnd(asks.stream, session, directory, backend, failure, activity, emit, clock);
    postCancel->cancel();
    asks.stream.reset();
    if (!std::holds_alternative<PumpEnd>(end) || std::get<PumpEnd>(end) != PumpEnd::idle)
        EndedBeforeIdle::shared().note(session);

    if (const auto *pumpEnd = std::get_if<PumpEnd>(&end)) {
        if (*pumpEnd == PumpEnd::streamEnded)
            fail(streamLostText(), true, emit);
    } else if (std::holds_alternative<StallTimeout>(end)) {
        fail(stallText(), true, emit);
    } else {
        fail(std::get<AdapterError>(end), emit);
    }
}

} // namespace

QCoro::Task<> run(Wire::Request request, std::shared_ptr<TurnBackend> backend, TurnEmit emit, Timers &clock)
{
    if (!admissible(request, *backend, emit))
        co_return;
    const QString directory = *request.project;
    // A builtin other than summarize answers without OpenCode's events.
    const std::optional<OpenCodeBuiltin> builtin =
        request.command ? OpenCodeAdapter::builtinFromRawValue(*request.command) : std::nullopt;
    const bool streams = !builtin || *builtin == OpenCodeBuiltin::summarize;

    EarlyAsks asks = askEarly(request, directory, *backend, streams, clock);
    std::optional<TurnSession> session = co_await openSession(request, directory, *backend, streams, asks, emit);
    if (!session)
        co_return;
    Wire::Event status(Wire::EventKind::status);
    status.session = session->id;
    emit(status);

    if (!co_await applyMcpRules(request, directory, *backend, *session, asks, emit))
        co_return;
    const std::optional<OpenCodeModelRef> model = co_await chooseModel(request, asks, emit);
    if (!model)
        co_return;
    if (attachmentEstimate(request.attachments) > attachmentLimit) {
        fail(tooLargeText(), false, emit);
        co_return;
    }
    if (!streams)
        co_await answerBuiltin(*builtin, session->id, directory, *model, *backend, emit);
    else
        co_await postAndFollow(request, backend, session->id, directory, *model, asks, emit, clock);
}

} // namespace kestrel::TurnRunner
