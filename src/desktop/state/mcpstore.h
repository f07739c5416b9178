#pragma once

#include "kit/link/link.h"
#include "kit/model/mcpserver.h"

#include <QMap>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kestrel {

// One conversation's MCP servers and the switches that go with its next prompt. Main thread.
class McpStore : public QObject {
    Q_OBJECT
public:
    McpStore(QString project, std::optional<QString> session, MakeLink makeLink, QObject *parent = nullptr);

    const QList<McpServer> &servers() const { return m_servers; }
    bool loading() const { return m_loading; }
    const std::optional<QString> &error() const { return m_error; }
    bool touched() const { return m_touched; }
    bool loaded() const { return m_loaded; }

    // Asks the Mac for the servers; every call sends a new request.
    QCoro::Task<> load();
    void toggle(const QString &name);
    void setAll(bool enabled);

    int enabledCount() const;
    // "Tools" while every server is on, else "Tools 2/3".
    QString label() const;
    // What a prompt sends: nothing before a list arrived or while the user left every
    // server on, else every server's switch.
    std::optional<QMap<QString, bool>> toolSwitches() const;

Q_SIGNALS:
    void changed();

private:
    QString m_project;
    std::optional<QString> m_session;
    MakeLink m_makeLink;
    QList<McpServer> m_servers;
    bool m_loading = false;
    std::optional<QString> m_error;
    bool m_touched = false;
    bool m_loaded = false;
};

} // namespace kestrel
