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

} // namespace

QCoro::Task<> run(Wire::Request request, std::shared_ptr<TurnBackend> backend, TurnEmit emit, Timers &clock)
{
    // An empty project would run the agent in Kestrel's own working folder.
    if (!request.project || request.project->isEmpty()) {
        fail(missingProjectText(), false, emit);
        co_return;
    }
    if (!request.text && !request.command) {
        fail(emptyPromptText(), false, emit);
        co_return;
    }
    const QString directory = *request.project;
    // OpenCode fails a prompt in a missing folder without a word, and stays broken for it.
    if (!projectFolderExists(directory)) {
        fail(Project::missingFolderText(directory), false, emit);
        co_return;
    }
    // Nor is a folder handed over that is no longer the project's: OpenCode would take up
    // whatever stands at its path now, its configuration, plugins and git with it.
    if (auto refused = backend->refusedFolder(directory)) {
        fail(*refused, emit);
        co_return;
    }

    // A builtin other than summarize answers without OpenCode's events.
    const std::optional<OpenCodeBuiltin> builtin =
        request.command ? OpenCodeAdapter::builtinFromRawValue(*request.command) : std::nullopt;
    const bool streams = !builtin || *builtin == OpenCodeBuiltin::summarize;

    // The event stream, the default model and a new session's MCP defaults need no session: they
    // are asked for now, so that their round trips to OpenCode overlap each other and the
    // prompt goes out sooner. What fails later lets them go unread.
    std::shared_ptr<AsyncStreamGate> gate;
    auto answered = std::make_shared<bool>(false); // the gate also opens by its timer
    EventStream stream;
    if (streams) {
        gate = AsyncStreamGate::make(clock);
        // A new session has nothing on a kept connection but what comes after this, nor has an
        // existing one whose last turn here ended on its idle; one whose last turn ended before
        // it may have that idle there still, which would end this turn at once.
        const KeptConnection kept = request.session && EndedBeforeIdle::shared().take(*request.session)
                                        ? KeptConnection::replace
                                        : KeptConnection::join;
        stream = backend->events(
            directory,
            [weak = std::weak_ptr<AsyncStreamGate>(gate), answered] {
                *answered = true;
                if (auto strong = weak.lock())
                    strong->open();
            },
            kept);
    }
    std::optional<QCoro::Task<TurnBackend::Outcome<std::optional<OpenCodeModelRef>>>> defaultModel;
    if (!request.providerID || !request.modelID)
        defaultModel.emplace(backend->defaultModel());
    // A prompt's own switches replace every switch the defaults would write, so a new session
    // that comes with them does not need the defaults.
    std::optional<QCoro::Task<TurnBackend::McpDefaults>> mcpDefaults;
    if (!request.session && !request.mcp)
        mcpDefaults.emplace(backend->mcpDefaults(directory));
    QSet<QString> denied;
    if (request.mcp)
        denied = McpConfigEdit::deniedServers(*request.mcp, backend->agentConfig());

    QString session;
    bool created = false;
    std::optional<OpenCodeRulesSeen> createdRules;
    std::optional<TurnBackend::McpDefaults> rules;
    bool guessed = false;
    if (request.session) {
        session = *request.session;
    } else {
        // Nor is a session made for a turn that cannot be followed: each refused try would
        // leave an empty one behind.
        if (streams && !co_await streamOpened(gate, answered, stream, emit))
            co_return;
        // Made with its rules where OpenCode takes them (v1): the write after it then finds them
        // there, and OpenCode is spared a session write before the prompt. Where the folder's
        // servers were listed before, the session is made with the defaults they gave while
        // OpenCode lists them again; the write then corrects what changed.
        if (request.mcp) {
            rules.emplace(std::optional(std::pair(*request.mcp, denied)));
        } else if (backend->api() == OpenCodeAPI::v1) {
            rules = backend->likelyMcpDefaults(directory);
            guessed = rules.has_value();
        }
        if (!rules)
            rules.emplace(co_await std::move(*mcpDefaults));
        auto made = co_await backend->createSession(directory, *rules);
        if (!made) {
            fail(made.error(), emit);
            co_return;
        }
        session = made->id;
        createdRules = std::move(made->rules);
        created = true;
    }
    Wire::Event status(Wire::EventKind::status);
    status.session = session;
    emit(status);

    if (created && !request.mcp) {
        TurnBackend::McpDefaults defaults = std::move(*rules);
        if (guessed) {
            defaults = co_await std::move(*mcpDefaults);
            // Rules made with the guess go when the folder now needs none.
            if (defaults && !*defaults)
                defaults = TurnBackend::McpDefaults(std::optional(std::pair(QMap<QString, bool>{}, QSet<QString>{})));
        }
        co_await backend->applyMcpDefaults(session, directory, std::move(defaults), std::move(createdRules));
    }
    if (request.mcp) {
        auto applied = co_await backend->applyMcpTools(session, directory, *request.mcp, denied, std::move(createdRules));
        if (!applied) {
            fail(applied.error(), emit);
            co_return;
        }
    }

    QString providerID, modelID;
    if (request.providerID && request.modelID) {
        providerID = *request.providerID;
        modelID = *request.modelID;
    } else {
        auto model = co_await std::move(*defaultModel);
        if (!model) {
            fail(model.error(), emit);
            co_return;
        }
        if (!*model) {
            fail(noModelText(), false, emit);
            co_return;
        }
        providerID = request.providerID.value_or((*model)->providerID);
        modelID = request.modelID.value_or((*model)->modelID);
    }

    if (attachmentEstimate(request.attachments) > attachmentLimit) {
        fail(tooLargeText(), false, emit);
        co_return;
    }

    if (!streams) {
        auto result = co_await backend->runBuiltin(*builtin, session, directory, providerID, modelID);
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
        co_return;
    }

    // OpenCode works on a prompt whether or not anyone follows it: one whose stream was refused,
    // failed or is still not open is never posted, so the agent never works on a turn the user
    // is told failed.
    if (!co_await streamOpened(gate, answered, stream, emit))
        co_return;

    auto failure = std::make_shared<InvocationFailure>();
    auto postCancel = Cancellation::make();
    postPrompt(request, backend, session, directory, providerID, modelID,
               request.attachments.value_or(QList<Attachment>{}), failure, postCancel);

    auto activity = std::make_shared<ActivityClock>(clock);
    const GroupOutcome end = co_await pumpUntilEnd(stream, session, directory, backend, failure, activity, emit, clock);
    postCancel->cancel();
    stream.reset();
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

} // namespace kestrel::TurnRunner
