#pragma once

#include "kit/core/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrel {

class EventStreamHub;
class OpenCodeEventStream;

// The client of the local OpenCode server: its port, API generation and password, and the one
// request path every call takes. A plain value: copies are independent and it holds no
// connection. Only the supervisor makes one for the rest of the program, while the server runs,
// since port and password change at every launch.
class OpenCodeAdapter {
public:
    enum class API { v1, v2 };
    static QString rawValue(API api);
    static std::optional<API> apiFromRawValue(QStringView raw);

    // The client's own failures, with the text a user sees. Besides the three cases of the
    // client itself, a request can fail in transport (refused, timed out, cancelled) or with
    // an answer that is not JSON; those carry the platform's or the parser's description.
    struct AdapterError {
        enum class Kind { http, unknownCommand, attachment, transport, invalidAnswer };
        Kind kind = Kind::http;
        QString path;   // http: the request path as passed, its own query included
        int status = 0; // http: the HTTP status, 0 when there was no HTTP answer
        QString body;   // http: the error detail
        QString text;   // unknownCommand: the name; attachment, transport, invalidAnswer: the message
        QNetworkReply::NetworkError network = QNetworkReply::NoError; // transport

        static AdapterError http(QString path, int status, QString body);
        static AdapterError unknownCommand(QString name);
        static AdapterError attachment(QString message);
        static AdapterError transport(QNetworkReply::NetworkError error, QString description);
        static AdapterError invalidAnswer(QString path, QString parserError);

        QString description() const;
        Error toError() const { return Error{description()}; }
        bool operator==(const AdapterError &) const = default;
    };

    template <class T>
    using Outcome = Result<T, AdapterError>;

    struct Health {
        bool healthy = false;
        QString version;
        bool operator==(const Health &) const = default;
    };
    struct Detected {
        API api = API::v1;
        QString version;
        bool operator==(const Detected &) const = default;
    };

    // Per-operation limits; each is an inactivity limit, not a total.
    static constexpr std::chrono::seconds healthTimeout{5};
    static constexpr std::chrono::seconds defaultTimeout{30};
    static constexpr std::chrono::seconds addMcpTimeout{60};
    static constexpr std::chrono::seconds commandTimeout{900};

    OpenCodeAdapter(int port, API api = API::v1, std::optional<QString> password = std::nullopt);

    int port() const { return m_port; }
    API api() const { return m_api; }
    void setApi(API api) { m_api = api; }
    const std::optional<QString> &password() const { return m_password; }

    // "Basic " + base64("opencode:" + password); absent without a password.
    std::optional<QByteArray> authorization() const;

    // The one request path. `path` starts with "/", may carry its own query, and has its ids
    // already encoded (encodePathSegment). A directory becomes the last query item. The answer
    // is the parsed JSON (a bare string, number or boolean included), null for an empty body.
    QCoro::Task<Outcome<QJsonValue>> request(QByteArray method, QString path,
                                             std::optional<QString> directory = std::nullopt,
                                             std::optional<QJsonObject> body = std::nullopt,
                                             std::chrono::milliseconds timeout = defaultTimeout) const;

    // The full address of a path on this server, with the directory as its last query item
    // under the API's name for it. Absent when the result is not a valid URL.
    std::optional<QByteArray> address(const QString &path, const std::optional<QString> &directory) const;

    // The text put into an http failure's body: the server's message (and ref), else the
    // start of the body, else "HTTP <status>, no details".
    static QString errorDetail(const QByteArray &body, int status);

    // Whether a failure is worth another try: retryable statuses and transport failures.
    static bool isTransient(const AdapterError &error);

    // GET /global/health (v1) or /api/info (v2).
    QCoro::Task<Outcome<Health>> health() const;
    QCoro::Task<Outcome<Health>> healthV2() const;

    // Which API a freshly started server speaks, and its version; absent when it answers neither.
    static QCoro::Task<std::optional<Detected>> detect(int port, std::optional<QString> password);

    // The server's event stream for a directory (v1) or for everything (v2), shared with every
    // other reader of the same address through the hub (the shared one by default). Sends the
    // Basic authorization like every other request. onConnected runs at most once: when the
    // answer begins, or when the stream ends before that.
    std::unique_ptr<OpenCodeEventStream> events(const QString &directory, std::function<void()> onConnected = {},
                                                EventStreamHub *hub = nullptr) const;

    // A session permission rule that switches an MCP server's tools ("<prefix>_*", "*", allow/deny).
    static bool isToolSwitchRule(const QJsonObject &rule);

    // The value under "data" when the answer wraps one, else the answer itself.
    static QJsonValue unwrapData(const QJsonValue &value);

    // An id or name as one path segment, and a value as one query value, percent-encoded so
    // that the server reads them back unchanged.
    static QByteArray encodePathSegment(QStringView text);
    static QByteArray encodeQueryValue(QStringView text);

    // Parses a 2xx body: empty is null, top-level scalars are accepted.
    static std::optional<QJsonValue> parseAnswer(const QByteArray &body, QString *error = nullptr);

private:
    static QCoro::Task<Outcome<QJsonValue>> send(OpenCodeAdapter adapter, QByteArray method, QString path,
                                                 std::optional<QString> directory,
                                                 std::optional<QJsonObject> body,
                                                 std::chrono::milliseconds timeout);
    static QCoro::Task<Outcome<Health>> probeHealth(OpenCodeAdapter adapter, bool v2);

    int m_port = 0;
    API m_api = API::v1;
    std::optional<QString> m_password;
};

} // namespace kestrel
