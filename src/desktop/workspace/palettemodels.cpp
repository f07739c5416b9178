/*
 * Turns the query and the workspace state into one flat list, in a fixed order: new chat, places,
 * sessions, slash commands. The list is not stored: each call builds it again, so an index holds
 * only against the state of that moment, and picking checks its range first. Typing and the arrow
 * keys move one highlighted index, and changed() tells a view to read again. The slash functions
 * at the end keep no state and work from their arguments alone.
 */
#include "desktop/workspace/palettemodels.h"

#include "kit/rules/slashinput.h"

namespace kestrel {

CommandKPaletteModel::CommandKPaletteModel(WorkspaceState &state, Actions actions, QObject *parent)
    : QObject(parent), m_state(state), m_actions(std::move(actions))
{
}

void CommandKPaletteModel::setQuery(const QString &query)
{
    m_query = query;
    // The old index would point at some other entry of the new list, so the highlight returns to
    // the top.
    m_highlighted = 0;
    Q_EMIT changed();
}

QList<CommandKPaletteModel::Entry> CommandKPaletteModel::entries() const
{
    QList<Entry> out;
    const QString q = m_query.toLower();
    if (const std::optional<Project> scratch = m_state.scratchProject();
        scratch && (q.isEmpty() || QStringLiteral("new chat").contains(q)))
        out.append(Entry{*scratch, QStringLiteral("new-chat"), QStringLiteral("New Chat"),
                         QStringLiteral("A conversation outside any project"), QStringLiteral("plus.bubble")});

    // The sidebar's places, and the Devices window its Macs section opens: found by name, so
    // the keyboard reaches them without the sidebar. Only for a typed query: the empty one
    // lists what is most often wanted, the recent sessions.
    struct Place {
        QString title;
        QString symbol;
        std::optional<WorkspaceSelection::Kind> page; // none: the Devices window
    };
    QList<Place> places{{QStringLiteral("Scheduled"), QStringLiteral("clock.badge"), WorkspaceSelection::Kind::schedules},
                        {QStringLiteral("MCP Servers"), QStringLiteral("wrench.and.screwdriver"),
                         WorkspaceSelection::Kind::mcpServers}};
    // Only this Mac's model sources can be edited, as in the sidebar.
    if (!m_state.activePeer())
        places.append({QStringLiteral("Model Sources"), QStringLiteral("cpu"), WorkspaceSelection::Kind::modelSources});
    if (m_actions.openDevices)
        places.append({QStringLiteral("Devices"), QStringLiteral("macbook"), std::nullopt});
    for (const Place &place : places) {
        // Any part of the title matches, whatever its case: "serv" finds "MCP Servers".
        if (q.isEmpty() || !place.title.toLower().contains(q))
            continue;
        // Starts as the Devices window; a place that has a page replaces the payload below.
        Entry entry{Devices{}, QString(), place.title, QString(), place.symbol};
        if (place.page)
            entry.payload = WorkspaceSelection::page(*place.page);
        // Gives "place-mcp-servers" for "MCP Servers".
        entry.id = u"place-" + place.title.toLower().replace(u' ', u'-');
        out.append(std::move(entry));
    }

    int sessions = 0;
    for (const Session &session : m_state.sessions()) {
        // The limit counts matches, not sessions looked at, so a match far down the state's list
        // is still found while fewer than six came before it.
        if (sessions == maxSessions)
            break;
        // A session without a title counts as empty text here, so it is listed for the empty query
        // alone.
        if (!q.isEmpty() && !session.title.value_or(QString()).toLower().contains(q))
            continue;
        ++sessions;
        QString folder;
        if (session.directory) {
            // "/home/me/site" shows as "site"; "/" has no parts and is shown whole.
            const QStringList parts = session.directory->split(u'/', Qt::SkipEmptyParts);
            folder = parts.isEmpty() ? *session.directory : parts.last();
        }
        out.append(Entry{session, u"session-" + session.id, session.title.value_or(QStringLiteral("Untitled session")),
                         folder, QStringLiteral("bubble.left.and.text.bubble.right")});
    }

    for (const AgentCommand &command : m_state.commands().matching(m_query).mid(0, maxCommands))
        out.append(Entry{command, u"command-" + command.name, u'/' + command.name, command.description.value_or(QString()),
                         QStringLiteral("command")});
    return out;
}

void CommandKPaletteModel::pick(std::optional<int> index)
{
    // An index from a view must count rows in the order of entries(). One out of range picks
    // nothing, yet the palette still closes.
    const int at = index.value_or(m_highlighted);
    const QList<Entry> all = entries();
    if (at >= 0 && at < all.size()) {
        const auto &payload = all[at].payload;
        if (const auto *project = std::get_if<Project>(&payload))
            m_state.setSelection(WorkspaceSelection::of(*project));
        else if (const auto *session = std::get_if<Session>(&payload))
            m_state.setSelection(WorkspaceSelection::of(*session));
        else if (const auto *page = std::get_if<WorkspaceSelection>(&payload))
            m_state.setSelection(*page);
        else if (std::holds_alternative<Devices>(payload)) {
            // Closed first, so the palette hands focus back before the other window takes it.
            const std::function<void()> open = m_actions.openDevices;
            // The callback above is a copy and no member is read after this call, so it can still
            // run if dismissing destroys the model.
            if (m_actions.dismiss)
                m_actions.dismiss();
            if (open)
                open();
            return;
        } else if (m_actions.insertCommand)
            m_actions.insertCommand(std::get<AgentCommand>(payload));
    }
    if (m_actions.dismiss)
        m_actions.dismiss();
}

// Left and right are handed back to the caller. Enter and escape return before changed(), since
// neither moves the highlight.
bool CommandKPaletteModel::press(Key key)
{
    switch (key) {
    case Key::up: m_highlighted = std::max(m_highlighted - 1, 0); break;
    // With no entries this leaves -1, which picks nothing.
    case Key::down: m_highlighted = std::min(m_highlighted + 1, int(entries().size()) - 1); break;
    case Key::enter: pick(); return true;
    case Key::escape:
        if (m_actions.dismiss)
            m_actions.dismiss();
        return true;
    case Key::left:
    case Key::right: return false;
    }
    Q_EMIT changed();
    return true;
}

namespace SlashPalette {

std::optional<QList<AgentCommand>> suggestions(const QString &composerText, const CommandStore &store)
{
    // Trimmed first, so a picked command with room for its arguments still lists it.
    const std::optional<QString> name = SlashInput::partial(composerText.trimmed());
    // No value means no command name is being typed; an empty list means one is, but nothing
    // matches it.
    if (!name)
        return std::nullopt;
    return store.matching(*name);
}

Row row(const AgentCommand &command)
{
    Row r{u'/' + command.name, command.description.value_or(QString()), {}};
    // A subtask outranks the source, so it reads "subagent" wherever it came from; the plain
    // source "command" gets no badge.
    if (command.subtask.value_or(false))
        r.badge = QStringLiteral("subagent");
    else if (command.source && *command.source != u"command")
        r.badge = *command.source;
    return r;
}

QString insertion(const AgentCommand &command)
{
    return u'/' + command.name + (command.hasHints() ? QStringLiteral(" ") : QString());
}

} // namespace SlashPalette

} // namespace kestrel
