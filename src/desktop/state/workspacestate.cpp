/*
 * Keeps the workspace's sessions, projects, selection and stores, and fills them by requests to
 * the local target or to a paired Mac. Answers come back as events in send(), which folds them
 * into the state through setters that emit the change signals. A switch of Mac raises m_target,
 * and work begun for the former one stops once it sees the number differ. Failed lists go through
 * listFailed() and retryLists() to a delayed reload(). Separate tickets end outdated searches and
 * follow loops.
 */
#include "desktop/state/workspacestate.h"

#include "desktop/state/filebrowser.h"

#include "kit/core/ownedsleep.h"
#include "kit/pairing/pairingstore.h"
#include "kit/rules/projectgrouping.h"

#include <algorithm>

namespace kestrel {

// The later initialisers read m_options, since the parameter has been moved from by then;
// m_options must therefore be declared before m_timers.
WorkspaceState::WorkspaceState(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_timers(m_options.timers ? *m_options.timers : Timers::system())
{
    Q_ASSERT(m_options.links);
    if (!m_options.now)
        m_options.now = [] { return Date::now(); };
    // The link maker comes before makeStores(), which hands it to each store.
    m_makeLink = m_options.links->maker(LinkTarget::local(m_options.localKey));
    makeStores();
    // A Mac paired (or revoked) meanwhile is offered (or gone) at once, not after a refresh. The
    // one worked on, once revoked, is no longer spoken to with the key of a pairing that is gone.
    if (m_options.pairing) {
        connect(m_options.pairing, &PairingStore::changed, this, [this] {
            // Paired again under the same id, it is spoken to with the new pairing's key.
            if (m_activePeer) {
                const QList<PairedPeer> macs = pairedMacs();
                const auto same = std::find_if(macs.cbegin(), macs.cend(),
                                               [this](const PairedPeer &mac) { return mac.id == m_activePeer->id; });
                // With the id and key unchanged, switchMac() returns at once, so news about
                // another pairing leaves the current Mac alone. A revoked Mac is not found, and
                // the workspace goes back to the local target.
                switchMac(same == macs.cend() ? std::nullopt : std::optional(*same));
            }
            Q_EMIT pairedMacsChanged();
        });
    }
}

// Replaces the stores of the former target, which destroys them and their connections, so a store
// pointer taken before a switch must not be used after it. m_activePeer and m_makeLink have to be
// set first.
void WorkspaceState::makeStores()
{
    const ChoiceKey choice{m_options.settings, m_activePeer ? m_activePeer->id : QString()};
    m_models = std::make_unique<ModelStore>(m_makeLink, choice);
    m_agents = std::make_unique<AgentStore>(m_makeLink, choice);
    m_commands = std::make_unique<CommandStore>(m_makeLink);
    m_mcpServers = std::make_unique<McpRegistryStore>(m_makeLink, m_timers);
    m_schedules = std::make_unique<ScheduleStore>(m_makeLink);
    connect(m_models.get(), &ModelStore::changed, this, [this] {
        // A change during a load says nothing yet about how it ends, so only a finished one is
        // judged.
        if (m_models->loading())
            return;
        if (!m_models->error() && !m_models->models().isEmpty()) {
            // Listed by the restarted OpenCode: the restart is over.
            m_modelsStale = false;
            m_restartRetries = 0;
            return;
        }
        // An error and an empty model list both count as failed. That alone brings a retry only
        // while restart retries are left; a Mac that is still starting is asked again regardless.
        listFailed(m_models->starting(), true);
    });
    // Agents and commands can ask for a retry but never end the restart: only a filled model list
    // clears its counters.
    connect(m_agents.get(), &AgentStore::changed, this, [this] {
        if (!m_agents->loading())
            listFailed(m_agents->starting(), m_agents->agents().isEmpty());
    });
    connect(m_commands.get(), &CommandStore::changed, this, [this] {
        if (!m_commands->loading())
            listFailed(m_commands->starting(), !m_commands->available());
    });
}

WorkspaceState::~WorkspaceState() = default;

void WorkspaceState::setSessions(QList<Session> sessions)
{
    // Counted even when the list turns out equal, because listQuietly() goes by this number to
    // tell whether its answer has been overtaken.
    ++m_sessionsChange;
    // The same list again (a quiet list mostly brings nothing new) redraws nothing.
    if (sessions == m_sessions)
        return;
    m_sessions = std::move(sessions);
    Q_EMIT sessionsChanged();
    reconcileSelection();
}

void WorkspaceState::setProjects(QList<Project> projects)
{
    m_projects = std::move(projects);
    // An empty answer counts as listed too, and lets followLoop() begin asking. switchMac() clears
    // the flag after its own empty call.
    m_listed = true;
    Q_EMIT projectsChanged();
}

void WorkspaceState::setSelection(std::optional<WorkspaceSelection> selection)
{
    // A session named elsewhere (a scheduled run carries its task's name) shows as the Mac
    // lists it, so the header and the sidebar say one title.
    if (selection && selection->isSession()) {
        if (const int index = indexOf(selection->session->id); index >= 0)
            selection->session = m_sessions[index];
    }
    std::optional<WorkspaceSelection> old = std::exchange(m_selection, std::move(selection));
    // The pane key is settled before the signal, so a listener that reads it gets the one
    // belonging to the new selection.
    selectionWasChanged(old);
    Q_EMIT selectionChanged();
}

// Only stores the text; the request goes out through searchChanged(), after its delay.
void WorkspaceState::setSearch(QString search)
{
    if (search == m_search)
        return;
    m_search = std::move(search);
    ++m_sessionsChange; // a quiet list on its way answers the old search
    Q_EMIT searchTextChanged();
}

// This setter and those down to setQuickOpenRequested() share one signal and emit it even for an
// unchanged value, so a slot that sets a flag itself has to guard against a loop.
void WorkspaceState::setInspectorShown(bool shown)
{
    m_inspectorShown = shown;
    Q_EMIT flagsChanged();
}

void WorkspaceState::setInspectorTab(InspectorTab tab)
{
    m_inspectorTab = tab;
    Q_EMIT flagsChanged();
}

void WorkspaceState::setInspectorWidth(int width)
{
    m_inspectorWidth = width;
    Q_EMIT flagsChanged();
}

void WorkspaceState::setPaletteShown(bool shown)
{
    m_paletteShown = shown;
    Q_EMIT flagsChanged();
}

void WorkspaceState::setPendingCommand(std::optional<AgentCommand> command)
{
    m_pendingCommand = std::move(command);
    Q_EMIT flagsChanged();
}

void WorkspaceState::setQuickOpenRequested(bool requested)
{
    m_quickOpenRequested = requested;
    Q_EMIT flagsChanged();
}

void WorkspaceState::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void WorkspaceState::setLoading(bool loading)
{
    m_loading = loading;
    Q_EMIT loadingChanged();
}

std::optional<Project> WorkspaceState::scratchProject() const
{
    for (const Project &project : m_projects) {
        // A project without the flag counts as an ordinary one, and the first flagged project
        // wins.
        if (project.scratch.value_or(false))
            return project;
    }
    return std::nullopt;
}

QList<PairedPeer> WorkspaceState::pairedMacs() const
{
    QList<PairedPeer> macs;
    if (!m_options.pairing)
        return macs;
    for (const PairedPeer &peer : m_options.pairing->peers()) {
        if (peer.role == DeviceRole::mac)
            macs.append(peer);
    }
    return macs;
}

// The index holds only until the next setSessions(); -1 means the session is not listed.
int WorkspaceState::indexOf(const QString &sessionID) const
{
    for (int i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions[i].id == sessionID)
            return i;
    }
    return -1;
}

void WorkspaceState::selectionWasChanged(const std::optional<WorkspaceSelection> &old)
{
    if (m_selection && m_selection->isSession()) {
        const QString &id = m_selection->session->id;
        // Moving within one session (a fresh copy of it) or adopting a new one keeps the pane.
        if ((old && old->isSession() && old->session->id == id) || m_adopting == id)
            return;
    }
    // A new key marks a new pane. Going from session A to a renamed copy of A keeps the key; going
    // from A to B, or to no selection, changes it.
    m_paneKey = QUuid::createUuid();
}

void WorkspaceState::reconcileSelection()
{
    if (!m_selection || !m_selection->isSession())
        return;
    // A selected session missing from the list stays selected, as when a search leaves it out;
    // remove() clears the selection itself.
    const int index = indexOf(m_selection->session->id);
    if (index >= 0 && m_sessions[index] != *m_selection->session)
        setSelection(WorkspaceSelection::of(m_sessions[index]));
}

std::shared_ptr<FileBrowser> WorkspaceState::fileBrowser(const QString &directory)
{
    // The lookup inserts a null entry for a new folder and the reference fills it in place.
    // hasUnsavedEdits() and settleEdits() dereference every entry, so none may stay null.
    std::shared_ptr<FileBrowser> &browser = m_fileBrowsers[directory];
    if (!browser) {
        browser = std::make_shared<FileBrowser>(directory, m_makeLink);
        browser->setTimers(m_timers);
    }
    return browser;
}

bool WorkspaceState::hasUnsavedEdits() const
{
    return std::any_of(m_fileBrowsers.cbegin(), m_fileBrowsers.cend(),
                       [](const std::shared_ptr<FileBrowser> &browser) { return browser->hasUnsavedChanges(); });
}

QCoro::Task<bool> WorkspaceState::settleEdits()
{
    QPointer<WorkspaceState> self(this);
    // Held here: a browser the workspace lets go meanwhile is still answered for.
    QList<std::pair<QString, std::shared_ptr<FileBrowser>>> browsers;
    for (auto it = m_fileBrowsers.cbegin(); it != m_fileBrowsers.cend(); ++it)
        browsers.append({it.key(), it.value()});
    // Sorted by folder, so the questions come in a steady order.
    std::sort(browsers.begin(), browsers.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[folder, browser] : browsers) {
        // Asked afresh for each browser, since its edits may have been saved or dropped while an
        // earlier question was open.
        if (!browser->hasUnsavedChanges())
            continue;
        if (!m_editsQuestion)
            continue;
        const EditsAnswer answer = co_await m_editsQuestion(*browser);
        if (!self)
            co_return false;
        // Answers take effect one by one and are not undone. With folders a, b and c answered
        // save, don't save and cancel, a is saved, b loses its edits, and the result is false.
        switch (answer) {
        case EditsAnswer::cancel: co_return false;
        case EditsAnswer::dontSave: browser->discardEdits(); break;
        case EditsAnswer::save: {
            const bool saved = co_await browser->save(false);
            // A failed save stops everything, so the caller does not move on and drop the text
            // that was not written.
            if (!saved || !self)
                co_return false;
            break;
        }
        }
    }
    co_return true;
}

QCoro::Task<> WorkspaceState::chooseMac(std::optional<PairedPeer> peer)
{
    QPointer<WorkspaceState> self(this);
    // Choosing the Mac already in use asks nothing about edits. The peer is taken by value because
    // it has to outlast the questions below.
    if (targets(peer))
        co_return;
    const bool settled = co_await settleEdits();
    if (!settled || !self)
        co_return;
    switchMac(std::move(peer));
}

bool WorkspaceState::targets(const std::optional<PairedPeer> &peer) const
{
    // No peer on either side means the local target on both. The same id with another key is a
    // different target, which is how a Mac paired again gets a new link.
    return peer.has_value() == m_activePeer.has_value()
        && (!peer || (peer->id == m_activePeer->id && peer->pubKeyAgreement == m_activePeer->pubKeyAgreement));
}

// Lets go of the file browsers without a question; a caller that wants unsaved edits settled does
// that first, as chooseMac() does.
void WorkspaceState::switchMac(std::optional<PairedPeer> peer)
{
    if (targets(peer))
        return;
    m_activePeer = std::move(peer);
    // From here on, answers and waits begun for the former target are dropped when they resume.
    ++m_target;
    // Cleared here because a retry still waiting for the former target returns without touching
    // it; left set, it would block every retry for the new one.
    m_retrying = false;
    m_retryWait = firstListRetry;
    m_restartRetries = 0;
    m_modelsStale = false;
    m_makeLink = m_options.links->maker(m_activePeer ? LinkTarget::peer(*m_activePeer)
                                                     : LinkTarget::local(m_options.localKey));
    makeStores();
    m_fileBrowsers.clear();
    Q_EMIT activePeerChanged();
    // The selection goes before the lists, and the search is emptied before reload(), so the new
    // Mac's first list is unfiltered.
    setSelection(std::nullopt);
    setSessions({});
    setProjects({});
    m_listed = false;
    setError(std::nullopt);
    setSearch({});
    reload(this);
}

QCoro::Task<> WorkspaceState::reload(QPointer<WorkspaceState> self)
{
    const quint64 target = self->m_target;
    // Checked after each wait, as the workspace may be gone or switched by then; a switch starts
    // its own reload().
    const auto current = [&] { return self && self->m_target == target; };
    co_await self->refresh();
    // After a restart the list held is the old OpenCode's, so it is loaded again even if there is
    // one.
    if (current() && self->m_modelsStale)
        co_await self->m_models->load();
    else if (current())
        co_await self->m_models->loadIfNeeded();
    if (current())
        co_await self->m_agents->refresh();
    if (current())
        co_await self->m_commands->refresh();
}

void WorkspaceState::adopt(const QString &sessionID, const Project &project)
{
    if (indexOf(sessionID) < 0) {
        QList<Session> sessions = m_sessions;
        // A new session may not be in the Mac's list yet, so an untitled entry stands at the top
        // until a list brings the real one.
        sessions.prepend(Session{sessionID, std::nullopt, project.worktree, m_options.now()});
        setSessions(std::move(sessions));
    }
    // Set only around this one call, so selectionWasChanged() keeps the pane for the adoption but
    // not for a later pick of the same session.
    m_adopting = sessionID;
    setSelection(WorkspaceSelection::of(m_sessions[indexOf(sessionID)]));
    m_adopting.reset();
}

void WorkspaceState::updateTitle(const QString &sessionID, const QString &title)
{
    const int index = indexOf(sessionID);
    if (index < 0 || m_sessions[index].title == title)
        return;
    // The change is made in a copy because setSessions() compares with m_sessions; edited in
    // place, the lists would be equal and no signal would go out.
    QList<Session> sessions = m_sessions;
    sessions[index].title = title;
    setSessions(std::move(sessions));
}

void WorkspaceState::step(int offset)
{
    // The sidebar's order, group by group: the sessions the person sees above and below.
    QList<Session> order;
    order.reserve(m_sessions.size());
    for (ProjectGroup &group : ProjectGrouping::group(m_projects, m_sessions, m_search))
        order += std::move(group.sessions);
    // Also keeps the clamp below valid, whose upper bound would be -1 for an empty list.
    if (order.isEmpty())
        return;
    // With nothing selected, a step of 1 gives 0 and a step of -1 is clamped to 0, so both land on
    // the first session. In a list of five, a step of 1 from index 4 gives 5 and is clamped back
    // to 4: the ends do not wrap.
    int target = offset > 0 ? offset - 1 : offset;
    if (m_selection && m_selection->isSession()) {
        const auto at = std::find_if(order.cbegin(), order.cend(),
                                     [this](const Session &s) { return s.id == m_selection->session->id; });
        if (at != order.cend())
            target = int(at - order.cbegin()) + offset;
    }
    setSelection(WorkspaceSelection::of(order[std::clamp(target, 0, int(order.size()) - 1)]));
}

void WorkspaceState::foldCommon(const Wire::Event &event)
{
    if (!event.is(Wire::EventKind::failed))
        return;
    setError(event.text);
    // A Mac that no longer accepts this device answers no retry; its words stay shown.
    if (event.refused.value_or(false))
        return;
    // A failure not marked transient still counts as failed, which leads to a retry only in the
    // period after a restart.
    listFailed(event.transient.value_or(false), true);
}

void WorkspaceState::listFailed(bool starting, bool failed)
{
    if (starting || (failed && m_restartRetries > 0))
        retryLists();
}

QCoro::Task<> WorkspaceState::reloadAfterRestart()
{
    // Set before the load, because the store's change handler reads these while the load is
    // awaited: a failure then finds retries left, and a success clears them.
    m_modelsStale = true;
    m_restartRetries = retriesAfterRestart;
    m_retryWait = firstListRetry;
    co_await m_models->load();
}

void WorkspaceState::retryLists()
{
    // Several lists can fail in one reload; they share one retry, and only the first of them uses
    // up a restart retry and doubles the wait.
    if (m_retrying)
        return;
    m_retrying = true;
    if (m_restartRetries > 0)
        --m_restartRetries;
    const std::chrono::milliseconds wait = m_retryWait;
    // The present wait is used first, then doubled for the next: w, 2w, 4w and so on, up to
    // longestListRetry.
    m_retryWait = std::min(m_retryWait * 2, longestListRetry);
    retryListsAfter(this, wait, m_target);
}

QCoro::Task<> WorkspaceState::retryListsAfter(QPointer<WorkspaceState> self, std::chrono::milliseconds wait,
                                              quint64 target)
{
    co_await ownedSleep(self->m_timers, self, wait);
    if (!self || self->m_target != target)
        co_return;
    // Cleared before the reload so that a failure in it can plan the next retry. If it is still
    // clear afterwards, nothing asked for another one.
    self->m_retrying = false;
    co_await reload(self);
    // Everything answered: the next time OpenCode starts, the waits start short again.
    if (self && self->m_target == target && !self->m_retrying)
        self->m_retryWait = firstListRetry;
}

// Request and fold are taken by value, since callers such as rename() do not wait and their locals
// are gone while the answer is still coming.
QCoro::Task<> WorkspaceState::send(QPointer<WorkspaceState> self, Wire::Request request, Fold fold)
{
    const quint64 target = self->m_target;
    std::unique_ptr<EventStream> stream = self->m_makeLink()->stream(request);
    while (std::optional<Wire::Event> event = co_await stream->next()) {
        // Checked before every event, not once, because the workspace can go away or switch during
        // any wait; a late event never reaches the new Mac's state.
        if (!self || self->m_target != target)
            co_return;
        fold(*self, *event);
    }
}

QCoro::Task<> WorkspaceState::refresh()
{
    QPointer<WorkspaceState> self(this);
    const quint64 target = m_target;
    setLoading(true);
    // Cleared before the requests, so an error shown afterwards comes from this round or later.
    setError(std::nullopt);
    co_await loadSessions();
    if (!self || self->m_target != target)
        co_return;
    co_await send(self, Wire::Request(Wire::RequestKind::projects), [](WorkspaceState &s, const Wire::Event &event) {
        if (event.is(Wire::EventKind::projects))
            s.setProjects(event.projects.value_or(QList<Project>{}));
        s.foldCommon(event);
    });
    // A switch meanwhile started its own refresh, which owns the flag now.
    if (self && self->m_target == target)
        self->setLoading(false);
}

QCoro::Task<> WorkspaceState::loadSessions()
{
    QPointer<WorkspaceState> self(this);
    Wire::Request request(Wire::RequestKind::sessions);
    if (!m_search.isEmpty())
        request.search = m_search;
    // A count rather than a flag, as a search and a refresh may overlap. It is lowered even after
    // a switch, so a load cut short does not hold followLoop() back for good.
    ++m_sessionLoads;
    ++m_sessionsChange;
    co_await send(this, std::move(request), [](WorkspaceState &s, const Wire::Event &event) {
        if (event.is(Wire::EventKind::sessions))
            s.setSessions(event.sessions.value_or(QList<Session>{}));
        s.foldCommon(event);
    });
    if (self)
        --self->m_sessionLoads;
}

void WorkspaceState::followSessions(bool on)
{
    if (on == followingSessions())
        return;
    // Raised for on and off alike. If a loop runs with ticket 5, off makes it 6 and on again 7;
    // the old loop wakes, sees 7 and ends, leaving only the new one.
    ++m_followTicket;
    if (on)
        followLoop(this, m_followTicket);
}

QCoro::Task<> WorkspaceState::followLoop(QPointer<WorkspaceState> self, quint64 ticket)
{
    while (self && self->m_followTicket == ticket) {
        co_await ownedSleep(self->m_timers, self, sessionsFollowInterval);
        if (!self || self->m_followTicket != ticket)
            co_return;
        // Not over a list the person asked for, nor before the Mac listed anything.
        if (self->m_loading || self->m_retrying || self->m_sessionLoads > 0 || !self->m_listed)
            continue;
        // Awaited, so a slow answer delays the next quiet list instead of overlapping it.
        co_await listQuietly(self);
    }
}

// Works unseen: it sets no loading flag and leaves out foldCommon(), so a failure shows no error
// and starts no retry.
QCoro::Task<> WorkspaceState::listQuietly(QPointer<WorkspaceState> self)
{
    Wire::Request request(Wire::RequestKind::sessions);
    if (!self->m_search.isEmpty())
        request.search = self->m_search;
    // If this is 7 when the request leaves and a rename makes it 8, the answer is dropped and the
    // next round asks again.
    const quint64 change = self->m_sessionsChange;
    co_await send(self, std::move(request), [change](WorkspaceState &s, const Wire::Event &event) {
        // A rename, a delete or an asked list since it was sent knows better.
        if (event.is(Wire::EventKind::sessions) && s.m_sessionsChange == change)
            s.setSessions(event.sessions.value_or(QList<Session>{}));
    });
}

// Each keystroke takes a new ticket, so typing "ab" quickly starts two waits, of which only the
// second still matches and sends a request.
void WorkspaceState::searchChanged() { runSearch(this, ++m_searchTicket); }

QCoro::Task<> WorkspaceState::runSearch(QPointer<WorkspaceState> self, quint64 ticket)
{
    co_await ownedSleep(self->m_timers, self, searchDelay);
    if (!self || self->m_searchTicket != ticket)
        co_return;
    co_await self->loadSessions();
}

void WorkspaceState::rename(const Session &given, const QString &title)
{
    const Session session = given; // the caller's reference may point into the list changed below
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty())
        return;
    // The new title shows before the Mac answers. A session that is not listed skips this, yet its
    // request is sent all the same.
    if (const int index = indexOf(session.id); index >= 0) {
        QList<Session> sessions = m_sessions;
        sessions[index].title = trimmed;
        setSessions(std::move(sessions));
    }
    Wire::Request request(Wire::RequestKind::sessionRename);
    request.session = session.id;
    request.project = session.directory;
    request.title = trimmed;
    send(this, std::move(request), [](WorkspaceState &s, const Wire::Event &event) { s.foldCommon(event); });
}

