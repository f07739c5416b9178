#include "desktop/state/turncontroller.h"

#include "desktop/state/activity.h"
#include "desktop/state/transcriptlayout.h"
#include "kit/core/ownedsleep.h"
#include "kit/rules/slashinput.h"
#include "kit/rules/transcriptload.h"

#include <QUuid>

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestrel {

namespace {

bool isPowerOfTwo(qsizetype n) { return n > 0 && (n & (n - 1)) == 0; }

bool isLocal(const Wire::Event &event) { return event.local.value_or(false); }

// The Mac no longer accepts this device: nothing more comes from it until the two pair again.
bool isRefusal(const Wire::Event &event)
{
    return event.is(Wire::EventKind::failed) && event.refused.value_or(false);
}

} // namespace

TurnController::TurnController(Options options, QObject *parent)
    : QObject(parent),
      m_project(std::move(options.project)),
      m_makeLink(std::move(options.makeLink)),
      m_timers(options.timers ? *options.timers : Timers::system()),
      m_now(std::move(options.now)),
      m_ownerCheck(options.ownerCheck),
      m_session(std::move(options.session))
{
    m_turnStartedAt = now();
}

TurnController::~TurnController()
{
    close();
}

void TurnController::close()
{
    m_active = false;
    // Cancelling wakes the readers, which then see the pane has gone and stop.
    const auto streams = std::exchange(m_streams, {});
    for (const QPointer<EventStream> &stream : streams) {
        if (stream)
            stream->cancel();
    }
}

std::unique_ptr<EventStream> TurnController::open(const Wire::Request &request)
{
    std::unique_ptr<EventStream> stream = m_makeLink()->stream(request);
    m_streams.removeAll(nullptr);
    m_streams.append(stream.get());
    return stream;
}

QString TurnController::activity() const
{
    if (stopping())
        return QStringLiteral("Stopping");
    // The agent stands still until the person answers: it is not taking long at anything.
    if (m_permission)
        return waitingForApproval;
    if (m_question)
        return waitingForAnswer;
    for (auto it = m_rows.crbegin(); it != m_rows.crend(); ++it) {
        if (std::optional<QString> label = activityLabel(*it))
            return *label;
    }
    return QStringLiteral("Working");
}

void TurnController::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    Q_EMIT changed();
}

QCoro::Task<> TurnController::load()
{
    if (!m_session)
        co_return;
    QPointer<TurnController> self(this);
    m_loading = m_rows.isEmpty();
    m_known = false;
    Q_EMIT changed();
    co_await readTranscript(std::nullopt);
    if (!self)
        co_return;
    m_loading = false;
    Q_EMIT changed();
    co_await loadPending();
    if (!self)
        co_return;
    // Known now, whether or not the Mac could list what waits: the watch brings the rest.
    m_known = true;
    Q_EMIT changed();
}

QCoro::Task<> TurnController::readTranscript(std::optional<qsizetype> ownFrom)
{
    QPointer<TurnController> self(this);
    const quint64 reread = m_rereads;
    Wire::Request request(Wire::RequestKind::transcript);
    request.project = m_project;
    request.session = m_session;
    request.newestFirst = true;
    // Slices show only in an empty pane: over rows already shown, a slice would put the newest
    // parts before the older ones until the load ends.
    const bool slices = m_rows.isEmpty();
    QList<TurnPart> collected;
    bool newestFirst = false;
    bool whole = true;
    std::unique_ptr<EventStream> stream = open(request);
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self)
            co_return;
        if (event->is(Wire::EventKind::interrupted)) {
            whole = false;
        } else if (event->is(Wire::EventKind::transcript)) {
            newestFirst = event->newestFirst.value_or(false);
        } else if (event->is(Wire::EventKind::part)) {
            if (!event->part)
                continue;
            collected.append(std::move(*event->part));
            if (slices && newestFirst && collected.size() >= firstSlice && isPowerOfTwo(collected.size()))
                publishLoaded(collected, newestFirst, false);
        } else if (event->is(Wire::EventKind::diff)) {
            m_diffs = event->diffs.value_or(QList<FileDiff>{});
            Q_EMIT changed();
        } else if (event->is(Wire::EventKind::usage)) {
            if (event->usage) {
                m_usage = event->usage;
                Q_EMIT changed();
            }
        } else if (event->is(Wire::EventKind::failed)) {
            whole = false;
            setError(event->text);
        }
    }
    if (!self)
        co_return;
    // Only a whole transcript stands for what the session holds; a broken one joins the rows.
    if (stream->wasCancelled())
        whole = false;
    // Another undo or redo went meanwhile: what this read found is older than what the session
    // holds now, and the index it replaces up to has moved. That command's own read follows.
    if (ownFrom && reread != m_rereads)
        co_return;
    publishLoaded(collected, newestFirst, true, whole ? ownFrom : std::nullopt);
}

