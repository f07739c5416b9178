#pragma once

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace kestrel {

// The number of answers waiting, on the application's launcher icon: the launcher-entry signal
// (com.canonical.Unity.LauncherEntry) that KDE's task manager and common docks read. Without a
// session bus it does nothing.
class LauncherBadge {
public:
    explicit LauncherBadge(QDBusConnection bus = QDBusConnection::sessionBus(), QString appUri = defaultAppUri());

    // Shows the count; 0 takes the badge away. Only changes are sent.
    void setCount(int count);

    // "application://" and the application's desktop file name ("kestrel.desktop" unless set).
    static QString defaultAppUri();

private:
    QDBusConnection m_bus;
    QString m_appUri;
    std::optional<int> m_sent;
};

} // namespace kestrel
