/*
 * Reads one session's event stream and turns it into the events the client sees. run() publishes
 * the background jobs, then takes one event at a time and awaits its handler before reading the
 * next, so the shared state changes in stream order. Handlers record roles, part texts, tools,
 * patched files and watched sessions, which later handlers rely on. A turn ends with its session's
 * idle or error; a watch carries on past both until the stream ends or it is cancelled.
 */
#include "host/turns/eventpump.h"

#include "host/opencode/lenientjson.h"
#include "host/opencode/opencodeadapter.h"
#include "host/turns/partthrottle.h"
#include "host/turns/sessionrouting.h"
#include "host/turns/turnfailure.h"

#include <QSet>

#include <algorithm>

namespace kestrel::TurnRunner {
namespace {

// A member that is not an object reads as an empty one.
QJsonObject objectAt(const QJsonObject &object, QStringView key)
{
    return lenient::objectOrEmpty(object.value(key));
}

// The events a pump acts on; OpenCode's others pass by.
enum class Handled {
    messageUpdated,
    sessionInfo,
    partUpdated,
    partDelta,
    permissionAsked,
    permissionReplied,
    todos,
    questionAsked,
    questionReplied,
    sessionError,
    shellCreated,
    shellBackgrounded,
    shellGone,
    idle,
};

std::optional<Handled> handledAs(const QString &type)
{
    // Built once, on the first call. Several names share a handler: "shell.exited" and
    // "shell.deleted" both come out as shellGone, so that handler has to bear being called twice
    // for one shell.
    static const QHash<QString, Handled> table{
        {QStringLiteral("message.updated"), Handled::messageUpdated},
        {QStringLiteral("session.created"), Handled::sessionInfo},
        {QStringLiteral("session.updated"), Handled::sessionInfo},
        {QStringLiteral("message.part.updated"), Handled::partUpdated},
        {QStringLiteral("message.part.delta"), Handled::partDelta},
        {QStringLiteral("permission.asked"), Handled::permissionAsked},
        {QStringLiteral("permission.updated"), Handled::permissionAsked},
        {QStringLiteral("permission.replied"), Handled::permissionReplied},
        {QStringLiteral("todo.updated"), Handled::todos},
        {QStringLiteral("question.asked"), Handled::questionAsked},
        {QStringLiteral("question.updated"), Handled::questionAsked},
        {QStringLiteral("question.replied"), Handled::questionReplied},
        {QStringLiteral("session.error"), Handled::sessionError},
        {QStringLiteral("shell.created"), Handled::shellCreated},
        {QStringLiteral("shell.backgrounded"), Handled::shellBackgrounded},
        {QStringLiteral("shell.exited"), Handled::shellGone},
        {QStringLiteral("shell.deleted"), Handled::shellGone},
        {QStringLiteral("session.idle"), Handled::idle},
    };
    const auto found = table.constFind(type);
    if (found == table.cend())
        return std::nullopt;
    return *found;
}

using namespace Qt::Literals::StringLiterals;

// One pump's state and handlers. Lives in the pump coroutine's frame.
class Pump {
public:
    // The backend and the clock are kept as references and must outlive the pump. The hooks may be
    // empty, so each is tested before it is called.
    Pump(QString session, QString directory, TurnBackend &backend, PumpHooks hooks, bool isTurn, TurnEmit emit,
         Timers &clock, CancelToken cancel)
        : m_session(std::move(session)), m_directory(std::move(directory)), m_backend(backend),
          m_hooks(std::move(hooks)), m_isTurn(isTurn), m_emit(std::move(emit)), m_clock(clock),
          m_cancel(std::move(cancel))
    {
        // The root of the watched set. Subagent sessions join it later, when a session event names
        // a watched parent or a tool part names the subagent's session.
        m_routes.watched.insert(m_session);
    }

