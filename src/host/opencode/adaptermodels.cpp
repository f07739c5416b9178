// The models OpenCode can use: the default, the tool-capable list and context limits.
#include "host/opencode/opencodeadapter.h"

#include "host/opencode/lenientjson.h"

#include <algorithm>

namespace kestrel {

using namespace Qt::StringLiterals;

namespace {

// One provider as the server lists it. The models stay raw JSON, keyed by model id, because the
// model list and the context limits read different fields from them.
struct Provider {
    QString id;
    QString name;
    QJsonObject models;
};

// Providers with an id and a models object, in the server's order.
QList<Provider> providers(const QJsonObject &answer)
{
    QList<Provider> out;
    for (const QJsonObject &entry : lenient::objectsOrEmpty(answer.value(u"providers"))) {
        const auto id = lenient::string(entry, u"id");
        const auto models = lenient::object(entry, u"models");
        if (!id || !models)
            continue;
        // The id stands in for a missing name, so the name can be shown and sorted by without a
        // check.
        out.append(Provider{*id, lenient::string(entry, u"name").value_or(*id), *models});
    }
    return out;
}

// "provider/model", split once after skipping leading "/"; the model keeps any further "/".
std::optional<OpenCodeAdapter::ModelRef> splitModel(const QString &text)
{
    // For "//p/a/b", start becomes 2 and the next slash is at 3, which gives provider "p" and
    // model "a/b".
    qsizetype start = 0;
    while (start < text.size() && text.at(start) == u'/')
        ++start;
    const qsizetype slash = text.indexOf(u'/', start);
    // Both halves must be non-empty: "p" has no slash, and in "p/" the model would start at 2, the
    // size of the text.
    if (slash < 0 || slash == start || slash + 1 >= text.size())
        return std::nullopt;
    return OpenCodeAdapter::ModelRef{text.mid(start, slash - start), text.mid(slash + 1)};
}

} // namespace

QCoro::Task<OpenCodeAdapter::Outcome<std::optional<OpenCodeAdapter::ModelRef>>> OpenCodeAdapter::defaultModel() const
{
    // With nullopt the provider list is fetched when it is needed; models() passes the one it
    // already holds and saves a second request.
    return defaultModelGiven(std::nullopt);
}

QCoro::Task<OpenCodeAdapter::Outcome<std::optional<OpenCodeAdapter::ModelRef>>>
OpenCodeAdapter::defaultModelGiven(std::optional<QJsonObject> providerList) const
{
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2)
        co_return co_await self.defaultModelV2();
    // The configured model wins; any failure to read it only sends us to the provider defaults.
    if (auto config = co_await self.request("GET", u"/config"_s)) {
        if (const auto model = lenient::string(lenient::objectOrEmpty(*config), u"model")) {
            // A configured value that doesn't split, such as a bare "m", counts as not configured
            // and leads on to the provider defaults.
            if (auto ref = splitModel(*model))
                co_return std::optional<ModelRef>(*ref);
        }
    }
    if (!providerList) {
        auto answer = co_await self.request("GET", u"/config/providers"_s);
        if (!answer)
            co_return answer.error();
        providerList = lenient::objectOrEmpty(*answer);
    }
    const QJsonObject &object = *providerList;
    // Maps a provider id to the id of its default model. A missing object is read as empty, so no
    // provider has a default.
    const QJsonObject defaults = lenient::object(object, u"default").value_or(QJsonObject());
    QStringList ids;
    // The ids come from the provider list and not from the keys of the defaults, so a default for
    // an unlisted provider is ignored.
    for (const QJsonObject &entry : lenient::objectsOrEmpty(object.value(u"providers"))) {
        if (const auto id = lenient::string(entry, u"id"))
            ids.append(*id);
    }
    // Sorting makes the choice independent of the server's order: with defaults for "b" and "a",
    // "a" is picked.
    std::stable_sort(ids.begin(), ids.end());
    for (const QString &id : ids) {
        if (const auto model = lenient::string(defaults, id))
            co_return std::optional<ModelRef>(ModelRef{id, *model});
    }
    // Having no default is a valid answer, so this is a success without a value.
    co_return std::optional<ModelRef>();
}

