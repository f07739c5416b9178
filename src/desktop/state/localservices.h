#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace kestrel {

// The few services on this machine that the shell reads beside the link: the OpenCode
// supervisor's state, the server's flags, the linked clients and the model sources. The
// start-up wiring keeps it up to date and carries the menu's commands back to them; tests fill
// it by hand. Bound to the main thread.
class LocalServices : public QObject {
    Q_OBJECT
public:
    struct OpenCode {
        enum class Kind { stopped, starting, running, failed };
        Kind kind = Kind::stopped;
        QString line; // the status menu's line, as the supervisor words it
        bool operator==(const OpenCode &) const = default;
    };

    struct Client {
        QString name;
        bool loopback = false; // this machine's own workspace
        bool operator==(const Client &) const = default;
    };

    // Why this machine's server does not listen: its port is held by another process.
    struct PortConflict {
        quint16 port = 0;
        QString holder;       // "kestrel-headless (process 1234)"; empty when not known
        QString settingsFile; // where ServerPort is set
        bool operator==(const PortConflict &) const = default;
    };

    // Why OpenCode can't reach this machine's own tools: their port is held by another process.
    struct ToolPortTaken {
        quint16 port = 0;
        QString holder;       // "kestrel-headless (process 1234)"; empty when not known
        QString settingsFile; // where McpToolServerPort is set
        bool operator==(const ToolPortTaken &) const = default;
    };

    // What the settings file held that Kestrel could not take as it stands.
    struct SettingsNote {
        QString text;  // for the windows
        QString brief; // for the tray, a line or two; empty when only the windows say it
        bool operator==(const SettingsNote &) const = default;
    };

    // What the menu asks of the services. Unset commands do nothing.
    struct Commands {
        std::function<void()> restartOpenCode; // asks first while turns run
        std::function<void(bool paused)> setPaused;
        std::function<void()> requestModelReview;
        std::function<void()> quit; // stops OpenCode, then the application
    };

    using QObject::QObject;

    const OpenCode &openCode() const { return m_openCode; }
    bool conflict() const { return m_conflict; }
    bool paused() const { return m_paused; }
    const PortConflict &portConflict() const { return m_portConflict; }
    // What the windows say while the port is taken, whether or not a tray shows the menu's line.
    std::optional<QString> conflictText() const;
    const std::optional<ToolPortTaken> &toolPortTaken() const { return m_toolPortTaken; }
    // What the windows and the sidebar say while the tools' port is taken.
    std::optional<QString> toolPortText() const;
    const QList<SettingsNote> &settingsNotes() const { return m_settingsNotes; }
    // What the windows' banner says: the taken ports, then each settings note, one a line.
    std::optional<QString> bannerText() const;
    // In the order they connected.
    const QList<Client> &clients() const { return m_clients; }
    int pendingModelPlans() const { return m_pendingModelPlans; }
    bool restartNeeded() const { return m_restartNeeded; }
    // The user asked to review the model sources' pending changes; whoever shows them resets it.
    bool reviewRequested() const { return m_reviewRequested; }

    // The client that connected last and is not this machine's own workspace.
    std::optional<QString> phoneName() const;
    // Whether a client that is not this machine's own workspace goes by this name.
    bool remoteClientNamed(const QString &name) const;

    void setOpenCode(OpenCode state);
    void setConflict(bool conflict);
    void setPortConflict(PortConflict conflict);
    void setToolPortTaken(std::optional<ToolPortTaken> taken);
    void setSettingsNotes(QList<SettingsNote> notes);
    void setPaused(bool paused);
    void setClients(QList<Client> clients);
    void setPendingModelPlans(int count);
    void setRestartNeeded(bool needed);
    void setReviewRequested(bool requested);
    // Configuration changes were applied and OpenCode restarted.
    void announceModelsApplied() { Q_EMIT modelsApplied(); }

    Commands commands;

Q_SIGNALS:
    // After any of the values changed.
    void changed();
    void modelsApplied();

private:
    template <typename T>
    void assign(T &field, T value);

    OpenCode m_openCode;
    bool m_conflict = false;
    PortConflict m_portConflict;
    std::optional<ToolPortTaken> m_toolPortTaken;
    QList<SettingsNote> m_settingsNotes;
    bool m_paused = false;
    QList<Client> m_clients;
    int m_pendingModelPlans = 0;
    bool m_restartNeeded = false;
    bool m_reviewRequested = false;
};

} // namespace kestrel
