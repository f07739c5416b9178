#pragma once

#include "desktop/conversation/cardwidgets.h"
#include "desktop/files/inspectormodel.h"
#include "desktop/state/filebrowser.h"
#include "kit/link/link.h"

#include <QWidget>

#include <memory>

class QPlainTextEdit;
class QTabBar;
class QVBoxLayout;

namespace kestrel {

class ChangesPane;
class FilesPane;
class PermissionCardWidget;
class QuestionCardWidget;
class TodoListWidget;
class WorkspaceState;

// The inspector column on screen: the tab bar, and below it the chosen tab's content, made
// afresh each time its tab is chosen. The approvals tab binds its cards to the controller as the
// conversation binds its own.
class InspectorPane : public QWidget {
    Q_OBJECT
public:
    // The Files tab shows `files`, the project's browser the workspace keeps, or one of its own.
    InspectorPane(TurnController &turn, MakeLink makeLink, InspectorTab tab, QWidget *parent = nullptr,
                  std::shared_ptr<FileBrowser> files = {}, WorkspaceState *state = nullptr);

    InspectorModel &model() { return m_model; }
    QTabBar *tabBar() const { return m_bar; }
    // What the current tab shows; null where that tab does not show it.
    ChangesPane *changesPane() const { return m_changes; }
    TodoListWidget *todoList() const { return m_todos; }
    PermissionCardWidget *permissionCard() const { return m_permission; }
    QuestionCardWidget *questionCard() const { return m_question; }
    FilesPane *filesPane() const { return m_filesPane; }
    // The open file's text, while the Files tab shows it.
    QPlainTextEdit *fileText() const;
    FileBrowser &fileBrowser() { return *m_files; }

    // A file link or a changed file: shown in the Files tab, at its line.
    void openFile(const FileLinks::Target &target);

Q_SIGNALS:
    // A card of the Approvals tab was answered: the keyboard goes back to writing, as it does
    // from the conversation's own cards.
    void answered();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showTab(InspectorTab tab);
    // The Changes tab, when it is the one shown, asks for the changes again.
    void reloadChanges();
    void refresh();
    QWidget *emptyState(const QString &title, const QString &message);

    InspectorModel m_model;
    MakeLink m_makeLink;
    std::shared_ptr<FileBrowser> m_files;
    WorkspaceState *m_state;
    QTabBar *m_bar;
    QVBoxLayout *m_layout;
    QWidget *m_content = nullptr;
    ChangesPane *m_changes = nullptr;
    QWidget *m_planEmpty = nullptr;
    QWidget *m_planList = nullptr;
    TodoListWidget *m_todos = nullptr;
    QWidget *m_approvalsEmpty = nullptr;
    QWidget *m_approvalsList = nullptr;
    PermissionCardWidget *m_permission = nullptr;
    QuestionCardWidget *m_question = nullptr;
    CardTabs m_cardTabs;
    AnsweredRequest m_answered;
    FilesPane *m_filesPane = nullptr;
    bool m_hiddenOnce = false;
};

// The inspector of one turn, bound to the workspace's tab and visibility both ways.
InspectorPane *workspaceInspector(WorkspaceState &state, TurnController &turn, QWidget *parent);

} // namespace kestrel
