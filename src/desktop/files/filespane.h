#pragma once

#include "desktop/files/filespanemodel.h"
#include "desktop/style/motion.h"

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListView;
class QMessageBox;
class QStackedWidget;
class QTimer;
class QButtonGroup;
class QToolButton;
class QPushButton;

namespace kestrel {

class CodeView;
class FileRowsModel;
class FileViewer;
class MarkdownPage;

// The inspector's Files tab on screen: the project tree under a quick-open field, or the open
// file under its path with its edit and save controls, and the prompts about edits. Everything
// it shows comes from its FilesPaneModel; it keeps no state of its own.
class FilesPane : public QWidget {
    Q_OBJECT
public:
    FilesPane(FileBrowser &browser, TurnController *turn, WorkspaceState *state, QWidget *parent = nullptr);

    FilesPaneModel &model() { return m_model; }
    QLineEdit *searchField() const { return m_search; }
    QListView *list() const { return m_list; }
    FileRowsModel *rows() const { return m_rows; }
    FileViewer *viewer() const { return m_viewer; }
    CodeView *code() const;
    MarkdownPage *preview() const;
    QToolButton *previewSegment() const { return m_previewSegment; }
    QToolButton *sourceSegment() const { return m_source; }
    QPushButton *saveButton() const { return m_save; }
    QToolButton *editButton() const { return m_edit; }
    QMessageBox *prompt() const { return m_prompt; }
    // Loading folders' spinners turn on this clock; the list is redrawn while one is shown.
    void setClock(Motion::Clock clock);
    bool turnsSpinners() const;
    // The spinner centred in the area while the root is listed or the search's index is built.
    QWidget *busyMark() const { return m_busy; }
    // The spinner centred in file mode's content area while the file is read.
    QWidget *fileBusyMark() const { return m_fileBusy; }
    // The hairline under file mode's header.
    QWidget *headerDivider() const { return m_divider; }
    // The band over a file gone from the Mac, with its Save Anew.
    QWidget *goneBand() const { return m_gone; }
    QLabel *goneText() const { return m_goneText; }
    QPushButton *saveAnewButton() const { return m_saveAnew; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *treePage();
    QWidget *filePage();
    void connectControls();
    void refresh();
    void refreshTree();
    void refreshFile();
    void refreshPrompt();
    void showViewer();
    void fileMenu(const QString &path, bool folder, const QPoint &at);

    FilesPaneModel m_model;
    QTimer *m_frames;
    bool m_dark = false;
    QStackedWidget *m_modes;
    QLineEdit *m_search;
    QToolButton *m_clear;
    QListView *m_list;
    FileRowsModel *m_rows;
    QLabel *m_notice;
    QWidget *m_busy;
    QLabel *m_busyText;
    QHBoxLayout *m_path;
    QWidget *m_segments;
    QToolButton *m_previewSegment;
    QToolButton *m_source;
    QToolButton *m_edit;
    QPushButton *m_cancel;
    QPushButton *m_save;
    QLabel *m_saving;
    QStackedWidget *m_file;
    FileViewer *m_viewer;
    QLabel *m_fileNotice;
    QWidget *m_fileBusy;
    QWidget *m_divider;
    QWidget *m_gone;
    QLabel *m_goneText;
    QPushButton *m_saveAnew;
    QMessageBox *m_prompt = nullptr;
    FilesPaneModel::Prompt m_shownPrompt = FilesPaneModel::Prompt::none;
    std::optional<QString> m_scrolledTo;
};

} // namespace kestrel
