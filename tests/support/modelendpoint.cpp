/*
 * Serves one model list from two routes that share a single answer function and differ in the JSON
 * shape. The list is read at each request, so setModels() affects later answers. The routes
 * capture this, so the object must stay where it was constructed.
 */
#include "support/modelendpoint.h"

#include <QJsonObject>

namespace kestrel::test {

ModelEndpoint::ModelEndpoint(std::optional<QString> key) : m_key(std::move(key))
{
    server.route("GET", QStringLiteral("/v1/models"), [this](const FakeRequest &r) { return answer(r, false); });
    server.route("GET", QStringLiteral("/bare/v1/models"), [this](const FakeRequest &r) { return answer(r, true); });
}

QString ModelEndpoint::baseURL() const { return QStringLiteral("http://127.0.0.1:%1/v1").arg(server.port()); }

QString ModelEndpoint::bareBaseURL() const { return QStringLiteral("http://127.0.0.1:%1/bare/v1").arg(server.port()); }

QList<FakeRequest> ModelEndpoint::listingRequests() const
{
    QList<FakeRequest> out;
    for (const FakeRequest &r : server.requests()) {
        if (r.path.endsWith(QStringLiteral("/models")))
            out.append(r);
    }
    return out;
}

FakeReply ModelEndpoint::answer(const FakeRequest &request, bool bare) const
{
    // Checked before either shape is built. With the key abc the header must equal "Bearer abc"
    // exactly; without a key it is not looked at.
    if (m_key && request.header("authorization") != QByteArray("Bearer " + m_key->toUtf8()))
        return FakeReply::json(QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid api key")}}, 401);
    if (bare)
        return FakeReply::json(m_models);
    return FakeReply::json(QJsonObject{{QStringLiteral("object"), QStringLiteral("list")}, {QStringLiteral("data"), m_models}});
}

} // namespace kestrel::test
