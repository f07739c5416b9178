/*
 * Plays a streaming chat completions endpoint on a loopback port, with replies chosen from the
 * request's messages and not from its method or path. Bytes gather per socket until a whole
 * request is there; respond() then picks a tool call, a title or a text and sends it as
 * server-sent events. The connection closes after the reply. Tests steer the choice by putting the
 * strings from callTool() or say() into a user message, which the helpers here find again.
 */
#include "support/modelstub.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace kestrel::test {
namespace {

// Builds one server-sent event. finish is a JSON value so that it can be null while more chunks
// follow; the last chunk carries the reason as a string.
QByteArray chunk(const QJsonObject &delta, const QJsonValue &finish, const QString &model)
{
    const QJsonObject choice{{QStringLiteral("index"), 0},
                             {QStringLiteral("delta"), delta},
                             {QStringLiteral("finish_reason"), finish}};
    const QJsonObject body{{QStringLiteral("id"), QStringLiteral("chatcmpl-stub")},
                           {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
                           {QStringLiteral("created"), 1},
                           {QStringLiteral("model"), model},
                           {QStringLiteral("choices"), QJsonArray{choice}}};
    return "data: " + QJsonDocument(body).toJson(QJsonDocument::Compact) + "\n\n";
}

const QString toolMarker = QStringLiteral("stub-call-tool ");
const QString sayMarker = QStringLiteral("stub-say ");

// Joins the text of the user messages, each piece ended by a newline, so a marker's line stops at
// the end of its message.
QString userText(const QJsonArray &messages)
{
    QString text;
    for (const QJsonValue &message : messages) {
        if (message[QStringLiteral("role")] != QStringLiteral("user"))
            continue;
        const QJsonValue content = message[QStringLiteral("content")];
        if (content.isString())
            text += content.toString() + u'\n';
        // Content may also be a list of parts. For a string toArray() is empty, so nothing is
        // added twice.
        for (const QJsonValue &part : content.toArray())
            text += part[QStringLiteral("text")].toString() + u'\n';
    }
    return text;
}

// The tool and its arguments a user line names, as "stub-call-tool <name> <arguments>".
std::optional<std::pair<QString, QString>> namedTool(const QJsonArray &messages)
{
    const QString text = userText(messages);
    // The first marker counts, so a later one in the same conversation is not reached.
    const qsizetype at = text.indexOf(toolMarker);
    if (at < 0)
        return std::nullopt;
    const QString rest = text.mid(at + toolMarker.size()).section(u'\n', 0, 0);
    const qsizetype space = rest.indexOf(u' ');
    if (space < 0)
        return std::pair(rest, QStringLiteral("{}"));
    // Only the first space splits: "read {"a": 1}" gives the name read and the arguments {"a": 1},
    // inner space kept.
    return std::pair(rest.left(space), rest.mid(space + 1));
}

// The answer the latest user line that asks for one wants, as "stub-say <text>".
std::optional<QString> namedAnswer(const QJsonArray &messages)
{
    const QString text = userText(messages);
    // Unlike the tool marker, the last one counts, so each new user message can ask for a
    // different answer.
    const qsizetype at = text.lastIndexOf(sayMarker);
    if (at < 0)
        return std::nullopt;
    return text.mid(at + sayMarker.size()).section(u'\n', 0, 0);
}

// Sends the whole call in one delta, then an empty delta whose finish reason tells the client to
// run the tool.
QByteArray toolCall(const QString &name, const QString &arguments, const QString &model)
{
    const QJsonObject call{
        {QStringLiteral("index"), 0},
        {QStringLiteral("id"), QStringLiteral("call_stub_1")},
        {QStringLiteral("type"), QStringLiteral("function")},
        {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}}}};
    return chunk(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                             {QStringLiteral("tool_calls"), QJsonArray{call}}},
                 QJsonValue::Null, model)
           + chunk(QJsonObject{}, QStringLiteral("tool_calls"), model);
}

} // namespace

QString ModelStub::callTool(const QString &name, const QJsonObject &arguments)
{
    // Compact JSON holds no raw line breaks, which keeps the arguments on the single line
    // namedTool() reads.
    return toolMarker + name + u' ' + QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
}

QString ModelStub::say(const QString &text)
{
    return sayMarker + text;
}

ModelStub::ModelStub(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    // Port 0 lets the system pick a free port, so several stubs can run side by side.
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QTcpServer::newConnection, this, &ModelStub::accept);
}

ModelStub::~ModelStub() = default;

quint16 ModelStub::port() const
{
    return m_server->serverPort();
}

QString ModelStub::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(port());
}

// The URL carries this stub's port, so the configuration fits this instance alone.
QJsonObject ModelStub::providerConfig() const
{
    const QJsonObject model{{QStringLiteral("name"), QStringLiteral("Stub Model")},
                            {QStringLiteral("tool_call"), true},
                            {QStringLiteral("limit"), QJsonObject{{QStringLiteral("context"), 32000},
                                                                  {QStringLiteral("output"), 4000}}}};
    const QJsonObject options{{QStringLiteral("baseURL"), baseUrl()}, {QStringLiteral("apiKey"), QStringLiteral("stub")}};
    return QJsonObject{{QStringLiteral("stub"),
                        QJsonObject{{QStringLiteral("npm"), QStringLiteral("@ai-sdk/openai-compatible")},
                                    {QStringLiteral("name"), QStringLiteral("Stub")},
                                    {QStringLiteral("options"), options},
                                    {QStringLiteral("models"), QJsonObject{{QStringLiteral("stub-model"), model}}}}}};
}