QCoro::Task<> TurnController::loadPending()
{
    if (!m_session)
        co_return;
    QPointer<TurnController> self(this);
    Wire::Request request(Wire::RequestKind::pending);
    request.project = m_project;
    std::unique_ptr<EventStream> stream = open(request);
    // A failure here is not the user's concern: the cards come by the watch as they always did.
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self)
            co_return;
        if (!event->is(Wire::EventKind::pending))
            continue;
        const auto mine = [this](const std::optional<QString> &session) { return session == m_session; };
        QList<PermissionRequest> permissions;
        for (PermissionRequest &p : event->permissions.value_or(QList<PermissionRequest>{})) {
            if (mine(p.sessionID))
                permissions.append(std::move(p));
        }
        std::optional<QuestionRequest> question;
        for (QuestionRequest &q : event->questions.value_or(QList<QuestionRequest>{})) {
            if (mine(q.sessionID)) {
                question = std::move(q);
                break;
            }
        }
        // What the live answer or the watch brought meanwhile is newer than this list.
        bool shown = false;
        if (!m_permission && !permissions.isEmpty()) {
            m_permission = permissions.constFirst();
            m_queuedPermissions = int(permissions.size()) - 1;
            shown = true;
        }
        if (!m_question && question) {
            m_question = std::move(question);
            shown = true;
        }
        // The agent is still in its turn, waiting for this answer: a prompt sent now would only
        // queue behind it, so the pane shows the turn as running until the watch sees it end.
        if (shown && !m_running) {
            m_running = true;
            m_turnStartedAt = now();
        }
        if (shown)
            Q_EMIT changed();
    }
}

void TurnController::publishLoaded(QList<TurnPart> &collected, bool newestFirst, bool last,
                                   std::optional<qsizetype> ownFrom)
{
    // Rows are put in order straight into their room: one pass over the parts, a copy for a
    // slice (the load goes on collecting) and a move for the whole.
    QList<TurnPart> loaded;
    loaded.reserve(TranscriptLoad::roomFor(collected.size() + m_rows.size()));
    if (!newestFirst)
        loaded.append(last ? std::move(collected) : collected);
    else if (last)
        std::move(collected.rbegin(), collected.rend(), std::back_inserter(loaded));
    else
        std::copy(collected.crbegin(), collected.crend(), std::back_inserter(loaded));
    // After a command that changed what the Mac holds, the rows from before it are only what
    // the load says; the command's own rows stay after them.
    QList<TurnPart> merged =
        TranscriptLoad::merge(std::move(loaded), ownFrom ? m_rows.mid(std::min(*ownFrom, m_rows.size())) : m_rows);
    // An unchanged transcript costs the views nothing.
    if (merged == m_rows)
        return;
    m_rows = std::move(merged);
    Q_EMIT rowsReset();
}

