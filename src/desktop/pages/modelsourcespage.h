/*
 * Declares the settings page that holds its model by value and keeps track of up to three dialogs
 * opened on the model's behalf.
 */
#pragma once

#include "desktop/pages/modelsourceeditor.h"
#include "desktop/pages/modelsourcesmodel.h"
#include "desktop/pages/modelsyncreviewsheet.h"
#include "desktop/pages/settingspage.h"

#include <QMessageBox>
#include <QPointer>

class QComboBox;

namespace kestrel {

// The model sources page: binds to its model and opens the editor, the review sheet and the
// removal confirmation the model asks for.
class ModelSourcesPage : public SettingsPage {
    Q_OBJECT
public:
    explicit ModelSourcesPage(LocalModelSources &store, QWidget *parent = nullptr);
    ModelSourcesPage(LocalModelSources &store, ModelSourcesModel::Options options, QWidget *parent = nullptr);
    ~ModelSourcesPage() override;

    ModelSourcesModel &model() { return m_model; }
    // This and the next two return null while the dialog in question does not exist.
    ModelSourceEditor *editor() const { return m_editor; }
    ModelSyncReviewSheet *reviewSheet() const { return m_review; }
    QMessageBox *confirmation() const { return m_confirmation; }

protected:
    void rebuild() override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *banner(const QString &symbol, const AdaptiveColor &tint, const QString &headline, const QString &text,
                    QPushButton *button);
    QWidget *rowWidget(const ModelSourcesModel::Row &row);
    void addSources();
    void addCheckSettings();
    void follow();

    ModelSourcesModel m_model;
    // These turn null by themselves when a dialog is deleted, as the review sheet is on closing.
    // follow() reads null as "none open", so a plain pointer would leave it testing a dialog that
    // is gone.
    QPointer<ModelSourceEditor> m_editor;
    QPointer<ModelSyncReviewSheet> m_review;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace kestrel
