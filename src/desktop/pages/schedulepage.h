#pragma once

#include "desktop/pages/scheduleeditor.h"
#include "desktop/pages/schedulelistmodel.h"
#include "desktop/pages/settingspage.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>


namespace kestrel {

class ModelStore;

// The scheduled tasks page: binds to its model and opens the editor sheet and the delete
// confirmation the model asks for.
class SchedulePage : public SettingsPage {
    Q_OBJECT
public:
    SchedulePage(ScheduleStore &store, ModelStore &models, QList<Project> projects, ScheduleListModel::Options options,
                 QWidget *parent = nullptr);
    ~SchedulePage() override;

    ScheduleListModel &model() { return m_model; }
    ScheduleEditor *editor() const { return m_editor; }
    QMessageBox *confirmation() const { return m_confirmation; }

protected:
    void rebuild() override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *rowWidget(const ScheduleListModel::Row &row);
    static QString accessibleName(const ScheduleListModel::Row &row);
    // The outcome text, with the chevron of a row that opens its latest run.
    static QString outcomeLine(const ScheduleListModel::Row &row);
    QWidget *suggestionWidget(const ScheduleListModel::Suggestion &suggestion);
    void follow();
    // Only the rows' times moved on: their texts change in place, so an open menu, the keyboard
    // and the pointer stay where they are.
    void followTimes();
    // The chips as far as their change has come; a frame of it restyles only them.
    void styleChips();

    ScheduleListModel m_model;
    QPointer<ModelStore> m_models;
    QList<Project> m_projects;
    QPointer<ScheduleEditor> m_editor;
    QPointer<QMessageBox> m_confirmation;
    QTimer m_chipMotion;
};

} // namespace kestrel
