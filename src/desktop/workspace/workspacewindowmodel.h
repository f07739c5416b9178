#pragma once

#include "desktop/state/workspacestate.h"
#include "desktop/workspace/scenestorage.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

namespace kestrel {

class LocalServices;
class WorkspaceBus;

// What the session pane is built from: the conversation's folder, its session when it has one,
// and the title the window shows above it.
struct PaneInputs {
    QString directory;
    std::optional<QString> sessionID;
    QString title;

    bool operator==(const PaneInputs &) const = default;
};

// The Workspace window's behaviour apart from its widgets: which detail the selection shows,
// the menu commands, the model-review and model-reload inputs, and the selection and inspector
// flags kept in the window's own storage. Main thread only.
class WorkspaceWindowModel : public QObject {
    Q_OBJECT
public:
    struct Options {
        WorkspaceState *state = nullptr;
        WorkspaceBus *bus = nullptr;          // the menu commands; none heard when null
        SceneStorage *storage = nullptr;      // nothing kept when null
        LocalServices *local = nullptr;       // the review flag and applied changes; none when null
        Timers *timers = nullptr;             // the reload's wait; the system's when null
    };

    // The window's storage keys.
    static inline const QString selectionKey = QStringLiteral("workspace.selection");
    static inline const QString inspectorShownKey = QStringLiteral("workspace.inspector.shown");
    static inline const QString inspectorTabKey = QStringLiteral("workspace.inspector.tab");
    static inline const QString inspectorWidthKey = QStringLiteral("workspace.inspector.width");
    // After OpenCode restarted with new configuration, before its models are asked for again.
    static constexpr std::chrono::seconds reloadDelay{3};

    enum class Detail { empty, schedules, modelSources, mcpServers, conversation };

    explicit WorkspaceWindowModel(Options options, QObject *parent = nullptr);

    WorkspaceState &state() const { return *m_options.state; }

    Detail detail() const;
    // The session pane's inputs while the detail is a conversation.
    std::optional<PaneInputs> paneInputs() const;

    // The window's content is shown for the first time: restores what the storage holds
    // (after the first refresh) and loads the models, agents and commands. Cancelled with
    // the model.
    void start();
    // The user closed the window: its storage goes, so the next window starts afresh.
    void closedByUser();
    // The application became the active one.
    void activated();
    // The toolbar's "Scheduled Tasks".
    void showSchedules();

    static QString storedSelection(const std::optional<WorkspaceSelection> &selection);
    // The selection a stored string names among the listed sessions and projects, if any.
    static std::optional<WorkspaceSelection> restoredSelection(const QString &stored, const QList<Session> &sessions,
                                                               const QList<Project> &projects);

    // A menu command's notification; the ones the session pane takes are passed over.
    void handle(const QString &name, const QVariantMap &userInfo);

Q_SIGNALS:
    // The detail pane shows something else: another kind of page, or a new pane identity.
    void detailChanged();

private:
    static QCoro::Task<> restore(QPointer<WorkspaceWindowModel> self);
    // Selects what the storage named once the lists hold it, unless something was chosen first.
    void restoreSelection();
    static QCoro::Task<> reloadModels(QPointer<WorkspaceWindowModel> self);
    void newSession();
    void newChat();
    void reviewChanged();
    void save();

    Options m_options;
    Timers &m_timers;
    bool m_started = false;
    bool m_reviewRequested = false;
    // What was last kept, so only changes are written.
    QString m_savedSelection;
    // The stored selection still looked for: set after the first refresh, until it is found
    // or anything else is selected.
    std::optional<QString> m_restoring;
    bool m_savedShown;
    InspectorTab m_savedTab;
    std::optional<int> m_savedWidth;
    QUuid m_paneKey;
    Detail m_detail = Detail::empty;
};

} // namespace kestrel
