// v2 models, commands, agents and MCP servers. The model, command and agent lists belong to the
// whole server, so they are read with the Chats folder as their location.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/adapterpaths.h"
#include "host/opencode/lenientjson.h"
#include "kit/config/mcpconfigedit.h"
#include "kit/core/filemodes.h"

#include <QDir>

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

// Called anew for each request that needs it, so the folder is made again if it has gone in the
// meantime.
QString OpenCodeAdapter::chatsLocation()
{
    const QString &folder = Project::chatsFolder();
    // A folder that cannot be made is still named: the server answers for it all the same.
    std::ignore = files::makeFolder(folder);
    return folder;
}

namespace {

// Reads a default-model answer. Provider and model id are both needed, as one alone does not name
// a model, so a partial or empty answer gives nothing.
std::optional<OpenCodeAdapter::ModelRef> modelRefOf(const QJsonValue &answer)
{
    const QJsonObject object = lenient::objectOrEmpty(OpenCodeAdapter::unwrapData(answer));
    const auto provider = lenient::string(object, u"providerID");
    const auto model = lenient::string(object, u"id");
    if (!provider || !model)
        return std::nullopt;
    return OpenCodeAdapter::ModelRef{*provider, *model};
}

// Whether the model takes attachments: one of the two input kinds is enough, and a missing
// capabilities object or input list counts as no.
bool listsImageOrPdf(const QJsonObject &model)
{
    const auto capabilities = lenient::object(model, u"capabilities");
    const auto input = capabilities ? lenient::strings(capabilities->value(u"input")) : std::nullopt;
    return input && (input->contains(u"image"_s) || input->contains(u"pdf"_s));
}

// Two signs of a reasoning model, either of which is enough: a non-empty list of variants, or a
// reasoningField key under compatibility, whatever its value.
bool reasons(const QJsonObject &model)
{
    const auto variants = lenient::objects(model.value(u"variants"));
    if (variants && !variants->isEmpty())
        return true;
    const auto compatibility = lenient::object(model, u"compatibility");
    return compatibility && compatibility->contains(u"reasoningField");
}

} // namespace

// Builds a model entry, or nothing for one that should not be offered. Missing names fall back to
// ids, for the model and the provider alike.
std::optional<AgentModel> OpenCodeAdapter::decodeModelV2(const QJsonObject &model,
                                                         const QHash<QString, QString> &providerNames)
{
    const auto providerID = lenient::string(model, u"providerID");
    const auto id = lenient::string(model, u"id");
    if (!providerID || !id)
        return std::nullopt;
    // An explicit false is needed to drop a model. An absent flag compares unequal to false, so
    // the model stays; the tools check below works the same way.
    if (lenient::boolean(model, u"enabled") == false)
        return std::nullopt;
    const auto capabilities = lenient::object(model, u"capabilities");
    if (capabilities && lenient::boolean(*capabilities, u"tools") == false)
        return std::nullopt;
    return AgentModel{.providerID = *providerID,
                      .modelID = *id,
                      .name = lenient::string(model, u"name").value_or(*id),
                      .provider = providerNames.value(*providerID, *providerID),
                      .reasoning = reasons(model),
                      .attachment = listsImageOrPdf(model)};
}

// A failed request is an error, while an answer that names no model is a success holding an empty
// optional.
QCoro::Task<OpenCodeAdapter::Outcome<std::optional<OpenCodeAdapter::ModelRef>>> OpenCodeAdapter::defaultModelV2() const
{
    auto answer = co_await request("GET", u"/api/model/default"_s, chatsLocation());
    if (!answer)
        co_return answer.error();
    co_return modelRefOf(*answer);
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::ModelList>> OpenCodeAdapter::modelsV2() const
{
    // The copy lives in the coroutine's frame, so the later requests do not depend on the adapter
    // this was called on still existing.
    const OpenCodeAdapter self = *this;
    const QString location = chatsLocation();
    auto answer = co_await self.request("GET", u"/api/model"_s, location);
    // The model list is the one answer this cannot do without. A failure of the provider or
    // default-model request below just costs names or the server's choice.
    if (!answer)
        co_return answer.error();
    // Without provider names every model shows its provider's id.
    QHash<QString, QString> providerNames;
    if (auto providers = co_await self.request("GET", u"/api/provider"_s, location)) {
        for (const QJsonObject &entry : lenient::objectsOrEmpty(unwrapData(*providers))) {
            if (const auto id = lenient::string(entry, u"id"))
                providerNames.insert(*id, lenient::string(entry, u"name").value_or(*id));
        }
    }
    ModelList list;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(unwrapData(*answer))) {
        if (auto model = decodeModelV2(entry, providerNames))
            list.models.append(std::move(*model));
    }
    // Groups by provider name, compared with case, then by model name without case, so "beta"
    // comes before "Zeta" within a provider. Equal entries keep the server's order.
    std::stable_sort(list.models.begin(), list.models.end(), [](const AgentModel &a, const AgentModel &b) {
        if (a.provider != b.provider)
            return a.provider < b.provider;
        return a.name.toLower() < b.name.toLower();
    });
    if (auto fallback = co_await self.request("GET", u"/api/model/default"_s, location)) {
        if (const auto ref = modelRefOf(*fallback)) {
            const QString wanted = ref->providerID + u'/' + ref->modelID;
            // The server's default counts only if it is still in the list, since decodeModelV2 may
            // have dropped it as disabled or without tools.
            if (std::any_of(list.models.begin(), list.models.end(),
                            [&](const AgentModel &model) { return model.id() == wanted; }))
                list.defaultModel = wanted;
        }
    }
    // Depends on the sort above: the fallback is the first model as shown, not the first one the
    // server sent. An empty list leaves the default unset.
    if (!list.defaultModel && !list.models.isEmpty())
        list.defaultModel = list.models.first().id();
    co_return list;
}

