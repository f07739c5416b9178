/*
 * Shows one OwnerPrompt as a modal password dialog and keeps the two in step. A typed password
 * goes from the field to the prompt; the prompt's changed signal then redraws the controls, and
 * its finished signal closes the dialog. Closing the dialog first reports a cancel to the prompt.
 * The static ask runs this whole course: it creates the dialog, opens it, waits for the prompt to
 * finish and closes it. The dialog keeps a reference to the prompt, so the prompt must stay alive
 * while the dialog is in use.
 */
#include "desktop/conversation/ownerpromptdialog.h"

#include "desktop/style/designcolors.h"
#include "kit/core/awaitsignal.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrel {

OwnerPromptDialog::OwnerPromptDialog(OwnerPrompt &prompt, QWidget *parent)
    : QDialog(parent), m_prompt(prompt), m_field(new QLineEdit(this)), m_error(new QLabel(this)),
      m_approve(new QPushButton(OwnerPrompt::approveTitle, this))
{
    setWindowTitle(QStringLiteral("Kestrel"));
    setModal(true);
    const bool dark = isDarkPalette(palette());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);

    auto *heading = new QLabel(prompt.reason(), this);
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setWeight(QFont::DemiBold);
    bold.setPointSizeF(bold.pointSizeF() * 1.1);
    heading->setFont(bold);
    column->addWidget(heading);

    if (!prompt.request().isEmpty()) {
        auto *request = new QLabel(prompt.request(), this);
        // A label by default reads text that looks like HTML as markup. Plain text shows the
        // request character for character, so tags in it can't change how it looks.
        request->setTextFormat(Qt::PlainText);
        request->setWordWrap(true);
        request->setTextInteractionFlags(Qt::TextSelectableByMouse);
        request->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        request->setAccessibleName(QStringLiteral("What is approved"));
        request->setContentsMargins(10, 8, 10, 8);
        request->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 8px; color: %2; }")
                                   .arg(styleSheetColor(DesignColors::surface.resolve(dark)),
                                        styleSheetColor(DesignColors::text.resolve(dark))));
        column->addWidget(request);
    }

    auto *instruction = new QLabel(prompt.instruction(), this);
    instruction->setTextFormat(Qt::PlainText);
    instruction->setWordWrap(true);
    column->addWidget(instruction);

    m_field->setEchoMode(QLineEdit::Password);
    m_field->setAccessibleName(QStringLiteral("Password"));
    m_field->setPlaceholderText(QStringLiteral("Password"));
    column->addWidget(m_field);

    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    QPalette danger = m_error->palette();
    danger.setColor(QPalette::WindowText, DesignColors::danger.resolve(dark));
    m_error->setPalette(danger);
    column->addWidget(m_error);

    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(m_approve, QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    // Enter approves: the password is typed, and Enter is how a password prompt is answered.
    m_approve->setDefault(true);
    m_approve->setAutoDefault(true);
    column->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &OwnerPromptDialog::submit);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Cancel, Escape and the window's close button all end in rejected. So does done(Rejected)
    // below, so cancel can also be called on a prompt that is already finishing.
    connect(this, &QDialog::rejected, &prompt, &OwnerPrompt::cancel);
    connect(&prompt, &OwnerPrompt::changed, this, &OwnerPromptDialog::refresh);
    // When the user closes the dialog, it is hidden before rejected reaches the prompt. The
    // finished signal that follows then finds it invisible, and done isn't run a second time.
    connect(&prompt, &OwnerPrompt::finished, this, [this](bool approved) {
        if (isVisible())
            done(approved ? QDialog::Accepted : QDialog::Rejected);
    });
    setMinimumWidth(380);
    refresh();
    m_field->setFocus();
}

// Runs once from the constructor and then at each change of the prompt. Disabling the field while
// a try is checked takes its focus away, so focus is given back when the check ends.
void OwnerPromptDialog::refresh()
{
    const bool checking = m_prompt.checking();
    m_field->setEnabled(!checking);
    m_approve->setEnabled(!checking);
    m_error->setText(m_prompt.error().value_or(QString()));
    m_error->setVisible(m_prompt.error().has_value());
    if (!checking && isVisible())
        m_field->setFocus();
}

void OwnerPromptDialog::submit()
{
    QString typed = m_field->text();
    // QString shares its buffer between copies, and writing to a shared one works on a fresh copy.
    // The field therefore lets go of the text before it is wiped.
    m_field->clear();
    QByteArray secret = typed.toUtf8();
    wipeSecret(typed);
    m_prompt.submit(std::move(secret));
}

QCoro::Task<> OwnerPromptDialog::ask(OwnerPrompt &prompt, QWidget *parent)
{
    // The dialog can be deleted during the wait below, by its own close or with its parent. The
    // QPointer then turns null, where a plain pointer would dangle.
    QPointer<OwnerPromptDialog> dialog = new OwnerPromptDialog(prompt, parent ? parent : QApplication::activeWindow());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // A dialog gone with its window answered nothing: that is no approval.
    QObject::connect(dialog, &QObject::destroyed, &prompt, &OwnerPrompt::cancel);
    dialog->open();
    // The prompt may already be done by now. Its finished signal comes once, so waiting for it
    // after that would never end.
    if (!prompt.done())
        co_await awaitSignal(&prompt, &OwnerPrompt::finished);
    if (dialog)
        dialog->close();
}

} // namespace kestrel