    QCoro::Task<PumpOutcome> run(EventStream events)
    {
        // Kept as a member as well, because summary() reads on from the same stream while the idle
        // event is still being handled.
        m_events = events;
        // At the start only the pump's own session is followed.
        auto jobsCall = m_backend.backgroundJobs(m_session, m_directory);
        const auto jobs = co_await jobsCall;
        // Cancellation can come while the pump is suspended, so it is tested again after the wait,
        // before anything is emitted. A null token means the pump cannot be cancelled.
        if (cancelled())
            co_return PumpEnd::streamEnded;
        if (jobs) {
            for (const auto &job : *jobs)
                m_jobs.insert(job.id, job);
        }
        // Sent even when the list is empty or could not be read, so the client gets a starting
        // list in either case.
        publishBackground(m_jobs, m_session, m_emit);

        while (true) {
            // A named task: GCC 12 mishandles an awaited temporary inside a loop.
            auto reading = events->next();
            auto item = co_await reading;
            if (cancelled())
                co_return PumpEnd::streamEnded;
            // An item without an event marks the end of the stream. Only a failed end that carries
            // an error is passed on as that error; the others count as a plain end.
            if (!item.event) {
                if (item.end == EventQueue::End::failed && item.error)
                    co_return *item.error;
                co_return PumpEnd::streamEnded;
            }
            // Tested before the event is handled, so the event just read is dropped. The tools are
            // marked failed first, since nothing may follow the failure of a turn.
            if (m_hooks.failure && m_hooks.failure->error()) {
                stopRunningTools();
                fail(*m_hooks.failure->error(), m_emit);
                co_return PumpEnd::failed;
            }
            // The event is passed by reference into a coroutine. That holds because `item` stays
            // in this frame until the handler has been awaited.
            auto handling = handle(*item.event);
            const std::optional<PumpEnd> end = co_await handling;
            if (end)
                co_return *end;
            if (cancelled())
                co_return PumpEnd::streamEnded;
        }
    }

private:
    bool cancelled() const { return m_cancel && m_cancel->isCancelled(); }

    QCoro::Task<std::optional<PumpEnd>> handle(const QJsonObject &event)
    {
        const QString type = lenient::string(event, u"type").value_or(QString());
        const QJsonObject props = objectAt(event, u"properties");

        // OpenCode puts the session id in different places: on the event itself, in its part or in
        // its info, tried in that order. This runs before the type is looked up, so an event no
        // handler takes still counts as activity, provided its session is watched.
        if (m_hooks.onActivity) {
            auto sessionID = lenient::string(props, u"sessionID");
            if (!sessionID)
                sessionID = lenient::string(objectAt(props, u"part"), u"sessionID");
            if (!sessionID)
                sessionID = lenient::string(objectAt(props, u"info"), u"sessionID");
            if (sessionID && m_routes.watched.contains(*sessionID))
                m_hooks.onActivity();
        }

        const auto handled = handledAs(type);
        if (!handled)
            co_return std::nullopt;
        // Only the session's error and its idle can end the pump. The other cases fall through to
        // the nullopt below, which tells run() to read on.
        switch (*handled) {
        case Handled::messageUpdated:
            co_await messageUpdated(props);
            break;
        case Handled::sessionInfo:
            sessionInfo(props);
            break;
        case Handled::partUpdated:
            partUpdated(props);
            break;
        case Handled::partDelta:
            partDelta(props);
            break;
        case Handled::permissionAsked:
            co_await permissionAsked(props);
            break;
        case Handled::permissionReplied:
            co_await permissionReplied(props);
            break;
        case Handled::todos:
            todos(props);
            break;
        case Handled::questionAsked:
            co_await questionAsked(props);
            break;
        case Handled::questionReplied:
            co_await questionReplied(props);
            break;
        case Handled::sessionError:
            co_return co_await sessionError(props);
        case Handled::shellCreated:
            shellCreated(props);
            break;
        case Handled::shellBackgrounded:
            shellBackgrounded(props);
            break;
        case Handled::shellGone:
            shellGone(props);
            break;
        case Handled::idle:
            co_return co_await idle(props);
        }
        co_return std::nullopt;
    }

