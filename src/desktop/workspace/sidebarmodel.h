#pragma once

#include "desktop/state/workspacestate.h"
#include "kit/rules/projectgrouping.h"

#include <QHash>

namespace kestrel {

// The workspace sidebar as rows: new chat, the places, the error (or, while a paired Mac is
// looked for, what is being tried), the project groups with their sessions and show-more rows. The Mac picker's rows are MacPickerModel's. Expansion
// and how many sessions a group shows are view state: kept per project id, across Mac
// switches, never stored.
class SidebarModel : public QObject {
    Q_OBJECT
public:
    static constexpr int pageSize = 10;

    enum class RowKind { newChat, place, error, status, groupHeader, newSession, session, showMore, addFolder, noResults };
    // The error and the status: lines of text, shown whole however many lines they take.
    static bool isNotice(RowKind kind) { return kind == RowKind::error || kind == RowKind::status; }

    struct Row {
        RowKind kind;
        QString text;
        QString symbol;
        std::optional<WorkspaceSelection> selection; // rows without one cannot be selected
        QString projectID;                           // of the group the row belongs to
        QString trailing;                            // a header's count or "new"; a place's badge
        bool expanded = false;
        int hidden = 0;                              // sessions a show-more row still hides
        QString accessibleText;

        bool operator==(const Row &) const = default;
    };

    explicit SidebarModel(WorkspaceState &state, QObject *parent = nullptr);

    QList<ProjectGroup> groups() const;
    QString projectsHeader() const;
    bool isExpanded(const ProjectGroup &group) const;
    int visibleCount(const ProjectGroup &group) const;
    void toggle(const QString &projectID);
    void showMore(const QString &projectID);

    // The list below the top bar, in order (the Mac picker goes between the places and the error).
    QList<Row> placeRows() const;
    QList<Row> projectRows() const;

    // The search field's text; the state asks the Mac once the typing rests.
    void setQuery(const QString &query);
    // Pending model-source plans, shown on "Model Sources".
    void setPendingSources(int count);
    // What is wrong on this Mac though its server answers (its tools' port is taken), shown
    // while the workspace works on this Mac.
    void setLocalProblem(std::optional<QString> text);
    const std::optional<QString> &localProblem() const { return m_localProblem; }

    // "Add Folder…": this Mac picks a folder in the file picker; a paired Mac's folder is typed
    // as that Mac sees it, in a prompt worded here.
    struct FolderPrompt {
        QString title;
        QString message = QStringLiteral("The full path of the folder, as that Mac sees it.");
        QString placeholder = QStringLiteral("~/path/to/project");
    };
    std::optional<FolderPrompt> folderPrompt() const;
    // The typed path survives a cancelled prompt; an added one empties it.
    QString typedFolderPath;
    void addFolder(const QString &path);
    // The group header's context menu: "New Chat" or "New Session" (none without a folder),
    // and whether "Remove from Projects" is offered.
    std::optional<QString> newConversationItem(const Project &project) const;
    static bool removable(const Project &project) { return project.added.value_or(false); }
    void removeProject(const Project &project);
    // A session's "Delete" asks first.
    static QString deleteTitle(const Session &session);
    static constexpr QLatin1StringView deleteMessage{
        "The session and its whole history are removed from your Mac. This can't be undone."};

    WorkspaceState &state() { return m_state; }

Q_SIGNALS:
    void rowsChanged();

private:
    // A session chosen outside the list (the previous and next session commands, a relaunch
    // reopening it) has its row shown: its group opens, and enough of it, once it is listed.
    void revealSelection();
    // Expansion, given the group that opens by default.
    bool expandedBy(const ProjectGroup &group, const std::optional<ProjectGroup> &recent) const;
    const ProjectGroup *findGroup(const QList<ProjectGroup> &groups, const QString &projectID) const;

    WorkspaceState &m_state;
    // The grouping of the lists the state held last time: a keystroke changes neither list,
    // and regrouping 5,000 sessions would cost it its frame.
    mutable QList<Project> m_groupedProjects;
    mutable QList<Session> m_groupedSessions;
    mutable std::optional<QList<ProjectGroup>> m_grouped;
    QHash<QString, bool> m_toggled;
    QHash<QString, int> m_shown;
    int m_pendingSources = 0;
    std::optional<QString> m_localProblem;
    std::optional<QString> m_reveal; // the selected session whose row is not shown yet
};

} // namespace kestrel
