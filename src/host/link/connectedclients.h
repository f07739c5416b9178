#pragma once

#include "kit/core/date.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace kestrel {

// The authenticated links, in the order they authenticated, for the status menu and the
// Devices window. Bound to the main thread.
class ConnectedClients : public QObject {
    Q_OBJECT
public:
    struct Client {
        QUuid id;
        QString name;  // as the client gave it in its auth line
        bool loopback = false; // came in with the loopback key: this machine's own workspace
        Date since;

        bool operator==(const Client &) const = default;
    };

    using Clock = std::function<Date()>;

    explicit ConnectedClients(Clock clock = &Date::now, QObject *parent = nullptr);

    static ConnectedClients &shared();

    const QList<Client> &clients() const { return m_clients; }
    // The time of the last registration or removal; absent until the first.
    std::optional<Date> lastSeen() const { return m_lastSeen; }

    QUuid connected(const QString &name, bool loopback);
    // Removes every client with that id, none included; lastSeen moves in any case.
    void disconnected(const QUuid &id);

    // The most recently added client that is not this machine's own workspace.
    std::optional<QString> phoneName() const;

Q_SIGNALS:
    void changed();

private:
    Clock m_clock;
    QList<Client> m_clients;
    std::optional<Date> m_lastSeen;
};

} // namespace kestrel
