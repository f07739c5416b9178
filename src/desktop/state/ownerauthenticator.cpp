#include "desktop/state/ownerauthenticator.h"

#include <cstring>

namespace kestrel {

void wipeSecret(QByteArray &secret)
{
    // A shared buffer would be copied by data() and only the copy wiped: callers move secrets
    // along rather than copy them.
    if (!secret.isEmpty())
        explicit_bzero(secret.data(), size_t(secret.size()));
    secret.clear();
}

void wipeSecret(QString &secret)
{
    if (!secret.isEmpty())
        explicit_bzero(secret.data(), size_t(secret.size()) * sizeof(QChar));
    secret.clear();
}

} // namespace kestrel
