#pragma once

#include <QLatin1StringView>
#include <QString>

namespace kestrel {

// "1 model", "12 models": a count with its noun as a person writes it.
inline QString counted(qint64 count, QLatin1StringView one, QLatin1StringView many)
{
    return QString::number(count) + u' ' + (count == 1 ? one : many);
}

inline QString modelCount(qint64 count) { return counted(count, QLatin1StringView("model"), QLatin1StringView("models")); }
inline QString sessionCount(qint64 count)
{
    return counted(count, QLatin1StringView("session"), QLatin1StringView("sessions"));
}

} // namespace kestrel