    QCoro::Task<> messageUpdated(const QJsonObject &props)
    {
        const auto infoFound = lenient::object(props, u"info");
        if (!infoFound)
            co_return;
        const QJsonObject &info = *infoFound;
        const auto id = lenient::string(info, u"id");
        const auto role = lenient::string(info, u"role");
        if (!id || !role)
            co_return;
        // Parts carry a message id but no role, so the role is stored here for partUpdated and
        // partDelta to look up. It is stored before the session test and thus also for other
        // sessions' messages.
        m_roles.insert(*id, *role);
        // A missing session id compares unequal too, so a message that names no session goes no
        // further.
        if (lenient::string(info, u"sessionID") != m_session)
            co_return;
        if (*role == u"assistant") {
            if (auto provider = lenient::string(info, u"providerID"))
                m_providerID = std::move(provider);
        }
        if (isSummary(info)) {
            // The summary OpenCode wrote after a patch is its net diff from then: a file patched
            // and put back is not in it and never will be, so it is awaited no more.
            m_patched.clear();
            // Reads the flag and clears it in one step, so one late summary sends its diff once.
            // The flag is set only by a watch.
            if (std::exchange(m_lateSummary, false)) {
                co_await lateSummary();
                co_return;
            }
        }
        auto usage = m_backend.turnUsage(info);
        if (!usage)
            co_return;
        const auto providerID = lenient::string(info, u"providerID");
        const auto modelID = lenient::string(info, u"modelID");
        if (providerID && modelID) {
            // The limits are read once per pump, at the first usage that names both provider and
            // model. A failed read is stored as an empty table, so it is not tried again with
            // every message; the usage then goes out without a limit from it.
            if (!m_contextLimits) {
                auto limits = co_await m_backend.contextLimits();
                if (cancelled())
                    co_return;
                m_contextLimits = limits ? std::move(limits).value() : QHash<QString, qint64>{};
            }
            // The table is keyed by provider and model joined with a slash: provider "a" and model
            // "b" are looked up as "a/b".
            const auto limit = m_contextLimits->constFind(*providerID + u'/' + *modelID);
            if (limit != m_contextLimits->cend())
                usage->contextLimit = *limit;
        }
        // The cost comes from the session's own events, not from this message, and stays empty
        // until one has carried it. It is set before the comparison below, so a changed cost alone
        // is enough to send the usage again.
        usage->cost = m_sessionCost;
        if (m_lastUsage && *m_lastUsage == *usage)
            co_return;
        m_lastUsage = usage;
        Wire::Event event(Wire::EventKind::usage);
        event.usage = std::move(*usage);
        event.session = m_session;
        m_emit(event);
    }

    void sessionInfo(const QJsonObject &props)
    {
        const auto infoFound = lenient::object(props, u"info");
        if (!infoFound)
            return;
        const QJsonObject &info = *infoFound;
        const auto id = lenient::string(info, u"id");
        if (!id)
            return;
        // Another session is only of interest as a descendant. With own session A, a session B
        // with parent A joins the set, and then C with parent B joins as well, as long as B's
        // event came first.
        if (*id != m_session) {
            const auto parent = lenient::string(info, u"parentID");
            if (parent && m_routes.watched.contains(*parent))
                m_routes.watched.insert(*id);
            return;
        }
        if (const auto cost = lenient::number(info, u"cost"))
            m_sessionCost = *cost;
        const auto title = lenient::string(info, u"title");
        // Session updates come for many reasons, so a title is sent only when it is not empty and
        // differs from the last one sent.
        if (title && !title->isEmpty() && title != m_lastTitle) {
            m_lastTitle = title;
            Wire::Event event(Wire::EventKind::status);
            event.session = m_session;
            event.title = *title;
            m_emit(event);
        }
    }

