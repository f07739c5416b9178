#include "desktop/shell/statusmenu.h"

#include "desktop/style/icons.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace kestrel {

StatusMenu::StatusMenu(StatusMenuModel &model, QObject *parent)
    : QObject(parent), m_model(model), m_menu(std::make_unique<QMenu>()), m_tray(new QSystemTrayIcon(this))
{
    m_tray->setToolTip(QStringLiteral("Kestrel"));
    m_tray->setContextMenu(m_menu.get());
    connect(&model, &StatusMenuModel::changed, this, &StatusMenu::rebuild);
    // The paired peers are read, not observed, so a menu about to open reads them again.
    connect(m_menu.get(), &QMenu::aboutToShow, this, &StatusMenu::rebuild);
    rebuild();
}

StatusMenu::~StatusMenu() = default;

void StatusMenu::show()
{
    m_tray->show();
}

void StatusMenu::rebuild()
{
    fill(*m_menu, m_model);
    m_tray->setIcon(Icons::symbol(m_model.symbol()));
}

void StatusMenu::fill(QMenu &menu, StatusMenuModel &model)
{
    using Kind = StatusMenuModel::Item::Kind;
    menu.clear();
    // Text lines are items that cannot be chosen; they are read all the same, so they take the
    // secondary text colour rather than the faint one of disabled items.
    QPalette palette = QApplication::palette(&menu);
    const QColor secondary = palette.color(QPalette::Active, QPalette::PlaceholderText);
    for (const QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, secondary);
    // Styles that etch disabled text draw the etching in this colour: let it vanish.
    palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    menu.setPalette(palette);
    for (const StatusMenuModel::Item &item : model.items()) {
        switch (item.kind) {
        case Kind::divider:
            menu.addSeparator();
            break;
        case Kind::text:
            menu.addAction(item.title)->setEnabled(false);
            break;
        case Kind::button: {
            const StatusMenuModel::Action action = item.action;
            QPointer<StatusMenuModel> target = &model;
            // Queued: the action may rebuild this very menu.
            QObject::connect(menu.addAction(item.title), &QAction::triggered, &model, [target, action] {
                if (target)
                    target->trigger(action);
            }, Qt::QueuedConnection);
            break;
        }
        }
    }
}

} // namespace kestrel
