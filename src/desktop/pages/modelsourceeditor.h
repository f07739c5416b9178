#pragma once

#include "desktop/pages/modelsourceeditormodel.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel {

// The sheet that adds or edits a model source; the fields live in its model. The key field is
// masked and lets nothing be copied out of it.
class ModelSourceEditor : public QDialog {
    Q_OBJECT
public:
    ModelSourceEditor(LocalModelSources &store, std::optional<ModelSource> existing, QWidget *parent = nullptr);

    ModelSourceEditorModel &model() { return m_model; }
    QLineEdit *baseURLField() const { return m_baseURL; }
    QLineEdit *apiKeyField() const { return m_apiKey; }
    QLineEdit *providerField() const { return m_provider; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *npmField() const { return m_npm; }
    QPushButton *testButton() const { return m_test; }
    QLabel *probeLine() const { return m_probe; }
    QLabel *problemLine() const { return m_problem; }
    QPushButton *saveButton() const { return m_save; }

private:
    void edited();
    void follow();

    ModelSourceEditorModel m_model;
    QLineEdit *m_baseURL;
    QLineEdit *m_apiKey;
    QPushButton *m_test;
    QLabel *m_probe;
    QLineEdit *m_provider;
    QLineEdit *m_name;
    QLineEdit *m_npm;
    QLabel *m_help;
    QLabel *m_problem;
    QPushButton *m_save;
    bool m_following = false;
};

} // namespace kestrel
