#pragma once

#include <QString>

class QWidget;

namespace kestrel {

// A small modal prompt with one text field, for the sidebar's rename and typed-folder questions.
namespace TextPrompt {

struct Words {
    QString title;
    QString message;     // none when empty
    QString placeholder;
    QString confirm;     // the default button; "Cancel" beside it
};

// True when confirmed; `text` holds what the field held either way, so a cancelled prompt
// keeps what was typed for the next time.
bool ask(QWidget *parent, const Words &words, QString &text);

} // namespace TextPrompt

} // namespace kestrel
