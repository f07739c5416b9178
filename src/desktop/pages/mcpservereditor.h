/*
 * Declares the dialog around an McpServerEditorModel, with accessors for the model and several of
 * the widgets. Edits reach the model through formEdited() and come back through follow().
 */
#pragma once

#include "desktop/pages/mcpservereditormodel.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace kestrel {

// The sheet that adds or edits an MCP server; the form lives in its model.
class McpServerEditor : public QDialog {
    Q_OBJECT
public:
    // Without an existing server the form starts blank for a new one.
    McpServerEditor(McpRegistryStore &store, std::optional<McpServer> existing, QWidget *parent = nullptr);

    McpServerEditorModel &model() { return m_model; }
    QLineEdit *nameField() const { return m_name; }
    QComboBox *typeField() const { return m_type; }
    QPlainTextEdit *commandField() const { return m_command; }
    QPlainTextEdit *environmentField() const { return m_environment; }
    QLineEdit *urlField() const { return m_url; }
    QPlainTextEdit *headersField() const { return m_headers; }
    QLineEdit *timeoutField() const { return m_timeout; }
    QCheckBox *defaultField() const { return m_default; }
    QPushButton *saveButton() const { return m_save; }

private:
    void formEdited();
    void follow();

    // Owned by value, so it ends with the dialog; a save still running then finds its guarded
    // pointer null.
    McpServerEditorModel m_model;
    QLineEdit *m_name;
    QComboBox *m_type;
    QWidget *m_local;
    QPlainTextEdit *m_command;
    QLineEdit *m_cwd;
    QPlainTextEdit *m_environment;
    QWidget *m_remote;
    QLineEdit *m_url;
    QPlainTextEdit *m_headers;
    QCheckBox *m_skipOAuth;
    QLineEdit *m_timeout;
    QCheckBox *m_enabled;
    QCheckBox *m_default;
    QLabel *m_problem;
    QPushButton *m_save;
    // True while follow() writes the widgets; formEdited() then returns at once.
    bool m_following = false;
};

} // namespace kestrel
