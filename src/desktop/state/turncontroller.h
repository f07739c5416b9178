#pragma once

#include "kit/core/date.h"
#include "kit/core/timers.h"
#include "kit/link/link.h"
#include "kit/model/agentcommand.h"
#include "kit/model/agentmodel.h"
#include "kit/model/attachment.h"
#include "kit/model/backgroundjob.h"
#include "kit/model/filediff.h"
#include "kit/model/permissionrequest.h"
#include "kit/model/questionrequest.h"
#include "kit/model/todoitem.h"
#include "kit/model/turnpart.h"
#include "kit/model/turnusage.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace kestrel {

// Asks the person at this computer to prove they own it before an approval goes out.
class OwnerCheck {
public:
    virtual ~OwnerCheck() = default;
    // True when the approval may go ahead; false when refused or cancelled. `request` says what
    // is approved (the permission and what it covers), for the prompt to show.
    virtual QCoro::Task<bool> confirm(QString reason, QString request) = 0;
    // Why the last confirm said no, when the person should be told (every try at the password
    // failed); none after a cancel, which needs no words.
    virtual std::optional<QString> refusal() const { return std::nullopt; }
};

// What a prompt carries besides its text; the composer gathers it.
struct PromptOptions {
    QList<Attachment> attachments;   // in the wire form
    QStringList attachmentNames;     // shown in the prompt's own row, in order
    std::optional<AgentModel> model;
    std::optional<QString> agent;
    QList<AgentCommand> commands;    // the Mac's slash commands
    std::optional<QMap<QString, bool>> mcp;
};