    void partUpdated(const QJsonObject &props)
    {
        const auto partFound = lenient::object(props, u"part");
        if (!partFound)
            return;
        const QJsonObject &part = *partFound;
        if (lenient::string(part, u"sessionID") != m_session)
            return;
        // Remembers the files so that idle can tell whether the diff it reads already includes
        // them.
        if (lenient::string(part, u"type") == u"patch") {
            for (const QJsonValue &file : part.value(u"files").toArray()) {
                if (file.isString())
                    m_patched.insert(file.toString());
            }
        }
        const auto messageID = lenient::string(part, u"messageID");
        // A message whose role is not yet known reads as an empty string here and is treated as
        // the assistant's. In a turn, user parts are dropped; a watch passes them on.
        if (messageID && m_roles.value(*messageID) == u"user") {
            if (m_isTurn)
                return;
            if (auto decoded = m_backend.turnPart(part, u"user"_s)) {
                Wire::Event event(Wire::EventKind::part);
                event.part = std::move(*decoded);
                event.session = m_session;
                m_emit(event);
            }
            return;
        }
        if (const auto id = lenient::string(part, u"id")) {
            m_parts.sinceIdle.insert(*id);
            if (const auto type = lenient::string(part, u"type"))
                m_parts.types.insert(*id, *type);
            else
                m_parts.types.remove(*id);
            // An empty or missing text does not overwrite what the deltas have built up, since
            // idle may still have to send it.
            const auto partText = lenient::string(part, u"text");
            if (partText && !partText->isEmpty())
                m_parts.texts.insert(*id, *partText);
        }
        auto decoded = m_backend.turnPart(part, u"assistant"_s);
        if (!decoded)
            return;
        // The part may name the subagent's session before any session event does. Watching it from
        // here lets its permission requests, questions and shells be matched to this pump.
        if (decoded->subagent && decoded->subagent->session)
            m_routes.watched.insert(*decoded->subagent->session);
        Wire::Event event(Wire::EventKind::part);
        event.part = std::move(*decoded);
        event.session = m_session;
        // The whole event is kept, not just the id, so that stopRunningTools can send it again
        // with only the status changed. A status other than running or pending takes it out.
        if (event.part->tool && event.part->id) {
            if (event.part->status == u"running" || event.part->status == u"pending")
                m_runningTools.insert(*event.part->id, event);
            else
                m_runningTools.remove(*event.part->id);
        }
        if (event.part->id) {
            // Whether the client now holds the text streamed so far, or idle must still send it.
            const auto text = m_parts.texts.constFind(*event.part->id);
            // If deltas built "Hello" and this update decodes with an empty text, the two differ
            // and the part is marked for idle to send. If it decodes as "Hello", the client has it
            // all and the mark is removed.
            if (text != m_parts.texts.cend() && event.part->text != *text)
                m_parts.unsent.insert(*event.part->id);
            else
                m_parts.unsent.remove(*event.part->id);
        }
        m_emit(event);
    }

    // OpenCode's last word on a call a failed turn stopped may come after the turn's end (an
    // aborted command is called completed some milliseconds after the session's error and idle):
    // the live stream says it failed before "done", as the transcript read later does.
    void stopRunningTools()
    {
        // A watch goes on reading after a failure, so a tool's real last state can still reach the
        // client.
        if (!m_isTurn)
            return;
        QStringList ids = m_runningTools.keys();
        ids.sort();
        for (const QString &id : ids) {
            Wire::Event event = m_runningTools.value(id);
            event.part->status = u"error"_s;
            m_emit(event);
        }
        m_runningTools.clear();
    }

    void partDelta(const QJsonObject &props)
    {
        // Deltas for other fields are ignored, as are those of other sessions, subagents included.
        if (lenient::string(props, u"sessionID") != m_session || lenient::string(props, u"field") != u"text")
            return;
        const auto partID = lenient::string(props, u"partID");
        const auto delta = lenient::string(props, u"delta");
        if (!partID || !delta)
            return;
        const auto messageID = lenient::string(props, u"messageID");
        if (messageID && m_roles.value(*messageID) == u"user")
            return;
        m_parts.sinceIdle.insert(*partID);
        // Marked as unsent before the throttle runs, so a delta it holds back is still found at
        // idle. The text is gathered whole: after "Hel" and "lo" the stored text is "Hello", also
        // when no update announced the part.
        m_parts.unsent.insert(*partID);
        m_parts.texts[*partID].append(*delta);
        throttledPart(*partID, false, m_parts, partInterval, m_clock.wallNow(), m_session, m_emit);
    }

    QCoro::Task<> permissionAsked(const QJsonObject &props)
    {
        auto request = m_backend.permissionRequest(props);
        if (!request)
            co_return;
        // A request may come from a subagent, so it is matched against the turn's sessions and not
        // just against m_session. The check can suspend, hence the second look at cancellation.
        const bool belongs = co_await isTurnSession(request->sessionID, m_routes, m_backend, m_directory);
        if (!belongs || cancelled())
            co_return;
        co_await publishPermissions(std::move(request), m_session, m_emit, m_hooks.onWaiting, m_backend,
                                    m_directory, m_routes, m_cancel);
    }

