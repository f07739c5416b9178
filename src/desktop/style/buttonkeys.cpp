#include "desktop/style/buttonkeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>

namespace kestrel {
namespace {

class ReturnPresses final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto *holder = static_cast<QWidget *>(watched);
        QWidget *focused = QApplication::focusWidget();
        auto *button = qobject_cast<QAbstractButton *>(focused);
        if (!button || !(qobject_cast<QPushButton *>(button) || qobject_cast<QToolButton *>(button))
            || !(button == holder || holder->isAncestorOf(button)) || !button->isEnabled())
            return false;
        button->click();
        return true;
    }
};

} // namespace

void pressFocusedButtonOnReturn(QWidget *holder)
{
    holder->installEventFilter(new ReturnPresses(holder));
}

} // namespace kestrel
