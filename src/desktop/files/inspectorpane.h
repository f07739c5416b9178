#pragma once

#include "desktop/files/inspectormodel.h"
#include "desktop/files/openedfilemodel.h"
#include "kit/link/link.h"

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QTabBar;
class QVBoxLayout;

namespace kestrel {

class ChangesPane;
class PermissionCardWidget;
class QuestionCardWidget;
class SessionPaneModel;
class TodoListWidget;

// The inspector column on screen: the tab bar, and below it the chosen tab's content, made
// afresh each time its tab is chosen. The approvals tab binds its cards to the controller as the
// conversation binds its own.
class InspectorPane : public QWidget {
    Q_OBJECT
public:
    InspectorPane(TurnController &turn, MakeLink makeLink, InspectorTab tab, QWidget *parent = nullptr);

    InspectorModel &model() { return m_model; }
    QTabBar *tabBar() const { return m_bar; }
    // What the current tab shows; null where that tab does not show it.
    ChangesPane *changesPane() const { return m_changes; }
    TodoListWidget *todoList() const { return m_todos; }
    PermissionCardWidget *permissionCard() const { return m_permission; }
    QuestionCardWidget *questionCard() const { return m_question; }
    QPlainTextEdit *fileText() const { return m_fileText; }
    OpenedFileModel &openedFile() { return m_file; }

    // A file link or a changed file: shown in the Files tab, at its line.
    void openFile(const FileLinks::Target &target);

private:
    void showTab(InspectorTab tab);
    void refresh();
    void refreshFile();
    QWidget *emptyState(const QString &title, const QString &message);

    InspectorModel m_model;
    MakeLink m_makeLink;
    OpenedFileModel m_file;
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
    QWidget *m_fileEmpty = nullptr;
    QWidget *m_fileShown = nullptr;
    QLabel *m_filePath = nullptr;
    QLabel *m_fileNotice = nullptr;
    QPlainTextEdit *m_fileText = nullptr;
};

// The inspector of one session pane, bound to the workspace's tab and visibility both ways;
// the session pane's InspectorFactory.
QWidget *makeInspector(SessionPaneModel &pane, TurnController &turn, QWidget *parent);

} // namespace kestrel