    QCoro::Task<> permissionReplied(const QJsonObject &props)
    {
        const bool belongs = co_await isTurnSession(lenient::string(props, u"sessionID"), m_routes, m_backend, m_directory);
        if (!belongs || cancelled())
            co_return;
        // A reply brings no new request, which the nullopt says; the same function serves both
        // directions.
        co_await publishPermissions(std::nullopt, m_session, m_emit, m_hooks.onWaiting, m_backend, m_directory,
                                    m_routes, m_cancel);
    }

    void todos(const QJsonObject &props)
    {
        if (lenient::string(props, u"sessionID") != m_session)
            return;
        QJsonArray list;
        const QJsonValue todos = props.value(u"todos");
        const QJsonValue todo = props.value(u"todo");
        if (lenient::objects(todos))
            list = todos.toArray();
        else if (lenient::objects(todo))
            list = todo.toArray();
        Wire::Event event(Wire::EventKind::todos);
        event.todos = m_backend.todos(list);
        event.session = m_session;
        m_emit(event);
    }

    QCoro::Task<> questionAsked(const QJsonObject &props)
    {
        auto question = m_backend.questionRequest(props);
        if (!question)
            co_return;
        const bool belongs = co_await isTurnSession(question->sessionID, m_routes, m_backend, m_directory);
        if (!belongs || cancelled())
            co_return;
        Wire::Event event(Wire::EventKind::question);
        event.question = std::move(*question);
        // Sent under the pump's own session even when a subagent asked; that is the session the
        // client follows.
        event.session = m_session;
        m_emit(event);
        // Reports that the turn waits for the user; the false in questionReplied takes it back.
        if (m_hooks.onWaiting)
            m_hooks.onWaiting(true);
    }

    QCoro::Task<> questionReplied(const QJsonObject &props)
    {
        const bool belongs = co_await isTurnSession(lenient::string(props, u"sessionID"), m_routes, m_backend, m_directory);
        if (belongs && !cancelled() && m_hooks.onWaiting)
            m_hooks.onWaiting(false);
    }

    QCoro::Task<std::optional<PumpEnd>> sessionError(QJsonObject props)
    {
        // A subagent's error does not end the turn, as only the pump's own session counts here.
        if (lenient::string(props, u"sessionID") != m_session)
            co_return std::nullopt;
        auto failure = m_backend.failureMessage(props, std::nullopt);
        // A provider that did not answer is looked up as OpenCode configures it in this folder:
        // one on this computer or its network is named with its address.
        if (failure.unreachable && m_providerID) {
            const QJsonObject config = co_await m_backend.folderConfig(m_directory);
            failure = m_backend.failureMessage(props, OpenCodeAdapter::providerPlace(config, *m_providerID));
        }
        if (m_isTurn) {
            // The order matters: the tools' error states go out before the failure, after which
            // the pump ends and sends nothing more.
            stopRunningTools();
            fail(failure.text, failure.transient, m_emit);
            co_return PumpEnd::failed;
        }
        // A watch goes on after a failure, so the client is not told to retry.
        m_emit(Wire::Event::failed(failure.text));
        co_return std::nullopt;
    }

    void shellCreated(const QJsonObject &props)
    {
        const auto infoFound = lenient::object(props, u"info");
        if (!infoFound)
            return;
        const QJsonObject &info = *infoFound;
        const auto id = lenient::string(info, u"id");
        if (!id || !lenient::object(info, u"metadata"))
            return;
        const auto sessionID = lenient::string(objectAt(info, u"metadata"), u"sessionID");
        if (!sessionID || !m_routes.watched.contains(*sessionID))
            return;
        // Only remembered, not published: a shell becomes a background job for the client when
        // shellBackgrounded names it. One that finishes before that is never shown.
        m_shells.insert(*id, m_backend.backgroundJob(*id, info));
    }

