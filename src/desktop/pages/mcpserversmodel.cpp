/*
 * Turns the store's list of MCP servers into what the page shows, and the page's actions into
 * requests to the store. rows(), placeholder(), footer() and the like are worked out from the
 * store at each call, and the store's changed() is passed on as this model's own, so a listener
 * simply asks again. The state kept here is which editor and which removal question is open;
 * changing either emits changed() as well. The store is held by a guarded pointer: once it is
 * gone, the list is empty and requests are dropped.
 */
#include "desktop/pages/mcpserversmodel.h"

namespace kestrel {

using namespace Qt::StringLiterals;

// The prefix keeps a server named "new" apart from the sheet for a new one: "edit:new" against
// "new".
QString McpServersModel::EditorTarget::identity() const { return server ? u"edit:"_s + server->name : u"new"_s; }

McpServersModel::McpServersModel(McpRegistryStore &store, QObject *parent) : QObject(parent), m_store(&store)
{
    connect(&store, &McpRegistryStore::changed, this, &McpServersModel::changed);
}

// Joins the connection state and an optional note on defaults. A connected server from the global
// file that is off by default reads "Connected · Off in new conversations".
QString McpServersModel::statusLine(const McpServer &server)
{
    QString status;
    if (!server.status) {
        status = u"Not connected"_s;
    } else if (*server.status == u"connected") {
        status = u"Connected"_s;
    } else if (*server.status == u"failed") {
        status = server.error ? u"Failed: "_s + *server.error : u"Failed"_s;
    } else if (*server.status == u"needs_auth") {
        status = u"Needs sign-in (run opencode mcp auth "_s + server.name + u" on the Mac)"_s;
    } else if (*server.status == u"needs_client_registration") {
        status = u"Needs an OAuth client id in its config"_s;
    } else if (*server.status == u"disabled") {
        status = u"Disabled in the config"_s;
    } else {
        // A status not known here is shown as it came.
        status = *server.status;
    }
    std::optional<QString> defaults;
    // The first match wins, so the built-in entry is never described as a project's own.
    if (server.builtin.value_or(false))
        defaults = u"Kestrel's management tools: on in chats, off in projects"_s;
    else if (!server.configured.value_or(false))
        defaults = u"Defined by a project's own config"_s;
    else if (!server.isDefaultEnabled())
        defaults = u"Off in new conversations"_s;
    return defaults ? status + u" \u00B7 "_s + *defaults : status;
}

AdaptiveColor McpServersModel::statusColor(const McpServer &server)
{
    // A missing status becomes empty text, matches none of the cases and ends in the faint colour,
    // as "disabled" does.
    const QString status = server.status.value_or(QString());
    if (status == u"connected")
        return DesignColors::success;
    if (status == u"failed")
        return DesignColors::danger;
    if (status == u"needs_auth" || status == u"needs_client_registration")
        return DesignColors::warning;
    return DesignColors::textFaint;
}

QList<McpServersModel::Row> McpServersModel::rows() const
{
    QList<Row> rows;
    if (!m_store)
        return rows;
    for (const McpServer &server : m_store->servers()) {
        const bool builtin = server.builtin.value_or(false);
        Row row;
        row.name = server.name;
        row.title = builtin ? u"Kestrel tools"_s : server.name;
        row.typeWord = server.type;
        row.summary = server.summary.value_or(QString());
        row.statusLine = statusLine(server);
        row.statusColor = statusColor(server);
        // An empty optional does not equal any text, so a server without a status does not count
        // as failed.
        row.failed = server.status == u"failed"_s;
        row.showsSwitch = !builtin;
        row.switchOn = server.isDefaultEnabled();
        row.hasActions = !builtin && server.configured.value_or(false);
        rows.append(row);
    }
    return rows;
}

std::optional<QString> McpServersModel::errorLine() const { return m_store ? m_store->error() : std::nullopt; }

bool McpServersModel::showsRestartBanner() const { return m_store && m_store->restartNeeded(); }

bool McpServersModel::restartEnabled() const { return m_store && !m_store->loading(); }

McpServersModel::Placeholder McpServersModel::placeholder() const
{
    // Servers already listed rule out a placeholder, so the list stays alone on the page during a
    // reload.
    if (!m_store || !m_store->servers().isEmpty())
        return Placeholder::none;
    if (m_store->loading())
        return Placeholder::progress;
    // After a failure the error line already says why the list is empty.
    return m_store->error() ? Placeholder::none : Placeholder::empty;
}

std::optional<QString> McpServersModel::footer() const
{
    if (!m_store || !m_store->configPath())
        return std::nullopt;
    return u"Servers live in "_s + *m_store->configPath() +
           u" on your Mac. A chat can manage them too: ask it to add or remove a server."_s;
}

void McpServersModel::appeared()
{
    if (m_store)
        m_store->load();
}

void McpServersModel::refresh()
{
    if (m_store)
        m_store->send(Wire::Request(Wire::RequestKind::mcpList));
}

void McpServersModel::setDefault(const QString &name, bool on)
{
    if (m_store)
        m_store->setDefault(name, on);
}

void McpServersModel::restart()
{
    // The check is repeated here because this can be called without going through the button that
    // showsRestartBanner() brings up.
    if (m_store && restartEnabled())
        m_store->restart();
}

// Returns a copy, so an open editor or removal question keeps its server even if the store's list
// changes meanwhile.
std::optional<McpServer> McpServersModel::row(const QString &name) const
{
    if (!m_store)
        return std::nullopt;
    for (const McpServer &server : m_store->servers()) {
        if (server.name == name)
            return server;
    }
    return std::nullopt;
}

void McpServersModel::addServer()
{
    m_editor = EditorTarget{};
    Q_EMIT changed();
}

void McpServersModel::edit(const QString &name)
{
    // A name no longer in the list, for instance from a menu opened earlier, changes nothing and
    // emits nothing.
    if (auto server = row(name)) {
        m_editor = EditorTarget{std::move(server)};
        Q_EMIT changed();
    }
}

void McpServersModel::closeEditor()
{
    // The page closing its dialog leads back here; stopping when nothing is open ends that round
    // without another changed().
    if (!m_editor)
        return;
    m_editor.reset();
    Q_EMIT changed();
}

void McpServersModel::askToRemove(const QString &name)
{
    if (auto server = row(name)) {
        m_pendingRemove = std::move(server);
        Q_EMIT changed();
    }
}

QString McpServersModel::removeTitle() const
{
    return m_pendingRemove ? u"Remove \""_s + m_pendingRemove->name + u"\"?"_s : QString();
}

void McpServersModel::confirmRemove()
{
    if (!m_pendingRemove)
        return;
    Wire::Request request(Wire::RequestKind::mcpRemove);
    // The name is taken before the reset discards the server. The question is cleared and
    // announced before the request goes out, so a second confirmation finds nothing pending.
    request.name = m_pendingRemove->name;
    m_pendingRemove.reset();
    Q_EMIT changed();
    if (m_store)
        m_store->send(std::move(request));
}

void McpServersModel::dismissRemove()
{
    // After confirmRemove() nothing is pending, so a dismissal arriving late has no effect.
    if (!m_pendingRemove)
        return;
    m_pendingRemove.reset();
    Q_EMIT changed();
}

} // namespace kestrel
