#include "desktop/state/localservices.h"

namespace kestrel {

std::optional<QString> LocalServices::phoneName() const
{
    for (auto it = m_clients.crbegin(); it != m_clients.crend(); ++it) {
        if (!it->loopback)
            return it->name;
    }
    return std::nullopt;
}

bool LocalServices::remoteClientNamed(const QString &name) const
{
    return std::any_of(m_clients.cbegin(), m_clients.cend(),
                       [&](const Client &client) { return !client.loopback && client.name == name; });
}

template <typename T>
void LocalServices::assign(T &field, T value)
{
    if (field == value)
        return;
    field = std::move(value);
    Q_EMIT changed();
}

void LocalServices::setOpenCode(OpenCode state) { assign(m_openCode, std::move(state)); }
void LocalServices::setConflict(bool conflict) { assign(m_conflict, conflict); }
void LocalServices::setPaused(bool paused) { assign(m_paused, paused); }
void LocalServices::setClients(QList<Client> clients) { assign(m_clients, std::move(clients)); }
void LocalServices::setPendingModelPlans(int count) { assign(m_pendingModelPlans, count); }
void LocalServices::setRestartNeeded(bool needed) { assign(m_restartNeeded, needed); }
void LocalServices::setReviewRequested(bool requested) { assign(m_reviewRequested, requested); }

} // namespace kestrel
