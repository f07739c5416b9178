#pragma once

#include "desktop/state/agentstores.h"
#include "desktop/state/inspectortab.h"
#include "desktop/state/mcpregistrystore.h"
#include "desktop/state/schedulestore.h"
#include "kit/core/date.h"
#include "kit/core/timers.h"
#include "kit/link/link.h"
#include "kit/model/agentcommand.h"
#include "kit/model/project.h"
#include "kit/model/session.h"
#include "kit/pairing/pairedpeer.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class FileBrowser;
class PairingStore;

// What the workspace's detail pane shows.
struct WorkspaceSelection {
    enum class Kind { session, project, schedules, modelSources, mcpServers };

    Kind kind = Kind::schedules;
    std::optional<Session> session;
    std::optional<Project> project;

    static WorkspaceSelection of(Session s) { return {Kind::session, std::move(s), std::nullopt}; }
    static WorkspaceSelection of(Project p) { return {Kind::project, std::nullopt, std::move(p)}; }
    static WorkspaceSelection page(Kind kind) { return {kind, std::nullopt, std::nullopt}; }

    bool isSession() const { return kind == Kind::session; }
    bool operator==(const WorkspaceSelection &) const = default;
};

// The one model behind the Workspace window: which Mac it works on, the sidebar's projects
// and sessions, the selection and the detail pane's identity, and the list operations that
// ask that Mac's server. Every operation is one request on a new link. Main thread only.
class WorkspaceState : public QObject {
    Q_OBJECT
public:
    struct Options {
        LinkFactory *links = nullptr;
        QByteArray localKey;               // this launch's loopback key
        Timers *timers = nullptr;          // the search delay; the system's when null
        PairingStore *pairing = nullptr;   // the paired Macs; none listed when null
        std::function<Date()> now;         // Date::now when empty
        Settings *settings = nullptr;      // the saved model and agent; none kept when null
    };

    explicit WorkspaceState(Options options, QObject *parent = nullptr);
    ~WorkspaceState() override;

    // The clock the workspace and the views over it wait on.
    Timers &timers() const { return m_timers; }

    static constexpr std::chrono::milliseconds searchDelay{300};
    // A list that failed while OpenCode was still starting is asked for again after this,
    // doubling up to the longest wait, until the Mac answers it.
    static constexpr std::chrono::milliseconds firstListRetry{500};
    static constexpr std::chrono::milliseconds longestListRetry{10000};
    // After a restart made here, a list that fails in any way (a fresh OpenCode may refuse the
    // link or list nothing before it is ready) is asked again this many times on those waits.
    static constexpr int retriesAfterRestart = 8;
    // While the window shows, the sessions are listed again this often: sessions made elsewhere
    // (a scheduled run, another device) appear without a refresh. The Mac tells of no such change.
    static constexpr std::chrono::milliseconds sessionsFollowInterval{1500};

    const std::optional<PairedPeer> &activePeer() const { return m_activePeer; }
    const MakeLink &makeLink() const { return m_makeLink; }
    const QList<Project> &projects() const { return m_projects; }
    const QList<Session> &sessions() const { return m_sessions; }
    const std::optional<QString> &error() const { return m_error; }
    bool loading() const { return m_loading; }
    // This Mac's projects have not been listed yet and are on their way (asked, or asked again
    // while OpenCode starts): the sidebar keeps the places of the rows to come.
    bool listsPending() const { return !m_listed && (m_loading || m_retrying || !m_error); }
    const QString &search() const { return m_search; }
    const std::optional<WorkspaceSelection> &selection() const { return m_selection; }
    QUuid paneKey() const { return m_paneKey; }
    bool inspectorShown() const { return m_inspectorShown; }
    InspectorTab inspectorTab() const { return m_inspectorTab; }
    // The inspector column's width as the user left it; none until they drag its edge.
    std::optional<int> inspectorWidth() const { return m_inspectorWidth; }
    bool paletteShown() const { return m_paletteShown; }
    const std::optional<AgentCommand> &pendingCommand() const { return m_pendingCommand; }
    bool quickOpenRequested() const { return m_quickOpenRequested; }

    // The stores of the targeted Mac; a Mac switch replaces them.
    ModelStore &models() const { return *m_models; }
    AgentStore &agents() const { return *m_agents; }
    CommandStore &commands() const { return *m_commands; }
    McpRegistryStore &mcpServers() const { return *m_mcpServers; }
    ScheduleStore &schedules() const { return *m_schedules; }

    void setSessions(QList<Session> sessions);
    void setProjects(QList<Project> projects);
    void setSelection(std::optional<WorkspaceSelection> selection);
    void setSearch(QString search);
    void setInspectorShown(bool shown);
    void setInspectorTab(InspectorTab tab);
    void setInspectorWidth(int width);
    void setPaletteShown(bool shown);
    void setPendingCommand(std::optional<AgentCommand> command);
    void setQuickOpenRequested(bool requested);

    // The one file browser of a project folder on the targeted Mac, made on first use; the folder
    // text is the key as written. A Mac switch starts them all afresh (a pane still showing an
    // old one keeps it until it goes).
    std::shared_ptr<FileBrowser> fileBrowser(const QString &directory);

    // The built-in Chats project, when the Mac listed it.
    std::optional<Project> scratchProject() const;
    // The paired Macs the picker offers, in stored order; phones are left out.
    QList<PairedPeer> pairedMacs() const;

    // Retargets the window to a paired Mac, or to this Mac with none, and reloads.
    void switchMac(std::optional<PairedPeer> peer);
    // The same, once the edits that a switch would drop are saved or let go (never when the
    // person keeps them).
    QCoro::Task<> chooseMac(std::optional<PairedPeer> peer);