    void shellBackgrounded(const QJsonObject &props)
    {
        const auto sessionID = lenient::string(props, u"sessionID");
        const auto shellID = lenient::string(props, u"shellID");
        if (!sessionID || !m_routes.watched.contains(*sessionID) || !shellID)
            return;
        BackgroundJob job;
        if (auto known = m_shells.constFind(*shellID); known != m_shells.cend()) {
            job = *known;
            // The job is copied out first, because erasing invalidates the iterator it was read
            // through.
            m_shells.erase(known);
        } else {
            // A shell whose creation this pump did not record, for instance one started before it.
            // The job is put together from this event, with the present time standing in for the
            // start.
            job.id = *shellID;
            job.kind = u"shell"_s;
            job.title = lenient::string(props, u"command").value_or(QString());
            job.started = Date::fromUnixMilliseconds(double(
                std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.wallNow().time_since_epoch()).count()));
        }
        // Keyed by shell id, so a repeated event replaces the entry and does not list the job
        // twice.
        m_jobs.insert(*shellID, std::move(job));
        publishBackground(m_jobs, m_session, m_emit);
    }

    void shellGone(const QJsonObject &props)
    {
        const auto id = lenient::string(props, u"id");
        if (!id)
            return;
        m_shells.remove(*id);
        // remove() reports whether a job was there. An exit followed by a delete therefore
        // publishes the shorter list once, and a shell that was never in the background publishes
        // nothing.
        if (m_jobs.remove(*id))
            publishBackground(m_jobs, m_session, m_emit);
    }

    QCoro::Task<std::optional<PumpEnd>> idle(const QJsonObject &props)
    {
        if (lenient::string(props, u"sessionID") != m_session)
            co_return std::nullopt;
        // Only this turn's texts the throttle held back: a watch lives for many turns, and the
        // client already has every earlier part's final text and each one sent whole.
        const auto now = m_clock.wallNow();
        QStringList ids(m_parts.sinceIdle.cbegin(), m_parts.sinceIdle.cend());
        ids.sort(); // any order will do; a fixed one keeps the stream reproducible
        for (const QString &id : ids) {
            // The `true` marks this as the last call for the part, where partDelta passes false.
            // After it the part's state is dropped, so a long watch does not keep the texts of
            // past turns.
            if (m_parts.unsent.contains(id))
                throttledPart(id, true, m_parts, partInterval, now, m_session, m_emit);
            m_parts.types.remove(id);
            m_parts.texts.remove(id);
            m_parts.lastSent.remove(id);
            m_parts.unsent.remove(id);
        }
        m_parts.sinceIdle.clear();
        auto diffs = co_await summary();
        // Only a cancelled read gives nullopt; a failed one gives an empty list. After
        // cancellation neither idle nor done is sent.
        if (!diffs)
            co_return PumpEnd::streamEnded;
        // The diff goes out before the idle event, and a turn's done comes last, so the client has
        // everything by the time it is told the turn is over.
        emitDiffs(std::move(*diffs));
        m_emit(Wire::Event(Wire::EventKind::idle));
        if (!m_isTurn)
            co_return std::nullopt;
        m_emit(Wire::Event::done());
        co_return PumpEnd::idle;
    }

    // OpenCode writes a turn's summary after each step on the side, so it can land after the
    // session went idle; a file patched since the last summary that the summary read lacks shows
    // it is not in yet. A turn waits for the next summary a while; a watch sends it when it comes.
    QCoro::Task<std::optional<QList<FileDiff>>> summary()
    {
        QList<FileDiff> diffs = co_await readDiffs();
        if (cancelled())
            co_return std::nullopt;
        // Clears what an earlier idle left behind; the flag is set again below if this summary is
        // late as well.
        m_lateSummary = false;
        // The deadline is fixed once, so unrelated events do not prolong the wait: if one arrives
        // after 300 ms, the next read may take summaryWait less 300 ms.
        const std::chrono::milliseconds deadline = m_clock.now() + summaryWait;
        // With no patched files this is true at once, so a turn that changed nothing does not
        // wait.
        while (!covers(diffs)) {
            if (!m_isTurn) {
                // m_patched is left as it is on this path; messageUpdated clears it and sends the
                // diff when the summary arrives.
                m_lateSummary = true;
                co_return diffs;
            }
            // The turn ends here, so what else comes meanwhile is not this pump's to show.
            auto waiting = m_events->nextWithin(m_clock, deadline - m_clock.now());
            auto item = co_await waiting;
            if (cancelled())
                co_return std::nullopt;
            // No item means the time ran out, and an item without an event means the stream ended.
            // Either way the diff read first is used.
            if (!item || !item->event)
                break;
            if (lenient::string(*item->event, u"type") != u"message.updated")
                continue;
            const QJsonObject info = objectAt(objectAt(*item->event, u"properties"), u"info");
            if (lenient::string(info, u"sessionID") != m_session || !isSummary(info))
                continue;
            diffs = co_await readDiffs();
            if (cancelled())
                co_return std::nullopt;
            break; // the net diff after the last patch: what it lacks it will not show
        }
        // These files are settled, whether the summary came or the wait ran out, so they are not
        // awaited again.
        m_patched.clear();
        co_return diffs;
    }