void ModelStub::accept()
{
    // One signal can stand for several waiting connections, so the queue is drained.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void ModelStub::read(QTcpSocket *socket)
{
    // A request may arrive in several reads, so what came so far is kept on the socket itself.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    // Without a Content-Length header the body counts as empty, which leads to the default answer.
    qsizetype length = 0;
    for (const QByteArray &line : buffer.left(headerEnd).split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.toLower().startsWith("content-length:"))
            length = trimmed.mid(15).trimmed().toLongLong();
    }
    // The 4 is the blank line's "\r\n\r\n". With headerEnd at 120 and a length of 50, the request
    // is whole at 174 bytes.
    if (buffer.size() < headerEnd + 4 + length)
        return;
    socket->setProperty("buffer", QByteArray());
    const QJsonObject body = QJsonDocument::fromJson(buffer.mid(headerEnd + 4, length)).object();
    ++m_requests;
    m_bodies.append(body);
    respond(socket, body);
}

void ModelStub::respond(QTcpSocket *socket, const QJsonObject &body)
{
    const QString model = body.value(QStringLiteral("model")).toString();
    const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
    // The serialized messages cover every role, so the phrases searched for below also match in a
    // system prompt.
    const QString text = QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact));
    // A tool result in the history means the call was already made. Without this check the same
    // call would be asked for again on each turn.
    const bool toolResultSeen = std::any_of(messages.begin(), messages.end(), [](const QJsonValue &m) {
        return m.toObject().value(QStringLiteral("role")).toString() == u"tool";
    });
    const bool titleRequest = text.contains(QStringLiteral("title generator"));

    QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     "Connection: close\r\n\r\n";
    // Markers are ignored for a title request, whose messages may quote the conversation they are
    // in.
    const auto named = titleRequest ? std::nullopt : namedTool(messages);
    if (named && !toolResultSeen) {
        out += toolCall(named->first, named->second, model);
    } else if (!titleRequest && text.contains(QStringLiteral("run bash")) && !toolResultSeen) {
        const QJsonObject arguments{{QStringLiteral("command"), QString::fromLatin1(bashCommand)},
                                    {QStringLiteral("description"), QStringLiteral("Print a marker")}};
        out += toolCall(QStringLiteral("bash"), QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)),
                        model);
    } else {
        const std::optional<QString> asked = titleRequest ? std::nullopt : namedAnswer(messages);
        const QStringList words = titleRequest ? QStringList{QStringLiteral("Stub title")}
                                               : asked.value_or(QString::fromLatin1(answer)).split(u' ');
        QList<QByteArray> pieces;
        for (qsizetype i = 0; i < words.size(); ++i) {
            // The space goes in front of each later word, so "a b c" is sent as "a", " b", " c"
            // and joins up unchanged.
            const QString word = i == 0 ? words[i] : u' ' + words[i];
            pieces.append(chunk(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                            {QStringLiteral("content"), word}},
                                QJsonValue::Null, model));
        }
        // The stop chunk and the end marker form one piece, so the list is never empty and its
        // last write completes the stream.
        pieces.append(chunk(QJsonObject{}, QStringLiteral("stop"), model) + "data: [DONE]\n\n");
        if (wordInterval.count() > 0 && !titleRequest) {
            // The headers go out at once; the timer sends the rest and closes the socket, hence
            // the early return.
            socket->write(out);
            writeSlowly(socket, std::move(pieces));
            return;
        }
        for (const QByteArray &piece : std::as_const(pieces))
            out += piece;
        socket->write(out);
        // Closing waits until the written bytes have been sent.
        socket->disconnectFromHost();
        return;
    }
    // Only the tool calls get here; the text branch has already added its own end marker and
    // returned.
    out += "data: [DONE]\n\n";
    socket->write(out);
    socket->disconnectFromHost();
}

void ModelStub::writeSlowly(QTcpSocket *socket, QList<QByteArray> pieces)
{
    QPointer<QTcpSocket> guarded(socket);
    // Shared because the lambda's captures are const, while takeFirst() has to shrink the list.
    auto rest = std::make_shared<QList<QByteArray>>(std::move(pieces));
    // As a child of the socket, the timer goes away with it when the client disconnects early.
    auto timer = new QTimer(socket);
    timer->setInterval(wordInterval);
    connect(timer, &QTimer::timeout, socket, [guarded, rest, timer] {
        if (!guarded)
            return;
        // The first piece waits one interval too: three words at 50 ms go out at 50, 100 and 150,
        // and the closing piece at 200.
        guarded->write(rest->takeFirst());
        if (rest->isEmpty()) {
            timer->stop();
            guarded->disconnectFromHost();
        }
    });
    timer->start();
}

} // namespace kestrel::test
