/*
 * Turns ids and query values into URL-encoded text and sends requests whose path contains an id.
 * In requestOn the id is checked and encoded first; a refused one ends the call with an error on
 * the route before any request goes out, and otherwise route, segment and suffix are joined and
 * passed to request.
 */
#include "host/opencode/adapterpaths.h"

namespace kestrel::adapterpaths {

std::optional<QString> segment(const QString &id)
{
    if (id.isEmpty() || id == u"." || id == u"..")
        return std::nullopt;
    return QString::fromLatin1(OpenCodeAdapter::encodePathSegment(id));
}

AdapterError invalidSegment(const QString &route)
{
    return AdapterError::http(route, 0, QStringLiteral("That name or id isn't valid."));
}

QString queryValue(const QString &value) { return QString::fromLatin1(OpenCodeAdapter::encodeQueryValue(value)); }

} // namespace kestrel::adapterpaths

namespace kestrel {

QCoro::Task<OpenCodeAdapter::Outcome<QJsonValue>>
OpenCodeAdapter::requestOn(QByteArray method, QString route, QString id, QString suffix,
                           std::optional<QString> directory, std::optional<QJsonObject> body,
                           std::chrono::milliseconds timeout) const
{
    const OpenCodeAdapter self = *this;
    const auto segment = adapterpaths::segment(id);
    if (!segment)
        co_return adapterpaths::invalidSegment(route);
    // Nothing but the id is encoded here, so a suffix that contains another id must arrive with
    // that id already encoded.
    const QString path = route + *segment + suffix;
    co_return co_await self.request(method, path, std::move(directory), std::move(body), timeout);
}

} // namespace kestrel
