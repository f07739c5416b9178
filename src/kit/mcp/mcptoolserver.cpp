#include "kit/mcp/mcptoolserver.h"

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

QJsonObject McpToolServer::errorEnvelope(const QJsonValue &id, int code, const QString &message)
{
    return QJsonObject{{u"jsonrpc"_s, u"2.0"_s},
                       {u"id"_s, id},
                       {u"error"_s, QJsonObject{{u"code"_s, code}, {u"message"_s, message}}}};
}

QCoro::Task<std::optional<QByteArray>> McpToolServer::handle(QByteArray body) const
{
    const auto self = shared_from_this();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || (!document.isObject() && !document.isArray()))
        co_return compact(QJsonDocument(errorEnvelope(QJsonValue::Null, -32700, u"Parse error"_s)));

    if (document.isObject()) {
        auto answer = co_await self->dispatch(document.object());
        if (!answer)
            co_return std::nullopt;
        co_return compact(QJsonDocument(*answer));
    }
    const QJsonArray batch = document.array();
    if (batch.isEmpty())
        co_return compact(QJsonDocument(errorEnvelope(QJsonValue::Null, -32600, u"Invalid Request"_s)));
    // One after another: a batch's calls may depend on the order they were written in.
    QJsonArray answers;
    for (const QJsonValue &message : batch) {
        if (auto answer = co_await self->dispatch(message))
            answers.append(*answer);
    }
    if (answers.isEmpty())
        co_return std::nullopt;
    co_return compact(QJsonDocument(answers));
}

QCoro::Task<std::optional<QJsonObject>> McpToolServer::dispatch(QJsonValue message) const
{
    const auto self = shared_from_this();
    const QJsonObject object = message.toObject();
    const bool hasId = message.isObject() && object.contains(u"id"_s);
    const QJsonValue id = hasId ? object.value(u"id"_s) : QJsonValue(QJsonValue::Null);
    const QJsonValue methodValue = object.value(u"method"_s);
    if (!message.isObject() || object.value(u"jsonrpc"_s) != QJsonValue(u"2.0"_s) || !methodValue.isString())
        co_return errorEnvelope(id, -32600, u"Invalid Request"_s);
    if (!hasId)
        co_return std::nullopt;

    const QString method = methodValue.toString();
    const QJsonObject params = object.value(u"params"_s).toObject();
    if (method == u"initialize") {
        const QJsonValue asked = params.value(u"protocolVersion"_s);
        QJsonObject result{
            {u"protocolVersion"_s, asked.isString() ? asked.toString() : QString(defaultProtocolVersion)},
            {u"capabilities"_s, QJsonObject{{u"tools"_s, QJsonObject()}}},
            {u"serverInfo"_s, QJsonObject{{u"name"_s, self->m_name}, {u"version"_s, self->m_version}}},
        };
        if (self->m_instructions)
            result.insert(u"instructions"_s, *self->m_instructions);
        co_return resultEnvelope(id, result);
    }
    if (method == u"ping")
        co_return resultEnvelope(id, QJsonObject());
    if (method == u"tools/list") {
        QJsonArray list;
        for (const McpTool &tool : self->m_tools)
            list.append(QJsonObject{{u"name"_s, tool.name},
                                    {u"description"_s, tool.description},
                                    {u"inputSchema"_s, tool.inputSchema}});
        co_return resultEnvelope(id, QJsonObject{{u"tools"_s, list}});
    }
    if (method == u"tools/call") {
        const QJsonValue name = params.value(u"name"_s);
        if (!name.isString())
            co_return errorEnvelope(id, -32602, u"Missing tool name"_s);
        const auto tool = std::find_if(self->m_tools.cbegin(), self->m_tools.cend(),
                                       [&](const McpTool &t) { return t.name == name.toString(); });
        if (tool == self->m_tools.cend())
            co_return errorEnvelope(id, -32602, u"Unknown tool: "_s + name.toString());
        const Result<QString> text = co_await tool->handler(params.value(u"arguments"_s).toObject());
        if (text)
            co_return resultEnvelope(id, textContent(*text));
        // A failing tool is a result the model reads, not a protocol error.
        QJsonObject failed = textContent(text.error().message);
        failed.insert(u"isError"_s, true);
        co_return resultEnvelope(id, failed);
    }
    co_return errorEnvelope(id, -32601, u"Method not found: "_s + method);
}

} // namespace kestrel