    QCoro::Task<> lateSummary()
    {
        QList<FileDiff> diffs = co_await readDiffs();
        if (cancelled())
            co_return;
        // Sent on its own, without another idle event, since the watch has already announced that
        // one.
        emitDiffs(std::move(diffs));
    }

    QCoro::Task<QList<FileDiff>> readDiffs()
    {
        auto diffs = co_await m_backend.sessionDiffs(m_session, m_directory);
        // A failed read counts as no changes. If files were patched, covers() then finds them
        // missing, and the wait for the next summary gives the read a second chance.
        co_return diffs ? std::move(diffs).value() : QList<FileDiff>{};
    }

    void emitDiffs(QList<FileDiff> diffs)
    {
        Wire::Event diff(Wire::EventKind::diff);
        diff.diffs = std::move(diffs);
        diff.session = m_session;
        m_emit(diff);
    }

    static bool isSummary(const QJsonObject &info)
    {
        // An empty diffs array counts too: it says that the net change is nothing, which is
        // different from no summary at all.
        return lenient::string(info, u"role") == u"user" && objectAt(info, u"summary").value(u"diffs").isArray();
    }

    // Whether every file a patch named shows in the summary. A patch names absolute paths, the
    // summary paths within the project.
    bool covers(const QList<FileDiff> &diffs) const
    {
        // The slash put in front makes the match begin at a folder boundary: "/home/app/src/a.cpp"
        // ends with "/src/a.cpp" and matches "src/a.cpp", while "/home/app/mysrc/a.cpp" does not.
        // An empty path in the diff matches nothing.
        return std::all_of(m_patched.cbegin(), m_patched.cend(), [&](const QString &patched) {
            return std::any_of(diffs.cbegin(), diffs.cend(), [&](const FileDiff &diff) {
                return !diff.file.isEmpty() &&
                       (patched == diff.file || patched.endsWith(QString(u'/' + diff.file)));
            });
        });
    }

    QString m_session;
    QString m_directory;
    TurnBackend &m_backend;
    PumpHooks m_hooks;
    bool m_isTurn;
    TurnEmit m_emit;
    Timers &m_clock;
    CancelToken m_cancel;
    EventStream m_events;

    SessionRoutes m_routes;
    QHash<QString, QString> m_roles;
    PartState m_parts;
    // Shells seen starting but not yet in the background; shellBackgrounded moves them to m_jobs.
    QHash<QString, BackgroundJob> m_shells;
    QHash<QString, BackgroundJob> m_jobs;
    // Unset until first needed; an empty table means the limits were asked for and none are known.
    std::optional<QHash<QString, qint64>> m_contextLimits;
    std::optional<TurnUsage> m_lastUsage;
    std::optional<double> m_sessionCost;
    std::optional<QString> m_lastTitle;
    std::optional<QString> m_providerID; // of the session's latest answer
    QHash<QString, Wire::Event> m_runningTools; // a turn's tool parts last sent running, by id
    QSet<QString> m_patched;    // files patches named since the session's last summary
    bool m_lateSummary = false; // a watch went idle before the summary after them came
};

} // namespace

QCoro::Task<PumpOutcome> pump(EventStream events, QString session, QString directory, TurnBackend &backend,
                              PumpHooks hooks, bool isTurn, TurnEmit emit, Timers &clock, CancelToken cancel)
{
    Pump state(std::move(session), std::move(directory), backend, std::move(hooks), isTurn, std::move(emit), clock,
               std::move(cancel));
    // Awaited here and not returned as a task, because run() works on `state`, which lives only as
    // long as this coroutine's frame.
    co_return co_await state.run(std::move(events));
}

} // namespace kestrel::TurnRunner
