/*
 * Builds a modal dialog around a single line of text, runs it until the person answers, and hands
 * the field's text back through the caller's string.
 */
#include "desktop/workspace/textprompt.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrel::TextPrompt {

bool ask(QWidget *parent, const Words &words, QString &text)
{
    // Lives on the stack: the widgets below are its children and are deleted with it on return.
    QDialog dialog(parent);
    dialog.setWindowTitle(words.title);
    auto *column = new QVBoxLayout(&dialog);
    auto *heading = new QLabel(words.title, &dialog);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    column->addWidget(heading);
    if (!words.message.isEmpty()) {
        auto *message = new QLabel(words.message, &dialog);
        message->setWordWrap(true);
        column->addWidget(message);
    }
    auto *field = new QLineEdit(text, &dialog);
    // Typing replaces the old title, as a rename is mostly a new name.
    field->selectAll();
    field->setPlaceholderText(words.placeholder);
    field->setMinimumWidth(300);
    column->addWidget(field);
    auto *buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QDialogButtonBox::Cancel);
    QPushButton *confirm = buttons->addButton(words.confirm, QDialogButtonBox::AcceptRole);
    confirm->setDefault(true);
    // The box turns button roles into signals: the confirm button's AcceptRole ends in accept(),
    // Cancel in reject().
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    column->addWidget(buttons);
    // Blocks in an event loop of its own until the dialog ends; Escape counts as a rejection, so
    // the result is false.
    const bool accepted = dialog.exec() == QDialog::Accepted;
    text = field->text();
    return accepted;
}

} // namespace kestrel::TextPrompt
