/*
 * Joins two build constants into one text, checking each separately for emptiness.
 */
#include "kit/core/appversion.h"

#include "kit/core/buildinfo.h"

namespace kestrel {

QString appVersion()
{
    // A null pointer also gives "?", since fromUtf8 turns it into an empty string.
    const auto text = [](const char *value) {
        const QString s = QString::fromUtf8(value);
        return s.isEmpty() ? QStringLiteral("?") : s;
    };
    return text(build::version) + QStringLiteral(" build ") + text(build::number);
}

} // namespace kestrel