void TurnController::send(const QString &given, PromptOptions options)
{
    if (!takesPrompt())
        return;
    QString text = given;
    if (text.isEmpty()) {
        if (options.attachments.isEmpty())
            return;
        text = placeholderText;
    }
    m_error.reset();
    m_diffs.clear();
    m_todos.clear();

    QString rowText = text;
    if (!options.attachmentNames.isEmpty())
        rowText += QStringLiteral("\n\n") + TranscriptLayout::attachmentMark + options.attachmentNames.join(QStringLiteral(", "));
    TurnPart row;
    row.type = QStringLiteral("user");
    row.text = rowText;
    m_rows.append(row);

    const QString turn = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    Wire::Request request(Wire::RequestKind::prompt);
    request.turn = turn;
    request.project = m_project;
    request.session = m_session;
    if (!options.attachments.isEmpty())
        request.attachments = options.attachments;
    m_reloadAfterTurn.reset();
    if (const auto command = SlashInput::match(text, options.commands)) {
        request.command = command->name;
        request.arguments = command->arguments;
        // Undo and redo change what the session holds without a word in the answer: once done,
        // the rows before them are read again, the reverted exchange gone or back.
        if (command->name == u"undo" || command->name == u"redo") {
            m_reloadAfterTurn = m_rows.size() - 1;
            ++m_rereads;
        }
    } else {
        request.text = text;
    }
    // No model chosen leaves both out: the Mac then takes OpenCode's default, where empty
    // names would ask for a model called "/".
    if (options.model) {
        request.providerID = options.model->providerID;
        request.modelID = options.model->modelID;
    }
    request.agent = options.agent;
    request.mcp = options.mcp;

    m_turnID = turn;
    m_cursor = 0;
    m_resumeWait = firstResumeWait;
    m_abortWanted = false;
    m_stopping = false;
    m_turnStartedAt = now();
    m_running = true;
    const quint64 generation = ++m_generation;
    Q_EMIT rowAppended();
    Q_EMIT changed();
    follow(open(request), generation, false);
}

QCoro::Task<> TurnController::follow(std::unique_ptr<EventStream> stream, quint64 generation, bool resuming)
{
    QPointer<TurnController> self(this);
    bool stop = false;
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self || !self->m_active)
            co_return;
        self->applyLive(*event, generation, resuming, stop);
        if (stop)
            co_return;
    }
}

void TurnController::applyLive(const Wire::Event &event, quint64 generation, bool resuming, bool &stop)
{
    // A late event of a turn that has already ended, or of one before it, changes nothing.
    if (generation != m_generation || !m_turnID) {
        stop = true;
        return;
    }
    // The cursor is where the Mac replays from, so it counts the Mac's own events only:
    // never "ready", the link's "interrupted" or a failure the link made up.
    const bool fromMac = !event.is(Wire::EventKind::ready) && !event.is(Wire::EventKind::interrupted) && !isLocal(event);
    if (fromMac) {
        ++m_cursor;
        m_resumeWait = firstResumeWait;
    }

    if (event.is(Wire::EventKind::status)) {
        if (event.session)
            m_session = event.session;
        if (event.title)
            m_title = event.title;
        if (m_abortWanted && m_session) {
            m_abortWanted = false;
            sendAbort();
        }
    } else if (event.is(Wire::EventKind::part)) {
        if (event.part)
            upsert(*event.part);
    } else if (event.is(Wire::EventKind::done)) {
        endTurn();
        stop = true;
        if (const auto ownFrom = std::exchange(m_reloadAfterTurn, std::nullopt); ownFrom && m_session)
            readTranscript(ownFrom);
    } else if (event.is(Wire::EventKind::failed)) {
        m_error = event.text;
        if (isRefusal(event)) {
            // Over at once, whatever the Mac still holds: no resume could reach it, and what
            // waits for an answer can no longer be answered from here.
            endTurn();
            m_permission.reset();
            m_question.reset();
            m_queuedPermissions = 0;
            stop = true;
        } else if (isLocal(event) && resuming) {
            // A resume that could not reach the Mac: the Mac still holds the turn, so try again.
            stop = true;
            resumeAfter(m_resumeWait, generation);
            m_resumeWait = std::min(m_resumeWait * 2, longestResumeWait);
        } else if (!event.transient.value_or(false)) {
            endTurn();
        }
    } else if (event.is(Wire::EventKind::interrupted)) {
        stop = true;
        if (m_active) {
            resumeAfter(m_resumeWait, generation);
            m_resumeWait = std::min(m_resumeWait * 2, longestResumeWait);
        }
    } else if (event.is(Wire::EventKind::unknown)) {
        m_error = goneText;
        endTurn();
    } else {
        foldCommon(event);
        return;
    }
    Q_EMIT changed();
}

QCoro::Task<> TurnController::resumeAfter(std::chrono::milliseconds wait, quint64 generation)
{
    QPointer<TurnController> self(this);
    co_await ownedSleep(m_timers, this, wait);
    if (!self || !self->m_active || generation != self->m_generation || !self->m_turnID)
        co_return;
    Wire::Request request(Wire::RequestKind::resume);
    request.turn = self->m_turnID;
    request.from = self->m_cursor;
    co_await self->follow(self->open(request), generation, true);
}