void WorkspaceState::remove(const Session &given)
{
    const Session session = given; // the caller's reference may point into the list changed below
    // Found by id, not by value: the caller's copy may be older than the list's, and the
    // list's own copy is what goes back on failure.
    const int index = indexOf(session.id);
    const Session removed = index >= 0 ? m_sessions[index] : session;
    QList<Session> sessions = m_sessions;
    sessions.removeIf([&](const Session &s) { return s.id == session.id; });
    // Besides hiding the row at once, this raises m_sessionsChange, so a quiet list sent before
    // the delete cannot bring it back.
    setSessions(std::move(sessions));
    if (m_selection && m_selection->isSession() && m_selection->session->id == session.id)
        setSelection(std::nullopt);

    Wire::Request request(Wire::RequestKind::sessionDelete);
    request.session = session.id;
    request.project = session.directory;
    send(this, std::move(request), [index, removed](WorkspaceState &s, const Wire::Event &event) {
        s.foldCommon(event);
        // Put back only what was listed, and only once: a reload meanwhile may list it again.
        if (!event.is(Wire::EventKind::failed) || index < 0 || s.indexOf(removed.id) >= 0)
            return;
        QList<Session> restored = s.m_sessions;
        // The list may have shrunk meanwhile: a session removed from index 4 goes to the end, at
        // 2, when only two are left.
        restored.insert(std::min(index, int(restored.size())), removed);
        s.setSessions(std::move(restored));
    });
}

// Nothing changes until the Mac answers with its whole project list, which replaces the one held,
// so a failure leaves nothing to undo.
void WorkspaceState::changeProject(Wire::RequestKind kind, const QString &path)
{
    Wire::Request request(kind);
    request.project = path;
    send(this, std::move(request), [](WorkspaceState &s, const Wire::Event &event) {
        if (event.is(Wire::EventKind::projects))
            s.setProjects(event.projects.value_or(QList<Project>{}));
        s.foldCommon(event);
    });
}

} // namespace kestrel
