#include "host/opencode/adapterpaths.h"

namespace kestrel::adapterpaths {

std::optional<QString> segment(const QString &id)
{
    if (id.isEmpty() || id == u"." || id == u"..")
        return std::nullopt;
    return QString::fromLatin1(OpenCodeAdapter::encodePathSegment(id));
}

OpenCodeAdapter::AdapterError invalidSegment(const QString &route)
{
    return OpenCodeAdapter::AdapterError::http(route, 0, QStringLiteral("That name or id isn't valid."));
}

QString queryValue(const QString &value) { return QString::fromLatin1(OpenCodeAdapter::encodeQueryValue(value)); }

} // namespace kestrel::adapterpaths