// Context sizes keyed as provider id, slash, model id, so provider "a" and model "b" give "a/b".
// Entries do not pass through decodeModelV2, so models left out of the list can still have a limit
// here.
QCoro::Task<OpenCodeAdapter::Outcome<QHash<QString, qint64>>> OpenCodeAdapter::contextLimitsV2() const
{
    auto answer = co_await request("GET", u"/api/model"_s, chatsLocation());
    if (!answer)
        co_return answer.error();
    QHash<QString, qint64> limits;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(unwrapData(*answer))) {
        const auto providerID = lenient::string(entry, u"providerID");
        const auto id = lenient::string(entry, u"id");
        const auto limit = lenient::object(entry, u"limit");
        const auto context = limit ? lenient::integer(*limit, u"context") : std::nullopt;
        // Zero and negative limits are left out, so a lookup finds no entry instead of a size that
        // cannot be used.
        if (providerID && id && context && *context > 0)
            limits.insert(*providerID + u'/' + *id, *context);
    }
    co_return limits;
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<AgentCommand>>> OpenCodeAdapter::commandsV2() const
{
    auto answer = co_await request("GET", u"/api/command"_s, chatsLocation());
    if (!answer)
        co_return answer.error();
    co_return decodeCommandsV2(unwrapData(*answer));
}

// The agent's id serves as its name. Agents that are subagents or explicitly hidden are dropped,
// and one without a mode is kept with the mode unset.
std::optional<AgentInfo> OpenCodeAdapter::decodeAgentV2(const QJsonObject &object)
{
    const auto name = lenient::string(object, u"id");
    const auto mode = lenient::string(object, u"mode");
    if (!name || mode == u"subagent"_s || lenient::boolean(object, u"hidden") == true)
        return std::nullopt;
    return AgentInfo{.name = *name, .description = lenient::string(object, u"description"), .mode = mode};
}

QCoro::Task<OpenCodeAdapter::Outcome<QList<AgentInfo>>> OpenCodeAdapter::agentsV2() const
{
    auto answer = co_await request("GET", u"/api/agent"_s, chatsLocation());
    if (!answer)
        co_return answer.error();
    QList<AgentInfo> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(unwrapData(*answer))) {
        if (auto agent = decodeAgentV2(entry))
            out.append(std::move(*agent));
    }
    // Compared with case, unlike the model names above, so capitals sort before small letters.
    std::stable_sort(out.begin(), out.end(), [](const AgentInfo &a, const AgentInfo &b) { return a.name < b.name; });
    co_return out;
}

// Expects the answer already unwrapped. Servers without a name are skipped, a repeated name keeps
// its last entry, and a missing status reads as "unknown".
QHash<QString, OpenCodeAdapter::McpStatus> OpenCodeAdapter::decodeMcpServersV2(const QJsonValue &answer)
{
    QHash<QString, McpStatus> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(answer)) {
        const auto name = lenient::string(entry, u"name");
        if (!name)
            continue;
        const QJsonObject status = lenient::object(entry, u"status").value_or(QJsonObject());
        out.insert(*name, McpStatus{lenient::string(status, u"status").value_or(u"unknown"_s),
                                    lenient::string(status, u"error")});
    }
    return out;
}

QCoro::Task<OpenCodeAdapter::Outcome<QHash<QString, OpenCodeAdapter::McpStatus>>>
OpenCodeAdapter::mcpServersV2(std::optional<QString> directory) const
{
    auto answer = co_await request("GET", u"/api/mcp"_s, directory);
    if (!answer)
        co_return answer.error();
    co_return decodeMcpServersV2(unwrapData(*answer));
}

// Sends the server's entry, then reads the server list again to learn the resulting status. The
// parameters are taken by value because the name and directory are used after the first wait.
QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::McpStatus>>
OpenCodeAdapter::addMcpV2(McpServerConfig config, std::optional<QString> directory) const
{
    const OpenCodeAdapter self = *this;
    QJsonObject entry = McpConfigEdit::configEntry(config);
    // v2 says "disabled" where the file says "enabled": false, and takes no timeout.
    const QJsonValue enabled = entry.take(u"enabled");
    if (enabled == QJsonValue(false))
        entry.insert(u"disabled"_s, true);
    entry.remove(u"timeout");
    const QJsonObject body{{u"config"_s, entry}};
    // Named tasks: GCC 12 mishandles some temporaries inside an awaited call.
    auto putting = self.requestOn("PUT", u"/api/experimental/mcp/"_s, config.name, {}, directory, body, addMcpTimeout);
    auto put = co_await putting;
    if (!put)
        co_return put.error();
    // An error from here means the status could not be read; the PUT before it had already
    // succeeded.
    auto servers = co_await self.mcpServersV2(directory);
    if (!servers)
        co_return servers.error();
    const McpStatus unknown{u"unknown"_s, std::nullopt};
    // A server that is not in the list yet is reported as unknown, not as a failure.
    co_return servers->value(config.name, unknown);
}

// The name goes between the two path pieces and the body is an empty object. Success means that
// the request succeeded; the answer's content is not looked at.
QCoro::Task<OpenCodeAdapter::Outcome<Ok>> OpenCodeAdapter::disconnectMcpV2(QString name,
                                                                           std::optional<QString> directory) const
{
    auto answer = co_await requestOn("POST", u"/api/experimental/mcp/"_s, name, u"/disconnect"_s, directory,
                                     QJsonObject());
    if (!answer)
        co_return answer.error();
    co_return Ok{};
}

} // namespace kestrel
