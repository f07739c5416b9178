/*
 * Decides what the workspace window shows for the current selection, and keeps that selection and
 * the inspector's settings in the window's storage. Changes in WorkspaceState come in as signals:
 * they are saved, and the window is told to build a new detail only when the pane really differs.
 * On start the stored values are put back, the selection last, because it has to be found in lists
 * that load asynchronously. Commands posted on the bus and requests from the local services end as
 * changes to the same state, so they take the same path back to the window.
 */
#include "desktop/workspace/workspacewindowmodel.h"

#include "desktop/state/localservices.h"
#include "desktop/state/workspacecommands.h"
#include "kit/core/ownedsleep.h"

namespace kestrel {

namespace {

using Kind = WorkspaceSelection::Kind;

// The prefixes tell the kinds apart in storage: a session with id abc is kept as "session:abc", a
// project by its folder, as in "project:/work/app".
const QString sessionPrefix = QStringLiteral("session:");
const QString projectPrefix = QStringLiteral("project:");

// Read in both directions, to store a page and to restore it. The texts end up in storage, so
// after renaming one, a selection stored under the old text is no longer found.
const std::pair<Kind, QString> pages[] = {
    {Kind::schedules, QStringLiteral("schedules")},
    {Kind::modelSources, QStringLiteral("modelSources")},
    {Kind::mcpServers, QStringLiteral("mcpServers")},
};

} // namespace

// The saved values start as what the state holds now, so save() writes only what differs from
// that. An empty selection at the start therefore does not overwrite the stored one before
// restore() has read it.
WorkspaceWindowModel::WorkspaceWindowModel(Options options, QObject *parent)
    : QObject(parent), m_options(options), m_timers(options.timers ? *options.timers : Timers::system()),
      m_savedShown(options.state->inspectorShown()), m_savedTab(options.state->inspectorTab()),
      m_savedWidth(options.state->inspectorWidth()),
      m_paneKey(options.state->paneKey())
{
    Q_ASSERT(m_options.state);
    WorkspaceState &s = *m_options.state;
    m_savedSelection = storedSelection(s.selection());
    m_detail = detail();
    connect(&s, &WorkspaceState::selectionChanged, this, [this] {
        // Whatever was chosen, by the user or by the restore, is what the window shows now.
        if (state().selection())
            m_restoring.reset();
        save();
        const Detail now = detail();
        const QUuid key = state().paneKey();
        // A page chosen again needs no rebuild, and neither does a conversation whose pane key
        // stayed the same, as when a new conversation adopts its session. Going from one
        // conversation to another with a different key does.
        if (now == m_detail && (now != Detail::conversation || key == m_paneKey))
            return;
        // Both are updated before the signal, so a selection changed from within a handler is
        // compared with the new pane.
        m_detail = now;
        m_paneKey = key;
        Q_EMIT detailChanged();
    });
    connect(&s, &WorkspaceState::flagsChanged, this, &WorkspaceWindowModel::save);
    // OpenCode may still be starting when the window opens: the first lists then fail, and the
    // stored selection is looked for again in every list that comes later.
    connect(&s, &WorkspaceState::sessionsChanged, this, &WorkspaceWindowModel::restoreSelection);
    connect(&s, &WorkspaceState::projectsChanged, this, &WorkspaceWindowModel::restoreSelection);
    if (m_options.bus)
        connect(m_options.bus, &WorkspaceBus::posted, this, &WorkspaceWindowModel::handle);
    if (m_options.local) {
        connect(m_options.local, &LocalServices::changed, this, &WorkspaceWindowModel::reviewChanged);
        connect(m_options.local, &LocalServices::modelsApplied, this, [this] { reloadModels(this); });
    }
}

WorkspaceWindowModel::Detail WorkspaceWindowModel::detail() const
{
    const std::optional<WorkspaceSelection> &selection = state().selection();
    if (!selection)
        return Detail::empty;
    switch (selection->kind) {
    case Kind::session:
    case Kind::project: return Detail::conversation;
    case Kind::schedules: return Detail::schedules;
    case Kind::modelSources: return Detail::modelSources;
    case Kind::mcpServers: return Detail::mcpServers;
    }
    return Detail::empty;
}

// The window reads this for a conversation's pane. A project gives no session id, which makes the
// pane a new conversation in that folder; pages and an empty selection give nothing.
std::optional<PaneInputs> WorkspaceWindowModel::paneInputs() const
{
    const std::optional<WorkspaceSelection> &selection = state().selection();
    if (!selection)
        return std::nullopt;
    if (selection->session) {
        const Session &session = *selection->session;
        return PaneInputs{session.directory.value_or(QString()), session.id,
                          session.title.value_or(QStringLiteral("Session"))};
    }
    if (selection->project) {
        const Project &project = *selection->project;
        return PaneInputs{project.worktree, std::nullopt,
                          project.scratch.value_or(false) ? QStringLiteral("New Chat") : project.displayName()};
    }
    return std::nullopt;
}

QString WorkspaceWindowModel::storedSelection(const std::optional<WorkspaceSelection> &selection)
{
    if (!selection)
        return {};
    if (selection->session)
        return sessionPrefix + selection->session->id;
    if (selection->project)
        return projectPrefix + selection->project->worktree;
    for (const auto &[kind, name] : pages) {
        if (kind == selection->kind)
            return name;
    }
    return {};
}

// The reverse of storedSelection(). Nothing is returned while a stored session or project is not
// in the lists, and the caller may ask again with later ones; a page needs no list.
std::optional<WorkspaceSelection> WorkspaceWindowModel::restoredSelection(const QString &stored,
                                                                          const QList<Session> &sessions,
                                                                          const QList<Project> &projects)
{
    if (stored.isEmpty())
        return std::nullopt;
    if (stored.startsWith(sessionPrefix)) {
        const QString id = stored.mid(sessionPrefix.size());
        for (const Session &session : sessions) {
            if (session.id == id)
                return WorkspaceSelection::of(session);
        }
        return std::nullopt;
    }
    if (stored.startsWith(projectPrefix)) {
        const QString folder = stored.mid(projectPrefix.size());
        for (const Project &project : projects) {
            if (project.worktree == folder)
                return WorkspaceSelection::of(project);
        }
        return std::nullopt;
    }
    for (const auto &[kind, name] : pages) {
        if (name == stored)
            return WorkspaceSelection::page(kind);
    }
    return std::nullopt;
}

// The window calls this at every show, so only the first call does the work. A review requested by
// then selects its page, and restore() leaves that choice alone if its lists come later.
void WorkspaceWindowModel::start()
{
    if (m_started)
        return;
    m_started = true;
    restore(this);
    state().models().loadIfNeeded();
    state().agents().refresh();
    state().commands().refresh();
    if (m_options.local) {
        // The flag as it stands when the window opens counts like a change to it.
        m_reviewRequested = false;
        reviewChanged();
    }
}

QCoro::Task<> WorkspaceWindowModel::restore(QPointer<WorkspaceWindowModel> self)
{
    WorkspaceState &s = self->state();
    if (SceneStorage *storage = self->m_options.storage) {
        s.setInspectorShown(storage->boolean(inspectorShownKey).value_or(true));
        s.setInspectorTab(inspectorTab(storage->string(inspectorTabKey).value_or(QString()))
                              .value_or(InspectorTab::changes));
        bool number = false;
        // Missing or unreadable text leaves `number` false, and zero or a negative width is
        // refused too; the state then keeps the width it has.
        const int width = storage->string(inspectorWidthKey).value_or(QString()).toInt(&number);
        if (number && width > 0)
            s.setInspectorWidth(width);
    }
    // Both the model and the state can be destroyed during the wait, so each is checked before it
    // is used again.
    QPointer<WorkspaceState> state(&s);
    co_await s.refresh();
    // A choice the user made while the lists loaded stays.
    if (!self || !state || state->selection() || !self->m_options.storage)
        co_return;
    // From here the stored text is pending: it is tried at once, then at every change of the
    // lists, until it is found or something else is selected.
    self->m_restoring = self->m_options.storage->string(selectionKey).value_or(QString());
    self->restoreSelection();
}

void WorkspaceWindowModel::restoreSelection()
{
    if (!m_restoring)
        return;
    WorkspaceState &s = state();
    if (s.selection()) {
        m_restoring.reset();
        return;
    }
    if (std::optional<WorkspaceSelection> restored = restoredSelection(*m_restoring, s.sessions(), s.projects())) {
        // Cleared before the selection is set, so signals raised by that change find nothing left
        // to restore.
        m_restoring.reset();
        s.setSelection(std::move(restored));
    }
}

// Connected to signals that cover several values, so each value is compared with the one last
// saved and only a changed one is written. Without storage the comparison values still move along.
void WorkspaceWindowModel::save()
{
    const WorkspaceState &s = state();
    SceneStorage *storage = m_options.storage;
    if (const QString selection = storedSelection(s.selection()); selection != m_savedSelection) {
        m_savedSelection = selection;
        if (storage)
            storage->setString(selectionKey, selection);
    }
    if (s.inspectorShown() != m_savedShown) {
        m_savedShown = s.inspectorShown();
        if (storage)
            storage->setBoolean(inspectorShownKey, m_savedShown);
    }
    if (s.inspectorTab() != m_savedTab) {
        m_savedTab = s.inspectorTab();
        if (storage)
            storage->setString(inspectorTabKey, text(m_savedTab));
    }
    if (s.inspectorWidth() != m_savedWidth) {
        m_savedWidth = s.inspectorWidth();
        // A width that was unset is remembered but not written, so storage keeps the last number.
        if (storage && m_savedWidth)
            storage->setString(inspectorWidthKey, QString::number(*m_savedWidth));
    }
}

void WorkspaceWindowModel::closedByUser()
{
    if (m_options.storage)
        m_options.storage->discard();
}

void WorkspaceWindowModel::activated() { state().refresh(); }

void WorkspaceWindowModel::showSchedules() { state().setSelection(WorkspaceSelection::page(Kind::schedules)); }

// The services' change signal covers more than this flag, so only a change of the flag counts:
// while it stays up, further signals do not pull the person back to the page.
void WorkspaceWindowModel::reviewChanged()
{
    LocalServices &local = *m_options.local;
    if (local.reviewRequested() == m_reviewRequested)
        return;
    m_reviewRequested = local.reviewRequested();
    if (!m_reviewRequested || state().activePeer())
        return;
    // The page takes the request and opens the review; the flag stays up until it has.
    state().setSelection(WorkspaceSelection::page(Kind::modelSources));
}

// Waits before reloading, and checks `self` again afterwards because the window may have closed
// meanwhile.
QCoro::Task<> WorkspaceWindowModel::reloadModels(QPointer<WorkspaceWindowModel> self)
{
    co_await ownedSleep(self->m_timers, self, reloadDelay);
    if (self)
        co_await self->state().reloadAfterRestart();
}

void WorkspaceWindowModel::handle(const QString &name, const QVariantMap &userInfo)
{
    namespace N = WorkspaceNotification;
    WorkspaceState &s = state();
    if (name == N::palette) {
        s.setPaletteShown(!s.paletteShown());
    } else if (name == N::newSession) {
        newSession();
    } else if (name == N::newChat) {
        newChat();
    } else if (name == N::toggleInspector) {
        s.setInspectorShown(!s.inspectorShown());
    } else if (name == N::inspectorTab) {
        // The tab comes as text under "tab". A value of another type, or a name that matches no
        // tab, changes nothing, and the inspector is not opened either.
        const QVariant value = userInfo.value(QStringLiteral("tab"));
        if (value.typeId() != QMetaType::QString)
            return;
        if (const std::optional<InspectorTab> tab = inspectorTab(value.toString())) {
            s.setInspectorTab(*tab);
            s.setInspectorShown(true);
        }
    } else if (name == N::openQuickly) {
        s.setInspectorTab(InspectorTab::files);
        s.setInspectorShown(true);
        s.setQuickOpenRequested(true);
    } else if (name == N::previousSession) {
        s.step(-1);
    } else if (name == N::nextSession) {
        s.step(+1);
    } else if (name == N::refresh) {
        s.refresh();
    }
}

// Selecting a project is what opens a new conversation. The project whose folder equals the
// current session's directory comes first, then the scratch project, then the first in the list.
// With a project at /work/app, a session in /work/app/sub does not match and falls back to
// scratch.
void WorkspaceWindowModel::newSession()
{
    WorkspaceState &s = state();
    std::optional<Project> candidate = s.scratchProject();
    if (!candidate && !s.projects().isEmpty())
        candidate = s.projects().first();
    const std::optional<WorkspaceSelection> &selection = s.selection();
    // A selected project already shows a new conversation, so there is nothing to switch to.
    if (selection && selection->project)
        return;
    std::optional<Project> target = candidate;
    if (selection && selection->session && selection->session->directory) {
        for (const Project &project : s.projects()) {
            if (project.worktree == *selection->session->directory) {
                target = project;
                break;
            }
        }
    }
    if (target)
        s.setSelection(WorkspaceSelection::of(*target));
}

// Unlike newSession() this ignores the current selection, and does nothing while there is no
// scratch project.
void WorkspaceWindowModel::newChat()
{
    if (const std::optional<Project> scratch = state().scratchProject())
        state().setSelection(WorkspaceSelection::of(*scratch));
}

} // namespace kestrel
