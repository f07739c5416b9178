#pragma once

#include "desktop/conversation/ownercheck.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel {

// The owner check in the window: what the agent asked for, the account's password and
// "Approve", which Enter presses. The typed password leaves the field at each try.
class OwnerPromptDialog : public QDialog {
    Q_OBJECT
public:
    OwnerPromptDialog(OwnerPrompt &prompt, QWidget *parent = nullptr);

    QLineEdit *field() const { return m_field; }
    QPushButton *approveButton() const { return m_approve; }
    QLabel *errorLabel() const { return m_error; }

    // Shows the prompt over `parent` (the active window when null) until it has finished.
    static QCoro::Task<> ask(OwnerPrompt &prompt, QWidget *parent = nullptr);

private:
    void refresh();
    void submit();

    OwnerPrompt &m_prompt;
    QLineEdit *m_field;
    QLabel *m_error;
    QPushButton *m_approve;
};

} // namespace kestrel
