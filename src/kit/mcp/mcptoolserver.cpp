/*
 * Answers JSON-RPC request bodies for a tool server. A body is parsed on the pool, then its
 * messages are routed in order: route() gives an answer, gives nothing for a notification, or
 * hands back a ToolCall, which handle() runs through call() before going back to the pool for the
 * rest. dispatch() takes the same route for one message that is already parsed, without the pool.
 * The tool list is set in the constructor and only read afterwards, so both threads use it without
 * a lock.
 */
#include "kit/mcp/mcptoolserver.h"

#include "kit/core/background.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

QJsonObject resultEnvelope(const QJsonValue &id, const QJsonObject &result)
{
    return QJsonObject{{u"jsonrpc"_s, u"2.0"_s}, {u"id"_s, id}, {u"result"_s, result}};
}

QJsonObject textContent(const QString &text)
{
    return QJsonObject{{u"content"_s, QJsonArray{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, text}}}}};
}

QByteArray compact(const QJsonDocument &document) { return document.toJson(QJsonDocument::Compact); }

} // namespace

McpToolServer::McpToolServer(QString name, QString version, std::optional<QString> instructions,
                             QList<McpTool> tools)
    : m_name(std::move(name)), m_version(std::move(version)), m_instructions(std::move(instructions)),
      m_tools(std::move(tools))
{
}

// Callers pass a null id when the message had none to read, as JSON-RPC wants the member present
// in an error too.
QJsonObject McpToolServer::errorEnvelope(const QJsonValue &id, int code, const QString &message)
{
    return QJsonObject{{u"jsonrpc"_s, u"2.0"_s},
                       {u"id"_s, id},
                       {u"error"_s, QJsonObject{{u"code"_s, code}, {u"message"_s, message}}}};
}

namespace {

// A body as parsed on the pool: its messages, whether it was a batch, or why it does not read.
struct Parsed {
    QJsonArray messages;
    bool batch = false;
    std::optional<QJsonObject> failure;
};

// Wraps a lone object in an array so that handle() needs only one loop; `batch` remembers which
// form came in. An empty array fails as a whole, so its answer is a single error object and not an
// array.
Parsed parse(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray()))
        return {{}, false, McpToolServer::errorEnvelope(QJsonValue::Null, -32700, u"Parse error"_s)};
    if (document.isObject())
        return {QJsonArray{document.object()}, false, std::nullopt};
    if (document.array().isEmpty())
        return {{}, true, McpToolServer::errorEnvelope(QJsonValue::Null, -32600, u"Invalid Request"_s)};
    return {document.array(), true, std::nullopt};
}

} // namespace

QCoro::Task<std::optional<QByteArray>> McpToolServer::handle(QByteArray body) const
{
    // Keeps the server alive across every suspension below, and the pool's lambda takes its own
    // copy. The server must already be owned by a shared pointer, or shared_from_this() throws.
    const auto self = shared_from_this();
    // Awaited from named tasks: GCC 12 mishandles a temporary awaited in place.
    auto parsing = inBackground([body] { return parse(body); });
    const Parsed parsed = co_await parsing;
    if (parsed.failure)
        co_return compact(QJsonDocument(*parsed.failure));

    // One after another: a batch's calls may depend on the order they were written in. The
    // pool answers a run of messages up to the next tool call, which runs here.
    struct Pass {
        QJsonArray answers;
        qsizetype next = 0;
        std::optional<ToolCall> call;
        std::optional<QByteArray> text; // the whole answer, once every message is answered
    };
    // Moved into the pool and back on each round, so only one thread holds it at a time. For a
    // batch of ping, tools/call, ping: the first round stores one answer and stops with next = 2
    // and the call set; the call's answer is appended here; the second round answers the last ping
    // and sets the text.
    Pass pass;
    for (;;) {
        auto working = inBackground([self, messages = parsed.messages, batch = parsed.batch,
                                     pass = std::move(pass)]() mutable {
            // Moving the call out leaves the optional engaged, so without this reset the loop
            // would never see a round that ended without a call.
            pass.call.reset();
            while (pass.next < messages.size()) {
                // The index moves on before routing, so the next round starts after the tool call
                // and doesn't meet it again.
                Routed routed = self->route(messages.at(pass.next++));
                if (auto *call = std::get_if<ToolCall>(&routed)) {
                    pass.call = std::move(*call);
                    return std::move(pass);
                }
                if (auto &answer = std::get<std::optional<QJsonObject>>(routed))
                    pass.answers.append(*answer);
            }
            // With notifications alone there are no answers and the text stays unset. A body that
            // was not a batch has at most one answer, sent as a bare object.
            if (!pass.answers.isEmpty()) {
                pass.text = batch ? compact(QJsonDocument(pass.answers))
                                  : compact(QJsonDocument(pass.answers.first().toObject()));
            }
            return std::move(pass);
        });
        pass = co_await working;
        if (!pass.call)
            break;
        auto calling = self->call(std::move(*pass.call));
        const QJsonObject answer = co_await calling;
        pass.answers.append(answer);
    }
    co_return pass.text;
}

