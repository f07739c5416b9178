#pragma once

#include "desktop/state/localservices.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace kestrel {

class PairingStore;

// The tray's menu as data: which items show and what they read, for the current state of the
// local services. Nothing here keeps state of its own; the paired peers are read afresh at every
// build, the services are observed.
class StatusMenuModel : public QObject {
    Q_OBJECT
public:
    enum class Action {
        none,
        reviewModelChanges,
        restartOpenCode,
        openWorkspace,
        openDevices,
        togglePause,
        checkForUpdates,
        quit,
    };

    struct Item {
        enum class Kind { text, button, divider };
        Kind kind = Kind::text;
        QString title;
        Action action = Action::none;
        bool operator==(const Item &) const = default;
    };

    StatusMenuModel(LocalServices &services, PairingStore &peers, QObject *parent = nullptr);

    // Top to bottom. Text lines cannot be chosen; no item has a shortcut.
    QList<Item> items() const;
    // The tray icon's symbol for the current OpenCode state.
    QString symbol() const { return menuBarSymbol(m_services->openCode().kind); }
    static QString menuBarSymbol(LocalServices::OpenCode::Kind kind);

    // The self-update component has no Linux counterpart: its gate stays closed and "Check for
    // Updates…" is never offered unless the wiring says otherwise.
    void setUpdaterPresent(bool present);

    void trigger(Action action);
    // Asked before Quit goes through (unsaved edits in a window); Quit waits for its yes.
    using BeforeQuit = std::function<QCoro::Task<bool>()>;
    void setBeforeQuit(BeforeQuit beforeQuit) { m_beforeQuit = std::move(beforeQuit); }

Q_SIGNALS:
    // The items or the symbol may read differently now.
    void changed();
    void openWorkspaceRequested();
    void openDevicesRequested();
    void checkForUpdatesRequested();

private:
    QPointer<LocalServices> m_services;
    PairingStore &m_peers;
    bool m_updaterPresent = false;
    BeforeQuit m_beforeQuit;
};

} // namespace kestrel