void TurnController::foldCommon(const Wire::Event &event)
{
    if (event.is(Wire::EventKind::permission)) {
        m_permission = event.permission;
        m_queuedPermissions = event.permissions ? std::max<int>(int(event.permissions->size()) - 1, 0) : 0;
    } else if (event.is(Wire::EventKind::question)) {
        m_question = event.question;
    } else if (event.is(Wire::EventKind::diff)) {
        m_diffs = event.diffs.value_or(QList<FileDiff>{});
    } else if (event.is(Wire::EventKind::todos)) {
        m_todos = event.todos.value_or(QList<TodoItem>{});
    } else if (event.is(Wire::EventKind::background)) {
        m_background = event.background.value_or(QList<BackgroundJob>{});
    } else if (event.is(Wire::EventKind::usage)) {
        if (!event.usage)
            return;
        m_usage = event.usage;
    } else {
        return;
    }
    Q_EMIT changed();
}

void TurnController::upsert(const TurnPart &part)
{
    if (part.id) {
        for (qsizetype i = m_rows.size() - 1; i >= 0; --i) {
            if (m_rows[i].id == part.id) {
                m_rows[i] = part;
                Q_EMIT rowReplaced(int(i));
                return;
            }
        }
    }
    m_rows.append(part);
    Q_EMIT rowAppended();
}

void TurnController::endTurn()
{
    m_running = false;
    m_turnID.reset();
    m_abortWanted = false;
}

void TurnController::abort()
{
    // Shown at once, whenever the Mac hears of it: the turn's own answer ends it.
    if (m_running && !m_stopping) {
        m_stopping = true;
        Q_EMIT changed();
    }
    if (!m_session) {
        if (m_turnID) {
            // The Mac has not named the session yet: the abort goes out once it does.
            m_abortWanted = true;
        } else {
            m_running = false;
        }
        Q_EMIT changed();
        return;
    }
    sendAbort();
}

QCoro::Task<> TurnController::sendAbort()
{
    Wire::Request request(Wire::RequestKind::abort);
    request.project = m_project;
    request.session = m_session;
    QPointer<TurnController> self(this);
    const bool stopped = co_await readAnswer(open(request));
    // A refused stop leaves the turn running as it was.
    if (self && !stopped && self->m_stopping) {
        self->m_stopping = false;
        Q_EMIT self->changed();
    }
}

QCoro::Task<bool> TurnController::readAnswer(std::unique_ptr<EventStream> stream)
{
    QPointer<TurnController> self(this);
    bool sawDone = false;
    bool failed = false;
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        if (!self)
            co_return false;
        if (event->is(Wire::EventKind::failed)) {
            failed = true;
            setError(event->text);
        } else if (event->is(Wire::EventKind::interrupted)) {
            failed = true;
            setError(answerLostText);
        } else if (event->is(Wire::EventKind::done)) {
            sawDone = true;
        }
    }
    if (self && !failed && !sawDone && !stream->wasCancelled())
        setError(answerLostText);
    co_return sawDone && !failed;
}

void TurnController::watch()
{
    if (m_watching || !m_session)
        return;
    m_watching = true;
    Q_EMIT changed();
    watchLoop();
}

QCoro::Task<> TurnController::watchLoop()
{
    QPointer<TurnController> self(this);
    while (self && self->m_active && self->m_session) {
        Wire::Request request(Wire::RequestKind::watch);
        request.project = self->m_project;
        request.session = self->m_session;
        std::unique_ptr<EventStream> stream = self->open(request);
        bool sawDone = false;
        bool failed = false;
        std::optional<QString> refusal;
        while (std::optional<Wire::Event> event = co_await stream->next()) {
            if (!self)
                co_return;
            if (event->is(Wire::EventKind::done))
                sawDone = true;
            else if (event->is(Wire::EventKind::failed))
                failed = true;
            if (isRefusal(*event))
                refusal = event->text.value_or(QString());
            self->applyWatched(*event);
        }
        if (!self)
            co_return;
        // Refused, the watch ends rather than ask again and again: what it followed is over
        // as far as this device can tell, and says why.
        if (refusal) {
            if (!self->m_turnID)
                self->m_running = false;
            self->m_permission.reset();
            self->m_question.reset();
            self->m_queuedPermissions = 0;
            self->m_error = refusal;
            Q_EMIT self->changed();
            break;
        }
        // Only the Mac closing the watch on purpose ends it; an unreachable Mac or a stopped
        // OpenCode answers "failed" first, and the subscription carries on after a rest.
        if (sawDone && !failed)
            break;
        if (!self->m_active)
            break;
        // Whatever ended meanwhile went unseen: an observed turn is over until the watch
        // brings another of its parts.
        if (self->m_running && !self->m_turnID) {
            self->m_running = false;
            Q_EMIT self->changed();
        }
        co_await ownedSleep(self->m_timers, self, watchRetry);
    }
    if (!self)
        co_return;
    self->m_watching = false;
    Q_EMIT self->changed();
}

