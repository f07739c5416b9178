/*
 * Turns the workspace state's projects, sessions, search text and notices into flat row lists,
 * built afresh on each call of placeRows() and projectRows(). Changes travel one way: a state
 * signal or a setter here raises rowsChanged, and the listener asks for the rows again. Group
 * expansion and session limits sit in two hashes keyed by project id, which toggle(), showMore()
 * and revealSelection() write and the row building reads. A non-empty search overrides both hashes
 * without erasing them.
 */
#include "desktop/workspace/sidebarmodel.h"

#include "kit/core/counted.h"

namespace kestrel {

SidebarModel::SidebarModel(WorkspaceState &state, QObject *parent) : QObject(parent), m_state(state)
{
    // Ahead of the rows' own reaction, so one rebuild shows the group already open.
    connect(&m_state, &WorkspaceState::selectionChanged, this, [this] {
        const std::optional<WorkspaceSelection> &selection = m_state.selection();
        // A selection without a session clears the request, so an earlier session that was not
        // listed in time no longer opens its group.
        m_reveal = selection && selection->session ? std::optional<QString>(selection->session->id) : std::nullopt;
        revealSelection();
    });
    // The lists may arrive after the selection, so the search for its row is repeated when they
    // change. Qt calls slots in the order they were connected, so this runs before the rowsChanged
    // forwarding below.
    for (auto signal : {&WorkspaceState::projectsChanged, &WorkspaceState::sessionsChanged})
        connect(&m_state, signal, this, &SidebarModel::revealSelection);
    for (auto signal : {&WorkspaceState::projectsChanged, &WorkspaceState::sessionsChanged,
                        &WorkspaceState::errorChanged, &WorkspaceState::loadingChanged,
                        &WorkspaceState::searchTextChanged, &WorkspaceState::activePeerChanged,
                        &WorkspaceState::pairedMacsChanged})
        connect(&m_state, signal, this, &SidebarModel::rowsChanged);
}

// The grouping is cached and the filter is not, so a new search text costs one matching() pass.
// isSharedWith() compares data pointers, not elements, so the check costs the same for ten
// sessions as for thousands.
QList<ProjectGroup> SidebarModel::groups() const
{
    // Shared data means the very lists grouped last time: any change to them detaches.
    if (!m_grouped || !m_groupedProjects.isSharedWith(m_state.projects()) ||
        !m_groupedSessions.isSharedWith(m_state.sessions())) {
        m_groupedProjects = m_state.projects();
        m_groupedSessions = m_state.sessions();
        m_grouped = ProjectGrouping::group(m_groupedProjects, m_groupedSessions);
    }
    return ProjectGrouping::matching(*m_grouped, m_state.search());
}

QString SidebarModel::projectsHeader() const
{
    return m_state.search().isEmpty() ? QStringLiteral("Projects") : QStringLiteral("Results");
}

bool SidebarModel::isExpanded(const ProjectGroup &group) const
{
    return expandedBy(group, ProjectGrouping::mostRecent(groups()));
}

// Three rules in order: a search opens the group, then a stored choice counts, then the most
// recent group is open by default. A stored false therefore keeps the most recent group folded.
bool SidebarModel::expandedBy(const ProjectGroup &group, const std::optional<ProjectGroup> &recent) const
{
    if (!m_state.search().isEmpty())
        return true;
    if (const auto it = m_toggled.constFind(group.id()); it != m_toggled.cend())
        return *it;
    return recent && recent->id() == group.id();
}

// Outside a search this is a limit that may exceed the group's size: an untouched group of 4 still
// answers 10.
int SidebarModel::visibleCount(const ProjectGroup &group) const
{
    if (!m_state.search().isEmpty())
        return int(group.sessions.size());
    return m_shown.value(group.id(), pageSize);
}

// The pointer refers into the list passed in, so callers keep that list in a local while they use
// it.
const ProjectGroup *SidebarModel::findGroup(const QList<ProjectGroup> &groups, const QString &projectID) const
{
    for (const ProjectGroup &group : groups) {
        if (group.id() == projectID)
            return &group;
    }
    return nullptr;
}

void SidebarModel::toggle(const QString &projectID)
{
    const QList<ProjectGroup> all = groups();
    if (const ProjectGroup *group = findGroup(all, projectID)) {
        m_toggled.insert(projectID, !isExpanded(*group));
        Q_EMIT rowsChanged();
    }
}

void SidebarModel::showMore(const QString &projectID)
{
    const QList<ProjectGroup> all = groups();
    if (const ProjectGroup *group = findGroup(all, projectID)) {
        // Grows from the present limit: an untouched group goes from 10 to 20, then to 30. An id
        // that is no longer listed changes nothing and emits nothing.
        m_shown.insert(projectID, visibleCount(*group) + pageSize);
        Q_EMIT rowsChanged();
    }
}

// Waits for the wanted session to turn up in a group: while the lists are still on their way
// m_reveal stays set, and the next list change tries again. A signal goes out just when the row
// was hidden by folding or by the limit.
void SidebarModel::revealSelection()
{
    if (!m_reveal)
        return;
    for (const ProjectGroup &group : groups()) {
        const auto at = std::find_if(group.sessions.cbegin(), group.sessions.cend(),
                                     [this](const Session &s) { return s.id == *m_reveal; });
        if (at == group.sessions.cend())
            continue;
        // Found once: a group the person folds afterwards stays folded.
        m_reveal.reset();
        const int index = int(at - group.sessions.cbegin());
        bool changed = false;
        if (!isExpanded(group)) {
            m_toggled.insert(group.id(), true);
            changed = true;
        }
        if (index >= visibleCount(group)) {
            // Rounds up to whole pages: index 10 gives (10 / 10 + 1) * 10 = 20 rows, index 23
            // gives 30. Index 9 is within the first page and leaves the limit alone.
            m_shown.insert(group.id(), (index / pageSize + 1) * pageSize);
            changed = true;
        }
        if (changed)
            Q_EMIT rowsChanged();
        return;
    }
}

void SidebarModel::setQuery(const QString &query)
{
    // Stops the echo when the view writes the state's own text back into its search field.
    if (query == m_state.search())
        return;
    m_state.setSearch(query);
    m_state.searchChanged();
}

void SidebarModel::setPendingSources(int count)
{
    m_pendingSources = count;
    Q_EMIT rowsChanged();
}

void SidebarModel::setLocalProblem(std::optional<QString> text)
{
    if (text == m_localProblem)
        return;
    m_localProblem = std::move(text);
    Q_EMIT rowsChanged();
}

// No value means no paired Mac is active, and the view then opens the file picker instead of a
// prompt.
std::optional<SidebarModel::FolderPrompt> SidebarModel::folderPrompt() const
{
    if (!m_state.activePeer())
        return std::nullopt;
    FolderPrompt prompt;
    prompt.title = QStringLiteral("Add a folder on %1").arg(m_state.activePeer()->name);
    return prompt;
}

void SidebarModel::addFolder(const QString &path)
{
    if (m_state.activePeer())
        typedFolderPath.clear();
    // An empty typed path still goes: the Mac's refusal shows in the error row.
    m_state.changeProject(Wire::RequestKind::projectAdd, path);
}

std::optional<QString> SidebarModel::newConversationItem(const Project &project) const
{
    if (project.worktree.isEmpty())
        return std::nullopt;
    return project.scratch.value_or(false) ? QStringLiteral("New Chat") : QStringLiteral("New Session");
}

void SidebarModel::removeProject(const Project &project)
{
    m_state.changeProject(Wire::RequestKind::projectRemove, project.worktree);
}

QList<SidebarModel::Row> SidebarModel::placeRows() const
{
    using Kind = WorkspaceSelection::Kind;
    QList<Row> rows;
    if (const std::optional<Project> scratch = m_state.scratchProject())
        rows.append(Row{RowKind::newChat, QStringLiteral("New Chat"), QStringLiteral("plus.bubble"),
                        WorkspaceSelection::of(*scratch)});
    else if (m_state.listsPending())
        // Its place, until the Mac lists the chats project: the rows under it stay where they are.
        rows.append(Row{RowKind::newChat, QStringLiteral("New Chat"), QStringLiteral("plus.bubble")});
    rows.append(Row{RowKind::place, QStringLiteral("Scheduled"), QStringLiteral("clock.badge"),
                    WorkspaceSelection::page(Kind::schedules)});
    rows.append(Row{RowKind::place, QStringLiteral("MCP Servers"), QStringLiteral("wrench.and.screwdriver"),
                    WorkspaceSelection::page(Kind::mcpServers)});
    // Model sources are this machine's own: a paired Mac's are not reachable from here.
    if (!m_state.activePeer()) {
        Row sources{RowKind::place, QStringLiteral("Model Sources"), QStringLiteral("cpu"),
                    WorkspaceSelection::page(Kind::modelSources)};
        if (m_pendingSources > 0)
            sources.trailing = QString::number(m_pendingSources);
        rows.append(sources);
    }
    return rows;
}

QList<SidebarModel::Row> SidebarModel::projectRows() const
{
    QList<Row> rows;
    // At most one notice is made, and it comes first in the list, which SidebarView::rebuild()
    // counts on when it places it. An error wins over the other two.
    if (m_state.error()) {
        rows.append(Row{RowKind::error, *m_state.error(), QStringLiteral("wifi.exclamationmark")});
    } else if (m_state.loading() && m_state.activePeer() && m_state.sessions().isEmpty() &&
               m_state.projects().isEmpty()) {
        // Finding a Mac that does not answer takes most of a minute: the wait says what it is.
        rows.append(Row{RowKind::status,
                        QStringLiteral("Looking for ") + m_state.activePeer()->name +
                            QStringLiteral(" on the local network, then through the cloud folder (up to a minute)…"),
                        QStringLiteral("ellipsis")});
    } else if (!m_state.activePeer() && m_localProblem) {
        rows.append(Row{RowKind::status, *m_localProblem, QStringLiteral("exclamationmark.triangle")});
    }
    // Until the projects are listed only the notice shows, under the heading: the rows come in
    // at once below everything on screen, which stays where it is.
    if (m_state.listsPending())
        return rows;
    const bool searching = !m_state.search().isEmpty();
    const QList<ProjectGroup> all = groups();
    // Found once for the whole pass: isExpanded() would filter the groups and look for the most
    // recent one again for each header.
    const std::optional<ProjectGroup> recent = searching ? std::nullopt : ProjectGrouping::mostRecent(all);
    // At most every session, and a header, a new-session and a show-more row per group.
    rows.reserve(m_state.sessions().size() + 3 * all.size() + 2);
    for (const ProjectGroup &group : all) {
        const Project &project = group.project;
        const int count = int(group.sessions.size());
        const bool expanded = expandedBy(group, recent);
        Row header{RowKind::groupHeader, project.displayName(), QStringLiteral("chevron.right")};
        header.projectID = group.id();
        header.expanded = expanded;
        // A missing flag counts as known, so "new" needs an explicit false; it then takes the
        // place of the count.
        if (!project.known.value_or(true))
            header.trailing = QStringLiteral("new");
        else if (count > 0 && !expanded)
            header.trailing = QString::number(count);
        header.accessibleText = QStringLiteral("%1, %2, %3")
                                    .arg(header.text, expanded ? QStringLiteral("expanded") : QStringLiteral("collapsed"),
                                         sessionCount(count));
        rows.append(std::move(header));
        if (!expanded)
            continue;
        // The chats project has no such row, as New Chat among the places leads to the same
        // selection.
        if (!searching && !project.worktree.isEmpty() && !project.scratch.value_or(false)) {
            Row fresh{RowKind::newSession, QStringLiteral("New Session"), QStringLiteral("plus"),
                      WorkspaceSelection::of(project)};
            fresh.projectID = group.id();
            rows.append(std::move(fresh));
        }
        // With 23 sessions and a limit of 10, 13 stay hidden and the row reads Show 10 More; at 20
        // it reads Show 3 More; at 30 the clamp gives 23 and no such row is made.
        const int visible = std::min(count, searching ? count : m_shown.value(group.id(), pageSize));
        for (int i = 0; i < visible; ++i) {
            const Session &session = group.sessions[i];
            Row row{RowKind::session, session.title.value_or(QStringLiteral("Untitled session")), {},
                    WorkspaceSelection::of(session)};
            row.projectID = group.id();
            rows.append(std::move(row));
        }
        if (const int hidden = count - visible; hidden > 0) {
            Row more{RowKind::showMore, QStringLiteral("Show %1 More").arg(std::min(hidden, pageSize)),
                     QStringLiteral("ellipsis")};
            more.projectID = group.id();
            more.hidden = hidden;
            more.accessibleText = QStringLiteral("Show more conversations, %1 hidden").arg(hidden);
            rows.append(std::move(more));
        }
    }
    // An empty search result is reported after loading ends, since rows may still arrive before
    // that.
    if (!searching)
        rows.append(Row{RowKind::addFolder, QStringLiteral("Add Folder…"), QStringLiteral("plus")});
    else if (all.isEmpty() && !m_state.loading())
        rows.append(Row{RowKind::noResults, QStringLiteral("No matching projects or sessions")});
    return rows;
}

QString SidebarModel::deleteTitle(const Session &session)
{
    const QString title = session.title.value_or(QString());
    // An absent title and an empty one get the same wording.
    return title.isEmpty() ? QStringLiteral("Delete this untitled session?")
                           : QStringLiteral("Delete \u201C") + title + QStringLiteral("\u201D?");
}

} // namespace kestrel
