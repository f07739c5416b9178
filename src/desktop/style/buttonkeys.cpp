#include "desktop/style/buttonkeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

namespace kestrel {
namespace {

bool isReturn(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<const QKeyEvent *>(event);
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
           && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

class ReturnPresses final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!isReturn(event))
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

class ReturnOpensMenus final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!isReturn(event) || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        if (!widget->hasFocus() || !widget->isEnabled())
            return false;
        // Only where Space opens the menu: a split or delayed button's Space presses the button.
        if (auto *tool = qobject_cast<QToolButton *>(widget);
            tool && tool->menu() && tool->popupMode() == QToolButton::InstantPopup) {
            tool->showMenu();
            return true;
        }
        if (auto *push = qobject_cast<QPushButton *>(widget); push && push->menu()) {
            push->showMenu();
            return true;
        }
        return false;
    }
};

} // namespace

void openMenusOnReturn()
{
    static QPointer<ReturnOpensMenus> filter;
    if (!filter && qApp) {
        filter = new ReturnOpensMenus(qApp);
        qApp->installEventFilter(filter);
    }
}

void pressFocusedButtonOnReturn(QWidget *holder)
{
    holder->installEventFilter(new ReturnPresses(holder));
}

} // namespace kestrel
