#pragma once

#include "desktop/state/mcpregistrystore.h"
#include "desktop/style/designcolors.h"

#include <QObject>
#include <QPointer>

#include <optional>

namespace kestrel {

// The MCP servers page of the targeted Mac: what each row shows, the banner, placeholder and
// footer, and which sheet or confirmation is open. Every change goes through the store.
class McpServersModel : public QObject {
    Q_OBJECT
public:
    static constexpr QStringView title = u"MCP servers";
    static constexpr QStringView intro =
        u"The tool servers OpenCode on your Mac can reach, and which ones a new conversation starts with. "
        u"Each conversation's own Tools menu still overrides these.";
    static constexpr QStringView restartTitle = u"Restart OpenCode to finish";
    static constexpr QStringView restartText =
        u"The change is live in chats already. Other projects see it once OpenCode restarts, which stops any "
        u"turn that's running.";
    static constexpr QStringView emptyText = u"No MCP servers yet. Add one here, or ask a chat to add it for you.";
    static constexpr QStringView removeMessage =
        u"The server leaves your Mac's opencode.json and is disconnected. Conversations that used its tools "
        u"keep their history.";

    struct Row {
        QString name;
        QString title;                  // "Kestrel tools" for the program's own entry
        std::optional<QString> typeWord; // "local" or "remote"
        QString summary;                // empty when the row has none
        QString statusLine;
        AdaptiveColor statusColor;
        bool failed = false;      // the status line reads in the removal colour
        bool showsSwitch = false; // every row but the program's own
        bool switchOn = true;
        bool hasActions = false;  // Edit and Remove: rows of the global file only
    };

    enum class Placeholder { none, progress, empty };

    // The sheet to show: a new server, or the one being edited.
    struct EditorTarget {
        std::optional<McpServer> server;
        QString identity() const;
    };

    explicit McpServersModel(McpRegistryStore &store, QObject *parent = nullptr);

    McpRegistryStore *store() const { return m_store; }
    QList<Row> rows() const;
    std::optional<QString> errorLine() const;
    bool showsRestartBanner() const;
    bool restartEnabled() const;
    Placeholder placeholder() const;
    std::optional<QString> footer() const;

    static QString statusLine(const McpServer &server);
    static AdaptiveColor statusColor(const McpServer &server);

    // The page came into view: the first load (nothing once loaded).
    void appeared();
    void refresh();
    void setDefault(const QString &name, bool on);
    void restart();

    const std::optional<EditorTarget> &editor() const { return m_editor; }
    void addServer();
    void edit(const QString &name);
    void closeEditor();

    const std::optional<McpServer> &pendingRemove() const { return m_pendingRemove; }
    void askToRemove(const QString &name);
    // Remove "github"?
    QString removeTitle() const;
    void confirmRemove();
    void dismissRemove();

Q_SIGNALS:
    void changed();

private:
    std::optional<McpServer> row(const QString &name) const;

    QPointer<McpRegistryStore> m_store;
    std::optional<EditorTarget> m_editor;
    std::optional<McpServer> m_pendingRemove;
};

} // namespace kestrel