void TurnController::applyWatched(const Wire::Event &event)
{
    if (event.is(Wire::EventKind::status)) {
        if (event.title) {
            m_title = event.title;
            Q_EMIT changed();
        }
    } else if (event.is(Wire::EventKind::part)) {
        if (!event.part)
            return;
        // The prompt's own row stands for its echo while this pane follows its own turn.
        if (event.part->type == u"user" && m_turnID)
            return;
        if (!m_running) {
            m_turnStartedAt = now();
            m_running = true;
            Q_EMIT changed();
        }
        upsert(*event.part);
    } else if (event.is(Wire::EventKind::idle)) {
        if (m_turnID)
            return;
        m_running = false;
        m_permission.reset();
        m_question.reset();
        Q_EMIT changed();
    } else {
        foldCommon(event);
    }
}

QCoro::Task<> TurnController::replyPermission(PermissionAnswer answer, QString requestID)
{
    QPointer<TurnController> self(this);
    // A grant names what it allows; without a name the Mac would be told to allow nothing
    // in particular, so the request stays for another answer.
    if (answer.grant && answer.grant->permission.isEmpty()) {
        setError(nameless);
        co_return;
    }
    if (answer.reply != u"reject" && m_ownerCheck) {
        QStringList approved;
        if (m_permission && m_permission->id == requestID) {
            if (m_permission->permission)
                approved.append(*m_permission->permission);
            approved += m_permission->patterns.value_or(QStringList{});
        }
        const bool allowed = co_await m_ownerCheck->confirm(ownerReason, approved.join(u'\n'));
        if (!self)
            co_return;
        if (!allowed) {
            // The prompt has closed: the card stays, and says why nothing went.
            if (std::optional<QString> refusal = m_ownerCheck->refusal()) {
                setError(std::move(refusal));
                m_refusalShown = true;
            }
            co_return;
        }
        // Approved now: an earlier refusal no longer says what happened.
        if (std::exchange(m_refusalShown, false))
            setError(std::nullopt);
    }
    // Only the request answered goes; a newer one that came meanwhile stays on screen.
    std::optional<PermissionRequest> answered;
    if (m_permission && m_permission->id == requestID) {
        answered = std::exchange(m_permission, std::nullopt);
        Q_EMIT changed();
    }
    Wire::Request request(Wire::RequestKind::permission);
    request.project = m_project;
    request.permissionID = requestID;
    request.reply = answer.reply;
    request.message = answer.message;
    request.grant = answer.grant;
    const bool delivered = co_await readAnswer(open(request));
    if (!self)
        co_return;
    if (!delivered && answered && !m_permission) {
        m_permission = answered;
        Q_EMIT changed();
    }
}

void TurnController::answerQuestion(QString questionID, QList<QStringList> answers)
{
    // Only the question answered goes; a newer one that came meanwhile stays on screen.
    std::optional<QuestionRequest> answered;
    if (m_question && m_question->id == questionID) {
        answered = std::exchange(m_question, std::nullopt);
        Q_EMIT changed();
    }
    sendQuestion(std::move(questionID), std::move(answered), std::move(answers));
}

QCoro::Task<> TurnController::sendQuestion(QString questionID, std::optional<QuestionRequest> answered,
                                           QList<QStringList> answers)
{
    QPointer<TurnController> self(this);
    Wire::Request request(Wire::RequestKind::question);
    request.project = m_project;
    request.questionID = questionID;
    request.answers = std::move(answers);
    const bool delivered = co_await readAnswer(open(request));
    if (!self)
        co_return;
    if (!delivered && answered && !m_question) {
        m_question = std::move(answered);
        Q_EMIT changed();
    }
}

} // namespace kestrel
