/*
 * Speaks just enough HTTP/1.1 over a QTcpServer to act as a scripted backend in tests. Each
 * accepted socket gets a buffer; arriving bytes collect there until a whole request can be cut
 * out, logged, announced by signal and matched to a reply. The reply's kind then decides whether
 * the socket is answered, parked, turned into an event stream or aborted. The buffers, parked
 * sockets and streams all refer to the same sockets, and the disconnect handler clears a socket
 * out of all three. Everything runs on the event loop, so a test that blocks must spin it, for
 * instance with waitUntil.
 */
#include "support/fakeopencodeserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

using namespace Qt::Literals::StringLiterals;

namespace kestrel::test {

namespace {

// Bounds what is buffered while the blank line that ends a head has not arrived.
constexpr qsizetype maxHeadBytes = 64 * 1024;
// Bounds the declared content-length, checked before any waiting for the body.
constexpr qsizetype maxBodyBytes = 64 * 1024 * 1024;

// A status without an entry still gives a well-formed status line: 418 is sent as "HTTP/1.1 418
// Status".
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// A "+" stays a "+"; only %XX sequences change.
QString decoded(const QByteArray &raw) { return QUrl::fromPercentEncoding(raw); }

} // namespace

// Stored names are already lower-case, so only the asked name needs lowering. The first of several
// equal headers wins.
std::optional<QByteArray> FakeRequest::header(QByteArrayView name) const
{
    const QByteArray lower = name.toByteArray().toLower();
    for (const auto &[key, value] : headers) {
        if (key == lower)
            return value;
    }
    return std::nullopt;
}

// Names compare case-sensitively and the first match wins. An item without "=" is found with an
// empty value, which differs from the nullopt of a missing item.
std::optional<QString> FakeRequest::queryValue(QStringView name) const
{
    for (const auto &[key, value] : query) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

QJsonValue FakeRequest::json() const
{
    if (body.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    QJsonParseError error{};
    // QJsonDocument takes only an array or object at the top, so the brackets let a scalar body
    // such as true parse as [true]. The size check then rejects a body like "1,2", which would
    // pass as two elements.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + body + ']', &error);
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return doc.array().first();
}

FakeReply FakeReply::json(const QJsonValue &value, int status)
{
    FakeReply reply;
    reply.status = status;
    const QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    if (value.isArray() || value.isObject()) {
        reply.body = doc.toJson(QJsonDocument::Compact);
    } else {
        // Scalars: serialise inside an array and strip the brackets.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // For true the wrapped text is "[true]", 6 bytes, and the 4 from index 1 are kept.
        reply.body = wrapped.mid(1, wrapped.size() - 2);
    }
    reply.headers.append(std::pair<QByteArray, QByteArray>("content-type", "application/json"));
    return reply;
}

FakeReply FakeReply::text(QByteArray body, int status)
{
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.append(std::pair<QByteArray, QByteArray>("content-type", "text/plain; charset=utf-8"));
    return reply;
}

FakeReply FakeReply::empty(int status)
{
    FakeReply reply;
    reply.status = status;
    return reply;
}

// Only the kind matters here; the eventual status and body come from the reply given to
// releaseHeld.
FakeReply FakeReply::hold()
{
    FakeReply reply;
    reply.kind = Kind::hold;
    return reply;
}

// handle writes a fixed head for this kind, so status, headers and body set on the reply have no
// effect.
FakeReply FakeReply::stream()
{
    FakeReply reply;
    reply.kind = Kind::stream;
    return reply;
}

FakeReply FakeReply::drop()
{
    FakeReply reply;
    reply.kind = Kind::drop;
    return reply;
}

FakeOpenCodeServer::FakeOpenCodeServer(quint16 port, QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    // Lets a burst of connections queue up until the event loop gets to accept.
    m_server->setMaxPendingConnections(1000);
    m_server->listen(QHostAddress::LocalHost, port);
    connect(m_server, &QTcpServer::newConnection, this, &FakeOpenCodeServer::accept);
    // The handler reads the version at each request, so a later setVersion shows in the next
    // answer.
    route("GET", QStringLiteral("/global/health"), [this](const FakeRequest &) {
        return FakeReply::json(QJsonObject{{u"healthy"_s, true}, {u"version"_s, m_version}});
    });
    route("GET", QStringLiteral("/event"), FakeReply::stream());
}

// Aborting emits disconnected at once, and its handler edits the socket lists. That has to happen
// here, while those members still exist, and over the copy that keys() returns, since the handler
// removes entries from the hash.
FakeOpenCodeServer::~FakeOpenCodeServer()
{
    for (QTcpSocket *socket : m_buffers.keys())
        socket->abort();
}

quint16 FakeOpenCodeServer::port() const { return m_server->serverPort(); }

void FakeOpenCodeServer::route(const QByteArray &method, const QString &path, Handler handler)
{
    m_routes.insert(QString::fromLatin1(method) + u' ' + path, std::move(handler));
}

void FakeOpenCodeServer::route(const QByteArray &method, const QString &path, FakeReply reply)
{
    // The reply is captured by value and copied out for each request, so the route can answer any
    // number of times.
    route(method, path, [reply](const FakeRequest &) { return reply; });
}

QList<FakeRequest> FakeOpenCodeServer::requestsTo(const QString &path) const
{
    QList<FakeRequest> out;
    for (const FakeRequest &r : m_requests) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

void FakeOpenCodeServer::accept()
{
    // One newConnection signal may stand for several waiting connections, hence the loop.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // The key's presence also marks the socket as live; readFrom checks for it after each
        // request.
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            m_held.removeIf([socket](const QPointer<QTcpSocket> &s) { return !s || s == socket; });
            m_streams.removeIf([socket](const auto &s) { return !s.first || s.first == socket; });
            // The signal comes from inside the socket's own code, so it may not be deleted on the
            // spot.
            socket->deleteLater();
        });
    }
}

void FakeOpenCodeServer::readFrom(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One read may bring several requests, or only part of one. Complete ones are taken in turn
    // and the rest stays buffered for the next readyRead.
    for (;;) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (buffer.size() > maxHeadBytes)
                socket->abort();
            return;
        }
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes.
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3) {
            socket->abort();
            return;
        }
        FakeRequest request;
        request.method = requestLine[0];
        request.target = requestLine[1];
        qint64 length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            // The body is measured by this header alone; without it, or with a value that is not a
            // number, the length is 0.
            if (name == "content-length")
                length = value.toLongLong();
        }
        if (length < 0 || length > maxBodyBytes) {
            socket->abort();
            return;
        }
        // The 4 is the blank line's "\r\n\r\n". "GET / HTTP/1.1" has 14 bytes, so without headers
        // or body 18 are needed. Nothing has been consumed yet, so the head is simply parsed again
        // when more arrives.
        if (buffer.size() < headEnd + 4 + length)
            return;
        request.body = buffer.mid(headEnd + 4, length);
        // Taken out before handle runs, because handle may remove this buffer from the hash.
        buffer.remove(0, headEnd + 4 + length);

        const qsizetype question = request.target.indexOf('?');
        request.rawPath = question < 0 ? request.target : request.target.left(question);
        request.rawQuery = question < 0 ? QByteArray() : request.target.mid(question + 1);
        request.path = decoded(request.rawPath);
        if (!request.rawQuery.isEmpty()) {
            // Split while still encoded, so a %26 or %3D inside a value does not cut it. "a=b=c"
            // gives the value "b=c".
            for (const QByteArray &item : request.rawQuery.split('&')) {
                const qsizetype eq = item.indexOf('=');
                request.query.append({decoded(eq < 0 ? item : item.left(eq)), eq < 0 ? QString() : decoded(item.mid(eq + 1))});
            }
        }
        handle(socket, std::move(request));
        // A held or streaming connection carries nothing further.
        if (!m_buffers.contains(socket) || m_held.contains(socket)
            || std::any_of(m_streams.begin(), m_streams.end(), [socket](const auto &s) { return s.first == socket; }))
            return;
    }
}

