/*
 * Broadcasts the count as a D-Bus signal and keeps the last count the bus accepted, so that a
 * repeated value costs no message.
 */
#include "desktop/workspace/launcherbadge.h"

#include <QDBusMessage>
#include <QGuiApplication>
#include <QVariantMap>

namespace kestrel {

LauncherBadge::LauncherBadge(QDBusConnection bus, QString appUri) : m_bus(std::move(bus)), m_appUri(std::move(appUri)) {}

QString LauncherBadge::defaultAppUri()
{
    const QString name = QGuiApplication::desktopFileName();
    return QStringLiteral("application://") + (name.isEmpty() ? QStringLiteral("kestrel") : name)
        + QStringLiteral(".desktop");
}

void LauncherBadge::setCount(int count)
{
    count = std::max(count, 0);
    // No badge was ever shown: nothing to take away.
    if (!m_bus.isConnected() || m_sent == count || (!m_sent && count == 0))
        return;
    QDBusMessage update = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/kestrel"),
                                                     QStringLiteral("com.canonical.Unity.LauncherEntry"),
                                                     QStringLiteral("Update"));
    update << m_appUri
           << QVariantMap{{QStringLiteral("count"), qint64(count)}, {QStringLiteral("count-visible"), count > 0}};
    // Stored only after the bus took the message, so a failed send is tried again at the next call
    // with the same count. After 3, a 0 still goes out, with count-visible false.
    if (m_bus.send(update))
        m_sent = count;
}

} // namespace kestrel
