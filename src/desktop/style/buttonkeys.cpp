#include "desktop/style/buttonkeys.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

namespace kestrel {
namespace {

constexpr const char *staysProperty = "kestrelStaysOnEscape";

bool plain(const QKeyEvent *key)
{
    return (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

class ButtonKeys final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        const auto *key = static_cast<const QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && plain(key))
            return press(widget);
        // A key nothing inside the window took reaches the window itself last.
        if (widget->isWindow() && (key->matches(QKeySequence::Close) || (key->key() == Qt::Key_Escape && plain(key))))
            return close(widget);
        return false;
    }

private:
    // Seen once, by the button that has the keyboard, before it goes up to its window.
    static bool press(QWidget *widget)
    {
        if (!widget->hasFocus() || !widget->isEnabled())
            return false;
        if (auto *tool = qobject_cast<QToolButton *>(widget)) {
            // Only where Space opens the menu: a split or delayed button's Space presses the button.
            if (tool->menu() && tool->popupMode() == QToolButton::InstantPopup)
                tool->showMenu();
            else
                tool->click();
            return true;
        }
        if (auto *push = qobject_cast<QPushButton *>(widget)) {
            if (push->menu())
                push->showMenu();
            else
                push->click();
            return true;
        }
        return false;
    }

    static bool close(QWidget *window)
    {
        if (qobject_cast<QDialog *>(window) || window->property(staysProperty).toBool()
            || window->windowType() == Qt::Popup || !window->isVisible())
            return false;
        window->close();
        return true;
    }
};

} // namespace

void installButtonKeys()
{
    static QPointer<ButtonKeys> filter;
    if (!filter && qApp) {
        filter = new ButtonKeys(qApp);
        qApp->installEventFilter(filter);
    }
}

void staysOpenOnEscape(QWidget *window) { window->setProperty(staysProperty, true); }

} // namespace kestrel