QCoro::Task<std::optional<QJsonObject>> McpToolServer::dispatch(QJsonValue message) const
{
    const auto self = shared_from_this();
    Routed routed = self->route(message);
    if (auto *call = std::get_if<ToolCall>(&routed)) {
        auto calling = self->call(std::move(*call));
        const QJsonObject answer = co_await calling;
        co_return answer;
    }
    co_return std::get<std::optional<QJsonObject>>(std::move(routed));
}

QCoro::Task<QJsonObject> McpToolServer::call(ToolCall call) const
{
    const auto self = shared_from_this();
    // The index from route() still fits because the list never changes. Only the arguments are
    // moved out, as the id is needed for the answer.
    auto running = self->m_tools.at(call.tool).handler(std::move(call.arguments));
    const Result<QString> text = co_await running;
    if (text)
        co_return resultEnvelope(call.id, textContent(*text));
    // A failing tool is a result the model reads, not a protocol error.
    QJsonObject failed = textContent(text.error().message);
    failed.insert(u"isError"_s, true);
    co_return resultEnvelope(call.id, failed);
}

McpToolServer::Routed McpToolServer::route(const QJsonValue &message) const
{
    const QJsonObject object = message.toObject();
    const bool hasId = message.isObject() && object.contains(u"id"_s);
    const QJsonValue id = hasId ? object.value(u"id"_s) : QJsonValue(QJsonValue::Null);
    const QJsonValue methodValue = object.value(u"method"_s);
    // Checked before the notification test, so a malformed message is answered even without an id:
    // {"method": 5} gets -32600 with a null id.
    if (!message.isObject() || object.value(u"jsonrpc"_s) != QJsonValue(u"2.0"_s) || !methodValue.isString())
        return errorEnvelope(id, -32600, u"Invalid Request"_s);
    // Covers every method, so a tools/call without an id runs nothing. An id that is present but
    // null still counts as an id and gets an answer.
    if (!hasId)
        return std::optional<QJsonObject>();

    const QString method = methodValue.toString();
    const QJsonObject params = object.value(u"params"_s).toObject();
    if (method == u"initialize") {
        // The version the client asks for is echoed back; the default stands in when it is missing
        // or not a string.
        const QJsonValue asked = params.value(u"protocolVersion"_s);
        QJsonObject result{
            {u"protocolVersion"_s, asked.isString() ? asked.toString() : QString(defaultProtocolVersion)},
            {u"capabilities"_s, QJsonObject{{u"tools"_s, QJsonObject()}}},
            {u"serverInfo"_s, QJsonObject{{u"name"_s, m_name}, {u"version"_s, m_version}}},
        };
        if (m_instructions)
            result.insert(u"instructions"_s, *m_instructions);
        return resultEnvelope(id, result);
    }
    if (method == u"ping")
        return resultEnvelope(id, QJsonObject());
    if (method == u"tools/list") {
        QJsonArray list;
        for (const McpTool &tool : m_tools)
            list.append(QJsonObject{{u"name"_s, tool.name},
                                    {u"description"_s, tool.description},
                                    {u"inputSchema"_s, tool.inputSchema}});
        return resultEnvelope(id, QJsonObject{{u"tools"_s, list}});
    }
    if (method == u"tools/call") {
        const QJsonValue name = params.value(u"name"_s);
        if (!name.isString())
            return errorEnvelope(id, -32602, u"Missing tool name"_s);
        // The first match wins if two tools share a name.
        const auto tool = std::find_if(m_tools.cbegin(), m_tools.cend(),
                                       [&](const McpTool &t) { return t.name == name.toString(); });
        if (tool == m_tools.cend())
            return errorEnvelope(id, -32602, u"Unknown tool: "_s + name.toString());
        // Arguments that are missing or not an object reach the handler as an empty object.
        return ToolCall{id, qsizetype(tool - m_tools.cbegin()), params.value(u"arguments"_s).toObject()};
    }
    return errorEnvelope(id, -32601, u"Method not found: "_s + method);
}

} // namespace kestrel
