/*
 * Declares the dialog around a ScheduleEditorModel: follow writes the model's form into the
 * widgets and formEdited reads them back. The accessors lend out the model and some widgets, which
 * the dialog goes on owning.
 */
#pragma once

#include "desktop/pages/scheduleeditormodel.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimeEdit;
class QTimer;

namespace kestrel {

// The sheet that creates or edits a scheduled task; the form lives in its model.
class ScheduleEditor : public QDialog {
    Q_OBJECT
public:
    ScheduleEditor(ScheduleStore &store, ModelStore &models, ScheduleEditorModel::Options options,
                   QWidget *parent = nullptr);

    ScheduleEditorModel &model() { return m_model; }
    QPushButton *saveButton() const { return m_save; }
    QLabel *previewLabel() const { return m_preview; }
    QTimeEdit *timeEdit() const { return m_time; }
    QLabel *timeTitle() const { return m_timeTitle; }
    QComboBox *timingBox() const { return m_timing; }
    QPushButton *modelMenuButton() const { return m_modelMenu; }

private:
    // Reads all input widgets into one new form, whichever of them changed.
    void formEdited();
    void follow();
    void rebuildModelMenu();

    // Held by value, so it ends with the dialog.
    ScheduleEditorModel m_model;
    QLineEdit *m_name;
    QComboBox *m_project;
    QPlainTextEdit *m_prompt;
    QPushButton *m_modelMenu;
    QCheckBox *m_readOnly;
    QComboBox *m_timing;
    QDateTimeEdit *m_runAt;
    QTimeEdit *m_time;
    QLabel *m_timeTitle = nullptr;
    // Reads the preview again once its first run has passed.
    QTimer *m_previewTimer;
    QComboBox *m_weekday;
    QLineEdit *m_cron;
    QLabel *m_preview;
    QLabel *m_problem;
    QPushButton *m_save;
    // Each row holds a title and its field; follow shows those that the timing uses.
    QWidget *m_runAtRow;
    QWidget *m_timeRow;
    QWidget *m_weekdayRow;
    QWidget *m_cronRow;
    // True only while follow sets the widgets.
    bool m_following = false;
};

} // namespace kestrel