    // Unsaved edits in the Files tab: what a quit, a closed window or a Mac switch must not drop
    // without asking. The question is the window's; without one nothing is ever in the way.
    enum class EditsAnswer { save, dontSave, cancel };
    using EditsQuestion = std::function<QCoro::Task<EditsAnswer>(FileBrowser &browser)>;
    void setEditsQuestion(EditsQuestion question) { m_editsQuestion = std::move(question); }
    bool hasUnsavedEdits() const;
    // Asks about each file with unsaved edits, and saves or drops them as answered; true when
    // none is left. Cancel, or a save that fails (the file then shows why), ends it at false.
    QCoro::Task<bool> settleEdits();
    // Selects the session a new conversation under a selected project just made, keeping the pane.
    void adopt(const QString &sessionID, const Project &project);
    void updateTitle(const QString &sessionID, const QString &title);
    // Selects the previous (-1) or next (+1) session in the sidebar's order: groups as the
    // sidebar orders them, each group's sessions in list order.
    void step(int offset);

    // OpenCode restarted with new configuration: the models are asked for afresh, and until
    // they are listed every failed list is retried as if OpenCode were still starting.
    QCoro::Task<> reloadAfterRestart();

    // Both lists, sessions first; done when both were answered.
    QCoro::Task<> refresh();
    QCoro::Task<> loadSessions();
    // The search text changed: one session load after it has rested for searchDelay.
    void searchChanged();
    // Lists the sessions every sessionsFollowInterval while on (the window shows), skipping a
    // turn while another list is on its way. A failure of these quiet lists shows nothing: the
    // person's own refresh says what went wrong.
    void followSessions(bool on);
    bool followingSessions() const { return m_followTicket % 2 == 1; }
    void rename(const Session &session, const QString &title);
    void remove(const Session &session);
    // "project.add" or "project.remove" with the folder path.
    void changeProject(Wire::RequestKind kind, const QString &path);

Q_SIGNALS:
    // Also means the stores were replaced.
    void activePeerChanged();
    void projectsChanged();
    void sessionsChanged();
    void errorChanged();
    void loadingChanged();
    void searchTextChanged();
    void selectionChanged();
    void flagsChanged();
    // The paired-peer store changed: pairedMacs() may list others.
    void pairedMacsChanged();

private:
    using Fold = std::function<void(WorkspaceState &, const Wire::Event &)>;
    // Sends one request and folds its events, but only while the window still targets the
    // Mac it was sent to: a late answer from a replaced target is dropped.
    static QCoro::Task<> send(QPointer<WorkspaceState> self, Wire::Request request, Fold fold);
    static QCoro::Task<> runSearch(QPointer<WorkspaceState> self, quint64 ticket);
    static QCoro::Task<> followLoop(QPointer<WorkspaceState> self, quint64 ticket);
    static QCoro::Task<> listQuietly(QPointer<WorkspaceState> self);
    void foldCommon(const Wire::Event &event);
    // The workspace works on this Mac already (none: this computer).
    bool targets(const std::optional<PairedPeer> &peer) const;
    void setError(std::optional<QString> error);
    void setLoading(bool loading);
    void selectionWasChanged(const std::optional<WorkspaceSelection> &old);
    void reconcileSelection();
    int indexOf(const QString &sessionID) const;
    void makeStores();
    static QCoro::Task<> reload(QPointer<WorkspaceState> self);
    // A list failed because OpenCode was still starting: every list is asked again after a wait.
    void retryLists();
    // A list's outcome: retried when OpenCode was starting, or failed during a restart's retries.
    void listFailed(bool starting, bool failed);
    static QCoro::Task<> retryListsAfter(QPointer<WorkspaceState> self, std::chrono::milliseconds wait,
                                         quint64 target);

    Options m_options;
    Timers &m_timers;
    std::optional<PairedPeer> m_activePeer;
    MakeLink m_makeLink;
    quint64 m_target = 0;      // counts Mac switches
    bool m_retrying = false;   // a retry of the lists waits
    int m_restartRetries = 0;  // left of retriesAfterRestart; none outside a restart
    bool m_modelsStale = false; // listed before the restart, to be asked for again
    std::chrono::milliseconds m_retryWait{firstListRetry};
    quint64 m_searchTicket = 0;
    quint64 m_followTicket = 0;   // odd while following
    // Counts the changes made to the session list by hand or by an asked list: a quiet list
    // sent before one of them is older than the list and is dropped.
    quint64 m_sessionsChange = 0;
    int m_sessionLoads = 0;       // asked lists on their way
    std::unique_ptr<ModelStore> m_models;
    std::unique_ptr<AgentStore> m_agents;
    std::unique_ptr<CommandStore> m_commands;
    std::unique_ptr<McpRegistryStore> m_mcpServers;
    std::unique_ptr<ScheduleStore> m_schedules;
    QHash<QString, std::shared_ptr<FileBrowser>> m_fileBrowsers;
    EditsQuestion m_editsQuestion;

    QList<Project> m_projects;
    QList<Session> m_sessions;
    std::optional<QString> m_error;
    bool m_loading = false;
    bool m_listed = false; // the projects of this Mac were listed
    QString m_search;
    std::optional<WorkspaceSelection> m_selection;
    QUuid m_paneKey = QUuid::createUuid();
    std::optional<QString> m_adopting;
    bool m_inspectorShown = true;
    InspectorTab m_inspectorTab = InspectorTab::changes;
    std::optional<int> m_inspectorWidth;
    bool m_paletteShown = false;
    std::optional<AgentCommand> m_pendingCommand;
    bool m_quickOpenRequested = false;
};

} // namespace kestrel