QCoro::Task<OpenCodeAdapter::Outcome<OpenCodeAdapter::ModelList>> OpenCodeAdapter::models() const
{
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2)
        co_return co_await self.modelsV2();
    auto answer = co_await self.request("GET", u"/config/providers"_s);
    if (!answer)
        co_return answer.error();

    const QJsonObject providerList = lenient::objectOrEmpty(*answer);
    ModelList list;
    for (const Provider &provider : providers(providerList)) {
        for (auto it = provider.models.begin(); it != provider.models.end(); ++it) {
            if (!it.value().isObject())
                continue;
            const QJsonObject model = it.value().toObject();
            const auto capabilities = lenient::object(model, u"capabilities");
            // Drops a model only when it says outright that it can't call tools. If the flag or
            // the whole capabilities object is missing, the model stays.
            if (capabilities && lenient::boolean(*capabilities, u"toolcall") == false)
                continue;
            AgentModel entry{.providerID = provider.id,
                             .modelID = it.key(),
                             .name = lenient::string(model, u"name").value_or(it.key()),
                             .provider = provider.name};
            if (capabilities) {
                entry.reasoning = lenient::boolean(*capabilities, u"reasoning");
                entry.attachment = lenient::boolean(*capabilities, u"attachment");
                // Asks whether the flag was absent, not whether it was false: an explicit false
                // stands, and just a missing flag is filled in from the image input.
                if (!entry.attachment) {
                    if (const auto input = lenient::object(*capabilities, u"input"))
                        entry.attachment = lenient::boolean(*input, u"image");
                }
            }
            list.models.append(std::move(entry));
        }
    }
    // Groups by the provider's shown name, then orders models without regard to case, so "Alpha"
    // comes before "beta" and "Gamma" after it. The order matters beyond display, as the first
    // entry may become the default.
    std::stable_sort(list.models.begin(), list.models.end(), [](const AgentModel &a, const AgentModel &b) {
        if (a.provider != b.provider)
            return a.provider < b.provider;
        return a.name.toLower() < b.name.toLower();
    });

    // A default that is not listed (it cannot call tools, say) gives way to the first model.
    auto findDefault = self.defaultModelGiven(providerList);
    // Two checks in one: the request succeeded, and it found a default. A failure is not passed
    // on, since the list is useful without it.
    if (auto fallback = co_await findDefault; fallback && *fallback) {
        const QString wanted = (*fallback)->providerID + u'/' + (*fallback)->modelID;
        for (const AgentModel &model : list.models) {
            if (model.id() == wanted) {
                list.defaultModel = wanted;
                break;
            }
        }
    }
    // With no models at all the default stays unset.
    if (!list.defaultModel && !list.models.isEmpty())
        list.defaultModel = list.models.first().id();
    co_return list;
}

QCoro::Task<OpenCodeAdapter::Outcome<QHash<QString, qint64>>> OpenCodeAdapter::contextLimits() const
{
    const OpenCodeAdapter self = *this;
    if (self.m_api == API::v2)
        co_return co_await self.contextLimitsV2();
    auto answer = co_await self.request("GET", u"/config/providers"_s);
    if (!answer)
        co_return answer.error();
    QHash<QString, qint64> limits;
    for (const Provider &provider : providers(lenient::objectOrEmpty(*answer))) {
        for (auto it = provider.models.begin(); it != provider.models.end(); ++it) {
            // Tool support plays no part here, so the limits can include models that models()
            // leaves out.
            const QJsonObject model = lenient::objectOrEmpty(it.value());
            const auto limit = lenient::object(model, u"limit");
            const auto context = limit ? lenient::integer(*limit, u"context") : std::nullopt;
            // A missing, zero or negative limit gets no entry, so a caller finds either a positive
            // number or nothing. The key has the form "provider/model".
            if (context && *context > 0)
                limits.insert(provider.id + u'/' + it.key(), *context);
        }
    }
    co_return limits;
}

} // namespace kestrel
