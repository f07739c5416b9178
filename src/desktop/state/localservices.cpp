/*
 * Keeps the service state that the windows and menus read, and turns it into sentences for the
 * user. Each setter hands its value to assign, which stores it and emits changed() only when it
 * differs from what is held. The text methods cache nothing: they build their wording from the
 * current fields on each call, so a listener calls them again after changed(). bannerText joins
 * the results of the two port texts with the settings notes.
 */
#include "desktop/state/localservices.h"

#include <QStringList>

namespace kestrel {

std::optional<QString> LocalServices::phoneName() const
{
    // Clients are held in connection order, so the search runs from the back: for phone A, phone
    // B, then a loopback client, the result is B.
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
    // Setting an equal value stays silent, so a listener that writes back what it just read starts
    // no signal loop.
    if (field == value)
        return;
    // Stored before the signal, because directly connected slots read the new value through the
    // getters.
    field = std::move(value);
    Q_EMIT changed();
}

void LocalServices::setOpenCode(OpenCode state) { assign(m_openCode, std::move(state)); }
void LocalServices::setConflict(bool conflict) { assign(m_conflict, conflict); }
void LocalServices::setPortConflict(PortConflict conflict) { assign(m_portConflict, std::move(conflict)); }

std::optional<QString> LocalServices::conflictText() const
{
    // The flag alone decides whether there is a text. It and the details are set separately, each
    // with its own changed(), so setting the details first keeps listeners from seeing the flag
    // with old details.
    if (!m_conflict)
        return std::nullopt;
    // Port 0 means not known and gets the general wording; 8080 gives "Port 8080".
    const QString port = m_portConflict.port ? QStringLiteral("Port ") + QString::number(m_portConflict.port)
                                             : QStringLiteral("The server's port");
    const QString holder = m_portConflict.holder.isEmpty() ? QStringLiteral("another program")
                                                            : m_portConflict.holder;
    const QString where = m_portConflict.settingsFile.isEmpty()
                              ? QStringLiteral("the ServerPort setting")
                              : QStringLiteral("ServerPort in ") + m_portConflict.settingsFile;
    return port + QStringLiteral(" is in use by ") + holder +
           QStringLiteral(", so other devices can't reach Kestrel and this window can't reach its own server. "
                          "Quit that program, or choose another port with ") +
           where + QStringLiteral(", then restart Kestrel.");
}

void LocalServices::setToolPortTaken(std::optional<ToolPortTaken> taken) { assign(m_toolPortTaken, std::move(taken)); }

std::optional<QString> LocalServices::toolPortText() const
{
    // The optional is itself the flag here, so state and details arrive in one changed().
    if (!m_toolPortTaken)
        return std::nullopt;
    const ToolPortTaken &taken = *m_toolPortTaken;
    const QString holder = taken.holder.isEmpty() ? QStringLiteral("another program") : taken.holder;
    const QString where = taken.settingsFile.isEmpty()
                              ? QStringLiteral("the McpToolServerPort setting")
                              : QStringLiteral("McpToolServerPort in ") + taken.settingsFile;
    // The 10 seconds are fixed wording, not read from a timer, so a different retry interval needs
    // this text changed too.
    return QStringLiteral("Port ") + QString::number(taken.port) + QStringLiteral(" is in use by ") + holder +
           QStringLiteral(", so OpenCode can't reach Kestrel's own tools. Quit that program (Kestrel tries the port "
                          "again every 10 seconds), or choose another port with ") +
           where + QStringLiteral(" and restart Kestrel.");
}

std::optional<QString> LocalServices::bannerText() const
{
    QStringList lines;
    if (const auto conflict = conflictText())
        lines.append(*conflict);
    if (const auto tools = toolPortText())
        lines.append(*tools);
    for (const SettingsNote &note : m_settingsNotes)
        lines.append(note.text);
    // No value, rather than an empty string, tells the caller there is nothing to show.
    if (lines.isEmpty())
        return std::nullopt;
    return lines.join(u'\n');
}

void LocalServices::setSettingsNotes(QList<SettingsNote> notes) { assign(m_settingsNotes, std::move(notes)); }
void LocalServices::setPaused(bool paused) { assign(m_paused, paused); }
// Replaces the whole list. List equality counts order, so the same clients reordered also emit
// changed(), as phoneName may then differ.
void LocalServices::setClients(QList<Client> clients) { assign(m_clients, std::move(clients)); }
void LocalServices::setPendingModelPlans(int count) { assign(m_pendingModelPlans, count); }
void LocalServices::setRestartNeeded(bool needed) { assign(m_restartNeeded, needed); }
void LocalServices::setReviewRequested(bool requested) { assign(m_reviewRequested, requested); }

} // namespace kestrel