FakeReply FakeOpenCodeServer::dispatch(const FakeRequest &request)
{
    // Checked ahead of the routes, so an unknown path also gets 401 when the credentials are
    // missing.
    if (m_password) {
        const QByteArray credentials = QByteArray(QByteArrayLiteral("opencode:") + m_password->toUtf8()).toBase64();
        const bool carried = m_credentialCheck ? m_credentialCheck(request, credentials)
                                               : request.header("authorization") == "Basic " + credentials;
        if (!carried) {
            FakeReply reply = FakeReply::empty(401);
            reply.headers.append(std::pair<QByteArray, QByteArray>("www-authenticate", "Basic realm=\"Secure Area\""));
            return reply;
        }
    }
    const auto it = m_routes.constFind(QString::fromLatin1(request.method) + u' ' + request.path);
    if (it != m_routes.constEnd())
        return (*it)(request);
    if (m_fallback)
        return m_fallback(request);
    return FakeReply::json(QJsonObject{{u"name"_s, u"NotFoundError"_s},
                                       {u"data"_s, QJsonObject{{u"message"_s, QString(u"no route "_s + request.path)}}}},
                           404);
}

void FakeOpenCodeServer::handle(QTcpSocket *socket, FakeRequest request)
{
    // Logged and announced before a reply is chosen, so a directly connected slot can still change
    // the route for this very request.
    m_requests.append(request);
    Q_EMIT requestReceived(request);
    const FakeReply reply = dispatch(request);
    switch (reply.kind) {
    case FakeReply::Kind::answer:
        answer(socket, reply);
        break;
    case FakeReply::Kind::hold:
        m_held.append(socket);
        break;
    case FakeReply::Kind::stream:
        socket->write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                      "transfer-encoding: chunked\r\n\r\n");
        // The request is kept with the socket because sendEventTo selects streams by its query.
        m_streams.append({socket, std::move(request)});
        break;
    case FakeReply::Kind::drop:
        m_buffers.remove(socket);
        socket->abort();
        break;
    }
}

