/*
 * Registers each authenticated link under a fresh id, which the caller keeps and hands back to
 * remove it; both steps stamp the time before emitting changed(), so slots read the new state.
 */
#include "host/link/connectedclients.h"

namespace kestrel {

ConnectedClients::ConnectedClients(Clock clock, QObject *parent) : QObject(parent), m_clock(std::move(clock)) {}

ConnectedClients &ConnectedClients::shared()
{
    // Never deleted, so links that close late in the quit can still reach it.
    static ConnectedClients *instance = new ConnectedClients;
    return *instance;
}

QUuid ConnectedClients::connected(const QString &name, bool loopback)
{
    const Date now = m_clock();
    const QUuid id = QUuid::createUuid();
    m_clients.append(Client{id, name, loopback, now});
    m_lastSeen = now;
    Q_EMIT changed();
    return id;
}

void ConnectedClients::disconnected(const QUuid &id)
{
    m_clients.removeIf([&](const Client &client) { return client.id == id; });
    m_lastSeen = m_clock();
    Q_EMIT changed();
}

std::optional<QString> ConnectedClients::phoneName() const
{
    // Newest is last, hence the backward walk: phone A, phone B, then a loopback client yields B.
    for (auto it = m_clients.crbegin(); it != m_clients.crend(); ++it) {
        if (!it->loopback)
            return it->name;
    }
    return std::nullopt;
}

} // namespace kestrel
