#pragma once

#include "desktop/files/changesmodel.h"

#include <QWidget>

class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QStackedWidget;
class QToolButton;

namespace kestrel {

class SplitDiffView;

// The Changes tab on screen: the comparison menu, the totals and refresh above; the changed
// files and the chosen file's diff, or what stands in for them, below.
class ChangesPane : public QWidget {
    Q_OBJECT
public:
    ChangesPane(QString project, MakeLink makeLink, QWidget *parent = nullptr);

    ChangesModel &model() { return m_model; }
    QListWidget *fileList() const { return m_list; }
    SplitDiffView *diffView() const { return m_diff; }
    QLabel *emptyLabel() const { return m_empty; }

Q_SIGNALS:
    void openFile(const QString &path);

private:
    void refresh();
    void showMenu(const QPoint &at);

    ChangesModel m_model;
    QComboBox *m_mode;
    QLabel *m_totals;
    QToolButton *m_refresh;
    QStackedWidget *m_body;
    QListWidget *m_list;
    QFrame *m_rule;
    SplitDiffView *m_diff;
    QLabel *m_reading;
    QLabel *m_empty;
    QWidget *m_filesPage;
    QWidget *m_readingPage;
    QWidget *m_emptyPage;
};

} // namespace kestrel
