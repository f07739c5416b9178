/*
 * Fetches the server list for one project and optional session, lets the switches be flipped
 * locally, and builds from them the map a prompt carries. load() replaces the rows with the Mac's
 * answer, while toggle() and setAll() edit those rows and send nothing themselves. The count, the
 * label and the map are worked out from the current rows at each call, so there is no cached copy
 * to keep in step.
 */
#include "desktop/state/mcpstore.h"

namespace kestrel {

McpStore::McpStore(QString project, std::optional<QString> session, MakeLink makeLink, QObject *parent)
    : QObject(parent), m_project(std::move(project)), m_session(std::move(session)), m_makeLink(std::move(makeLink))
{
}

QCoro::Task<> McpStore::load()
{
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    Wire::Request request(Wire::RequestKind::mcp);
    request.project = m_project;
    request.session = m_session;
    const bool stayed = co_await readInto(
        m_makeLink()->stream(request), this,
        [this](const Wire::Event &event) {
            if (event.is(Wire::EventKind::failed)) {
                m_error = event.text;
            } else if (event.is(Wire::EventKind::mcp)) {
                // Replaces the rows whole, including switches flipped since the previous list.
                m_servers = event.mcp.value_or(QList<McpServer>{});
                m_loaded = true;
            } else {
                return false;
            }
            return true;
        },
        [this] { Q_EMIT changed(); });
    if (!stayed)
        co_return;
    m_loading = false;
    Q_EMIT changed();
}

void McpStore::toggle(const QString &name)
{
    // Stops at the first match; an unknown name neither marks the switches as touched nor signals
    // a change.
    for (McpServer &server : m_servers) {
        if (server.name == name) {
            server.enabled = !server.enabled;
            m_touched = true;
            Q_EMIT changed();
            return;
        }
    }
}

void McpStore::setAll(bool enabled)
{
    for (McpServer &server : m_servers)
        server.enabled = enabled;
    m_touched = true;
    Q_EMIT changed();
}

int McpStore::enabledCount() const
{
    return int(std::count_if(m_servers.cbegin(), m_servers.cend(), [](const McpServer &s) { return s.enabled; }));
}

QString McpStore::label() const
{
    const int on = enabledCount();
    // With no servers 0 equals 0, so an empty list also reads plain "Tools".
    if (on == m_servers.size())
        return QStringLiteral("Tools");
    return QStringLiteral("Tools %1/%2").arg(on).arg(m_servers.size());
}

std::optional<QMap<QString, bool>> McpStore::toolSwitches() const
{
    // Untouched rows are still sent when the Mac listed some as off: 2 on of 3 gives a map. Once
    // touched, the map is sent even if every server is back on.
    if (!m_loaded || (!m_touched && enabledCount() == m_servers.size()))
        return std::nullopt;
    QMap<QString, bool> switches;
    for (const McpServer &server : m_servers)
        switches.insert(server.name, server.enabled);
    return switches;
}

} // namespace kestrel
