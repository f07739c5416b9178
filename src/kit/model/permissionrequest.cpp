/*
 * Converts risks between their text and the enum; `riskLevel` parses through `riskFromText` and
 * settles on medium when no risk comes back.
 */
#include "kit/model/permissionrequest.h"

namespace kestrel {

std::optional<PermissionRequest::Risk> PermissionRequest::riskFromText(QStringView text)
{
    if (text == u"low")
        return Risk::low;
    if (text == u"medium")
        return Risk::medium;
    if (text == u"high")
        return Risk::high;
    return std::nullopt;
}

QString PermissionRequest::riskText(Risk risk)
{
    switch (risk) {
    case Risk::low: return QStringLiteral("low");
    case Risk::medium: return QStringLiteral("medium");
    case Risk::high: return QStringLiteral("high");
    }
    // Reached only by a value outside the enumerators, such as one cast from a number.
    return QStringLiteral("medium");
}

PermissionRequest::Risk PermissionRequest::riskLevel() const
{
    const auto parsed = riskFromText(risk.value_or(QString()));
    // `parsed` is dereferenced only after it compared equal to a risk, so never while empty.
    return parsed == Risk::low || parsed == Risk::high ? *parsed : Risk::medium;
}

} // namespace kestrel
