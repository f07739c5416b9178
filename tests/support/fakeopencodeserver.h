#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace kestrel::test {

// One request as the fake server received it.
struct FakeRequest {
    QByteArray method;
    QByteArray target;   // as sent: path and query, still percent-encoded
    QByteArray rawPath;  // target before "?"
    QByteArray rawQuery; // target after "?", empty without one
    QString path;        // rawPath decoded
    QList<std::pair<QString, QString>> query;         // decoded items, in order
    QList<std::pair<QByteArray, QByteArray>> headers; // names lower-cased, in order
    QByteArray body;

    std::optional<QByteArray> header(QByteArrayView name) const;
    std::optional<QString> queryValue(QStringView name) const;
    QJsonValue json() const; // the body as JSON; undefined when empty or not JSON
};

// What the fake answers to one request.
struct FakeReply {
    enum class Kind {
        answer, // status, headers and body at once
        hold,   // no answer until releaseHeld
        stream, // 200 text/event-stream, events sent later with sendEvent
        drop,   // the connection closes without an answer
    };
    Kind kind = Kind::answer;
    int status = 200;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    static FakeReply json(const QJsonValue &value, int status = 200);
    static FakeReply text(QByteArray body, int status = 200);
    static FakeReply empty(int status = 204);
    static FakeReply hold();
    static FakeReply stream();
    static FakeReply drop();
};

// A scriptable stand-in for `opencode serve` on 127.0.0.1: routes by method and decoded path,
// server-sent event streams, held answers, and a log of every request for tests to assert on.
// Out of the box it behaves as a healthy v1 server: GET /global/health answers
// {"healthy": true, "version": version()}, GET /event opens an event stream, /api/info is 404,
// and anything else is 404 with an OpenCode-style error object. Lives on the thread that made it.
class FakeOpenCodeServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<FakeReply(const FakeRequest &)>;

    // Listens at once on 127.0.0.1 (port 0 picks a free one).
    explicit FakeOpenCodeServer(quint16 port = 0, QObject *parent = nullptr);
    ~FakeOpenCodeServer() override;

    quint16 port() const;
    QString version() const { return m_version; }
    void setVersion(QString version) { m_version = std::move(version); }

    // With a password, a request without "Authorization: Basic base64(opencode:password)"
    // gets 401 with an empty body, as the real server answers.
    void setPassword(std::optional<QString> password) { m_password = std::move(password); }
    const std::optional<QString> &password() const { return m_password; }
    // Where a request must carry the password once one is set: given the request and
    // base64("opencode:" + password), whether it does. By default the Authorization header.
    using CredentialCheck = std::function<bool(const FakeRequest &, const QByteArray &credentials)>;
    void setCredentialCheck(CredentialCheck check) { m_credentialCheck = std::move(check); }

    // Routes match the method and the decoded path exactly; a later route replaces an earlier one.
    void route(const QByteArray &method, const QString &path, Handler handler);
    void route(const QByteArray &method, const QString &path, FakeReply reply);
    // Asked when no route matches, before the 404.
    void setFallback(Handler handler) { m_fallback = std::move(handler); }

    // Every request received, in arrival order (rejected ones included).
    const QList<FakeRequest> &requests() const { return m_requests; }
    QList<FakeRequest> requestsTo(const QString &path) const;
    void clearRequests() { m_requests.clear(); }

    // Held answers, oldest first.
    int heldCount() const;
    void releaseHeld(const FakeReply &reply);

    // Open event streams, and what to send on them. `directory` picks the streams whose
    // request carried that directory query item.
    int streamCount() const;
    void sendEvent(const QByteArray &payload);
    void sendEvent(const QJsonObject &event);
    void sendEventTo(const QString &directory, const QByteArray &payload);
    void sendRaw(const QByteArray &bytes); // written as one chunk to every stream
    void closeStreams();

    // Spins the event loop until the condition holds or the time is up.
    static bool waitUntil(const std::function<bool()> &condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

Q_SIGNALS:
    void requestReceived(const kestrel::test::FakeRequest &request);

private:
    struct Connection;
    void accept();
    void readFrom(QTcpSocket *socket);
    void handle(QTcpSocket *socket, FakeRequest request);
    void answer(QTcpSocket *socket, const FakeReply &reply);
    void writeChunk(QTcpSocket *socket, const QByteArray &bytes);
    FakeReply dispatch(const FakeRequest &request);

    QTcpServer *m_server = nullptr;
    QString m_version = QStringLiteral("1.19.5-fake");
    std::optional<QString> m_password;
    CredentialCheck m_credentialCheck;
    QHash<QString, Handler> m_routes; // "METHOD path"
    Handler m_fallback;
    QList<FakeRequest> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_held;
    QList<std::pair<QPointer<QTcpSocket>, FakeRequest>> m_streams;
};

} // namespace kestrel::test
