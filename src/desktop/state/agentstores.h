#pragma once

#include "kit/link/link.h"
#include "kit/model/agentcommand.h"
#include "kit/model/agentinfo.h"
#include "kit/model/agentmodel.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kestrel {

class Settings;

// Where a store keeps the user's choice: this Mac's under the plain key, each paired Mac's
// under its own, so another Mac's list never erases this one's choice.
struct ChoiceKey {
    Settings *settings = nullptr; // nothing is kept when null
    QString peerID;               // empty for this Mac

    QString key(const QString &base) const { return peerID.isEmpty() ? base : base + u'.' + peerID; }
    std::optional<QString> read(const QString &base) const;
    void write(const QString &base, const std::optional<QString> &value) const;
};

// The targeted Mac's models, and the user's choice of one (none: OpenCode's default).
class ModelStore : public QObject {
    Q_OBJECT
public:
    static inline const QString settingsKey = QStringLiteral("kestrelapp.model");

    ModelStore(MakeLink makeLink, ChoiceKey choice, QObject *parent = nullptr);

    const QList<AgentModel> &models() const { return m_models; }
    const std::optional<QString> &defaultID() const { return m_defaultID; }
    bool loading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    // The last load failed because OpenCode was still starting: worth asking again soon.
    bool starting() const { return m_starting; }
    const std::optional<AgentModel> &selected() const { return m_selected; }
    void setSelected(std::optional<AgentModel> model);
    QString label() const;

    QCoro::Task<> load();
    QCoro::Task<> loadIfNeeded();

Q_SIGNALS:
    void changed();

private:
    MakeLink m_makeLink;
    ChoiceKey m_choice;
    QList<AgentModel> m_models;
    std::optional<QString> m_defaultID;
    bool m_loading = false;
    bool m_starting = false;
    std::optional<QString> m_error;
    std::optional<AgentModel> m_selected;
};

// The targeted Mac's agents, and the user's choice of one (none: "build").
class AgentStore : public QObject {
    Q_OBJECT
public:
    static inline const QString settingsKey = QStringLiteral("kestrelapp.agent");

    AgentStore(MakeLink makeLink, ChoiceKey choice, QObject *parent = nullptr);

    const QList<AgentInfo> &agents() const { return m_agents; }
    const std::optional<AgentInfo> &selected() const { return m_selected; }
    bool loading() const { return m_loading; }
    bool starting() const { return m_starting; }
    void setSelected(std::optional<AgentInfo> agent);
    QString label() const;
    // An agent's name with each word capitalised: "build" reads Build.
    static QString displayName(const QString &name);
    bool isPlan() const { return m_selected && m_selected->name == u"plan"; }

    // Loads once: a listed store sends nothing.
    QCoro::Task<> refresh();

Q_SIGNALS:
    void changed();

private:
    MakeLink m_makeLink;
    ChoiceKey m_choice;
    QList<AgentInfo> m_agents;
    std::optional<AgentInfo> m_selected;
    bool m_loading = false;
    bool m_starting = false;
};

// The targeted Mac's slash commands.
class CommandStore : public QObject {
    Q_OBJECT
public:
    explicit CommandStore(MakeLink makeLink, QObject *parent = nullptr);

    const QList<AgentCommand> &commands() const { return m_commands; }
    bool loading() const { return m_loading; }
    bool available() const { return m_available; }
    bool starting() const { return m_starting; }
    void setCommands(QList<AgentCommand> commands);

    QCoro::Task<> refresh();
    // The commands to offer for the text typed after "/": names that start with it first,
    // then names or descriptions that contain it; case aside.
    QList<AgentCommand> matching(const QString &typed) const;

Q_SIGNALS:
    void changed();

private:
    MakeLink m_makeLink;
    QList<AgentCommand> m_commands;
    bool m_loading = false;
    bool m_available = true;
    bool m_starting = false;
};

} // namespace kestrel
