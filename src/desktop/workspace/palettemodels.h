#pragma once

#include "desktop/state/workspacestate.h"

#include <variant>

namespace kestrel {

// The Command-K palette: one search over a new chat, the workspace's pages and the Devices
// window, the listed sessions and the slash commands. Picking acts and closes; the window
// makes a new one each time it opens.
class CommandKPaletteModel : public QObject {
    Q_OBJECT
public:
    static constexpr int maxSessions = 6;
    static constexpr int maxCommands = 8;

    // The Devices window, which is no page of the workspace.
    struct Devices {
        bool operator==(const Devices &) const = default;
    };

    struct Entry {
        // Project: the new chat's; WorkspaceSelection: a page of the sidebar's places
        std::variant<Project, Session, AgentCommand, WorkspaceSelection, Devices> payload;
        QString id;
        QString title;
        QString detail; // the second line; empty for none
        QString symbol;

        bool isNewChat() const { return payload.index() == 0; }
    };

    struct Actions {
        std::function<void(const AgentCommand &)> insertCommand;
        std::function<void()> dismiss;
        std::function<void()> openDevices;
    };

    CommandKPaletteModel(WorkspaceState &state, Actions actions, QObject *parent = nullptr);

    const QString &query() const { return m_query; }
    void setQuery(const QString &query);
    int highlighted() const { return m_highlighted; }

    QList<Entry> entries() const;
    // Shown in place of the list when no entry matches.
    static constexpr QLatin1StringView nothingMatches{"No matches"};

    // The highlighted entry without an index.
    void pick(std::optional<int> index = std::nullopt);
    enum class Key { up, down, left, right, enter, escape };
    // True when the key was the palette's.
    bool press(Key key);

Q_SIGNALS:
    void changed();

private:
    WorkspaceState &m_state;
    Actions m_actions;
    QString m_query;
    int m_highlighted = 0;
};

// The slash-command suggestions above the composer, while a command name is being typed.
namespace SlashPalette {

inline const QString nothingMatches = QStringLiteral("No matching command — this will be sent as a message");

struct Row {
    QString title; // "/name"
    QString description;
    QString badge;
    bool operator==(const Row &) const = default;
};

// The suggestions for the composer's text, or none when the palette is not shown.
std::optional<QList<AgentCommand>> suggestions(const QString &composerText, const CommandStore &store);
Row row(const AgentCommand &command);
// The composer's text after a pick: room for arguments when the command takes some.
QString insertion(const AgentCommand &command);

} // namespace SlashPalette

} // namespace kestrel
