#pragma once

#include "desktop/shell/statusmenumodel.h"

#include <QObject>

class QMenu;
class QSystemTrayIcon;

namespace kestrel {

// The tray icon and its menu, rebuilt from the model on every change and before it opens.
class StatusMenu : public QObject {
    Q_OBJECT
public:
    explicit StatusMenu(StatusMenuModel &model, QObject *parent = nullptr);
    ~StatusMenu() override;

    // Fills a menu with the model's items; choosing one triggers its action.
    static void fill(QMenu &menu, StatusMenuModel &model);

    void show();
    QMenu &menu() { return *m_menu; }

private:
    void rebuild();

    StatusMenuModel &m_model;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_tray;
};

} // namespace kestrel