// The desktop state of one session's conversation: its rows, the running turn and what waits
// for an answer. Every operation sends one request over a new link and folds the answer.
// Main thread only.
class TurnController : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString project;
        std::optional<QString> session; // none for a new conversation
        MakeLink makeLink;
        Timers *timers = nullptr;        // the system's when null
        std::function<Date()> now;       // Date::now when empty
        OwnerCheck *ownerCheck = nullptr; // approvals go out unasked when null
    };

    static inline const QString placeholderText = QStringLiteral("Take a look at the attached file(s).");
    static inline const QString goneText = QStringLiteral("That answer is gone \u2014 ask again.");
    static inline const QString ownerReason = QStringLiteral("Approve the agent's request");
    static inline const QString answerLostText =
        QStringLiteral("Your answer may not have reached your Mac \u2014 answer again.");
    static inline const QString nameless =
        QStringLiteral("This request names no permission to remember \u2014 allow it once or always instead.");

    static constexpr std::chrono::milliseconds watchRetry{2000};
    static constexpr std::chrono::milliseconds firstResumeWait{500};
    static constexpr std::chrono::milliseconds longestResumeWait{10000};
    // Long transcripts show their newest slice first, then at every doubling from here.
    static constexpr int firstSlice = 16;

    explicit TurnController(Options options, QObject *parent = nullptr);
    ~TurnController() override;

    const QString &project() const { return m_project; }
    const std::optional<QString> &session() const { return m_session; }
    const std::optional<QString> &title() const { return m_title; }
    const QList<TurnPart> &rows() const { return m_rows; }
    const QList<FileDiff> &diffs() const { return m_diffs; }
    const QList<TodoItem> &todos() const { return m_todos; }
    const QList<BackgroundJob> &backgroundWork() const { return m_background; }
    // A turn is in progress; the composer sends nothing while it is.
    bool running() const { return m_running; }
    // Stop was asked and the turn has not ended yet (the Mac may not even know of it yet).
    bool stopping() const { return m_stopping && m_running; }
    bool loading() const { return m_loading; }
    // What the session is doing is known: false while a load is under way, since until its
    // pending list arrives an open question or permission may be hiding on the Mac.
    bool known() const { return m_known; }
    // A prompt would go now: the session's state is known and no turn runs.
    bool takesPrompt() const { return m_known && !m_running; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<PermissionRequest> &permission() const { return m_permission; }
    int queuedPermissions() const { return m_queuedPermissions; }
    const std::optional<QuestionRequest> &question() const { return m_question; }
    Date turnStartedAt() const { return m_turnStartedAt; }
    const std::optional<TurnUsage> &usage() const { return m_usage; }
    const std::optional<QString> &turnID() const { return m_turnID; }
    qint64 cursor() const { return m_cursor; }
    bool watching() const { return m_watching; }
    bool active() const { return m_active; }

    // The few words of what the agent does now: the label of the newest part that has one,
    // "Stopping" once stop was asked, or that it waits for the person's approval or answer.
    QString activity() const;
    // The turn waits for the person, not for the agent: no "still going" is said of it.
    bool waitingForYou() const { return m_permission || m_question; }
    static inline const QString waitingForApproval = QStringLiteral("Waiting for your approval");
    static inline const QString waitingForAnswer = QStringLiteral("Waiting for your answer");

    // The session's transcript, then what it still waits for at the Mac; done when both
    // answers ended.
    QCoro::Task<> load();
    // Sends a prompt and follows its answer; nothing while a turn runs or the session's state
    // is not known yet, or with neither text nor attachments.
    void send(const QString &text, PromptOptions options = {});
    void abort();
    // Follows the session's activity from elsewhere; once.
    void watch();
    // Sends the answer to a permission request, after the owner check for an approval.
    QCoro::Task<> replyPermission(PermissionAnswer answer, QString requestID);
    // The id is taken by value: the hosts pass the pending question's own, which answering clears.
    void answerQuestion(QString questionID, QList<QStringList> answers);
    // Shows a message of the pane's own (an attachment refused, ...).
    void setError(std::optional<QString> error);
    // The pane went away: nothing is followed any more.
    void close();

Q_SIGNALS:
    // Any published field other than the rows changed.
    void changed();
    // The rows were replaced as a whole.
    void rowsReset();
    void rowAppended();
    void rowReplaced(int index);

private:
    enum class Source { own, watch };

    QCoro::Task<> follow(std::unique_ptr<EventStream> stream, quint64 generation, bool resuming);
    QCoro::Task<> resumeAfter(std::chrono::milliseconds wait, quint64 generation);
    QCoro::Task<> watchLoop();
    QCoro::Task<> sendAbort();
    // The Mac's pending list: a request of this session that waits there comes back on screen.
    QCoro::Task<> loadPending();
    QCoro::Task<> sendQuestion(QString questionID, std::optional<QuestionRequest> answered,
                               QList<QStringList> answers);
    // Reads an answer that only reports failure; true when it ended as the Mac meant it to.
    QCoro::Task<bool> readAnswer(std::unique_ptr<EventStream> stream);
    std::unique_ptr<EventStream> open(const Wire::Request &request);
    void foldCommon(const Wire::Event &event);
    void applyLive(const Wire::Event &event, quint64 generation, bool resuming, bool &stop);
    void applyWatched(const Wire::Event &event);
    void upsert(const TurnPart &part);
    // Reads the session's transcript into the rows; with `ownFrom`, the rows before that index
    // are replaced by what was read rather than joined with it.
    QCoro::Task<> readTranscript(std::optional<qsizetype> ownFrom);
    // Shows what a load collected so far, or (last) all of it, which it may take from `collected`.
    void publishLoaded(QList<TurnPart> &collected, bool newestFirst, bool last,
                       std::optional<qsizetype> ownFrom = std::nullopt);
    void endTurn();
    Date now() const { return m_now ? m_now() : Date::now(); }

    QString m_project;
    MakeLink m_makeLink;
    Timers &m_timers;
    std::function<Date()> m_now;
    OwnerCheck *m_ownerCheck;

    std::optional<QString> m_session;
    std::optional<QString> m_title;
    QList<TurnPart> m_rows;
    QList<FileDiff> m_diffs;
    QList<TodoItem> m_todos;
    QList<BackgroundJob> m_background;
    bool m_running = false;
    bool m_loading = false;
    bool m_known = true;
    std::optional<QString> m_error;
    std::optional<PermissionRequest> m_permission;
    bool m_refusalShown = false; // the error says the owner check refused
    int m_queuedPermissions = 0;
    std::optional<QuestionRequest> m_question;
    Date m_turnStartedAt;
    std::optional<TurnUsage> m_usage;
    std::optional<QString> m_turnID;
    qint64 m_cursor = 0;
    // Each own turn's answers carry its number, so a late event of an ended turn is dropped.
    quint64 m_generation = 0;
    std::chrono::milliseconds m_resumeWait{firstResumeWait};
    bool m_abortWanted = false; // abort asked before the Mac named the session
    // The running turn is a command that changes what the session holds: the index of its
    // prompt's row, from which the rows are the turn's own.
    std::optional<qsizetype> m_reloadAfterTurn;
    quint64 m_rereads = 0; // such commands sent
    bool m_stopping = false;
    bool m_watching = false;
    bool m_active = true;
    QList<QPointer<EventStream>> m_streams;
};

} // namespace kestrel
