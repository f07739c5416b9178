#pragma once

#include "kit/core/result.h"
#include "kit/mcp/httprequestparser.h"
#include "kit/mcp/mcptoolserver.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class QTcpServer;

namespace kestrel {

class Timers;

// The loopback HTTP endpoint of a tool server: accepts connections on 127.0.0.1 only, checks
// the path and the bearer token of every request, and answers each POST with the tool
// server's JSON (200) or, for notifications, 202. Each connection answers its requests one
// at a time in arrival order; connections are served independently, so a slow or silent
// client holds nobody else up. Nothing is buffered for a request before its head shows the
// right path and token; connections are capped, and one that dawdles over a head or sits idle
// is closed. Bound to the main thread.
class McpHTTPListener : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { failed, idle, ready };
        Kind kind = Kind::idle;
        QString message; // failed

        bool operator==(const State &) const = default;
    };

    // Why start() failed, and whether another program holds the port.
    struct StartError {
        QString message;
        bool addressInUse = false;
    };

    // Output queued for a client past this stops reading its requests until it catches up.
    static constexpr qsizetype maxQueuedOutput = 1024 * 1024;
    // How long a refused connection lingers to read what its client still sends, so the 400
    // is not lost to a reset.
    static constexpr std::chrono::milliseconds lingerAfterRefusal{2000};
    // Connections held at once; when full, one that is not being answered makes room.
    static constexpr int maxConnections = 64;
    // A request head (from the connection's start, or from the first byte of a later request)
    // must be complete within this.
    static constexpr std::chrono::milliseconds headDeadline{5000};
    // A connection that neither sends nor waits for an answer for this long is closed.
    static constexpr std::chrono::milliseconds idleTimeout{60000};

    McpHTTPListener(std::shared_ptr<const McpToolServer> server, quint16 port, QString path, QByteArray token,
                    Timers *timers = nullptr, QObject *parent = nullptr);
    ~McpHTTPListener() override;

    // Listens on 127.0.0.1 at the port (0 picks a free one). Nothing when already listening.
    Status<StartError> start();
    void stop();

    const State &state() const { return m_state; }
    // The bound port while listening, else 0.
    quint16 serverPort() const;
    int connectionCount() const;

    // Told of every state change.
    std::function<void(const State &)> onState;
    // The reason given for a request without the right token.
    static constexpr QLatin1StringView badToken{"bad or missing token"};
    // Told why a request or a connection was refused or closed (never the token itself), and
    // the client's address (empty when unknown).
    std::function<void(const QString &reason, const QString &address)> onRefused;

    // The response to one request, as bytes; `address` is the client's, for the refusal log.
    QCoro::Task<QByteArray> respond(HTTPRequest request, QString address = {});

private:
    class Connection;
    friend class Connection;

    void setState(State state);
    void accept(qintptr descriptor);
    bool makeRoom();
    void sweep();
    Timers &timers() const;
    bool authorized(const HTTPRequest &request) const;
    // The answer that refuses a request for its path or its token, judged from its head alone.
    std::optional<QByteArray> refusal(const HTTPRequest &request, const QString &address);
    void refused(const QString &reason, const QString &address);

    std::shared_ptr<const McpToolServer> m_server;
    quint16 m_port;
    QString m_path;
    QByteArray m_expectedAuthorization;
    Timers *m_timers;
    State m_state;
    QTcpServer *m_listener = nullptr;
    QList<QPointer<Connection>> m_connections;
    bool m_sweeping = false;
};

} // namespace kestrel