void FakeOpenCodeServer::answer(QTcpSocket *socket, const FakeReply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // The length tells the client where the body ends, so the connection can stay open for another
    // request.
    head += "content-length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    socket->write(head + reply.body);
}

int FakeOpenCodeServer::heldCount() const
{
    return int(std::count_if(m_held.begin(), m_held.end(), [](const auto &s) { return !s.isNull(); }));
}

void FakeOpenCodeServer::releaseHeld(const FakeReply &reply)
{
    // Emptied first, so a disconnect during the writes cannot alter the list being walked.
    const auto held = std::exchange(m_held, {});
    for (const QPointer<QTcpSocket> &socket : held) {
        if (!socket)
            continue;
        answer(socket, reply);
    }
}

int FakeOpenCodeServer::streamCount() const
{
    return int(std::count_if(m_streams.begin(), m_streams.end(), [](const auto &s) { return !s.first.isNull(); }));
}

void FakeOpenCodeServer::writeChunk(QTcpSocket *socket, const QByteArray &bytes)
{
    // A chunk of size 0 would end the whole chunked body.
    if (bytes.isEmpty())
        return;
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
    socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
}

void FakeOpenCodeServer::sendEvent(const QByteArray &payload) { sendRaw("data: " + payload + "\n\n"); }

void FakeOpenCodeServer::sendEvent(const QJsonObject &event)
{
    // Compact output has no line breaks, so the event fits its single data line.
    sendEvent(QJsonDocument(event).toJson(QJsonDocument::Compact));
}

void FakeOpenCodeServer::sendEventTo(const QString &directory, const QByteArray &payload)
{
    for (const auto &[socket, request] : m_streams) {
        if (socket && request.queryValue(u"directory") == directory)
            writeChunk(socket, "data: " + payload + "\n\n");
    }
}

// Bytes go out unframed by event syntax, so a caller can split an event over two calls or send a
// malformed one.
void FakeOpenCodeServer::sendRaw(const QByteArray &bytes)
{
    for (const auto &[socket, request] : m_streams) {
        if (socket)
            writeChunk(socket, bytes);
    }
}

void FakeOpenCodeServer::closeStreams()
{
    // Disconnecting can run the disconnect handler, which edits m_streams, so the loop walks a
    // detached list.
    const auto streams = std::exchange(m_streams, {});
    for (const auto &[socket, request] : streams) {
        if (!socket)
            continue;
        // The zero-size chunk ends the body properly, so the client sees a finished stream and not
        // a broken one.
        socket->write("0\r\n\r\n");
        socket->flush();
        socket->disconnectFromHost();
    }
}

bool FakeOpenCodeServer::waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        // Once time is up the condition gets a last look, as it may have come true during the
        // final spin.
        if (clock.elapsed() > timeout.count())
            return condition();
        QEventLoop loop;
        // Wakes the loop every 2 ms, so the condition is polled even when no other event arrives.
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace kestrel::test
