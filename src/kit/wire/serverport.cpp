#include "kit/wire/serverport.h"

#include "kit/core/settings.h"
#include "kit/wire/constants.h"

namespace kestrel::Wire {

quint16 configuredPort(const Settings &settings)
{
    const auto stored = settings.integer(QString(serverPortKey));
    if (!stored || *stored < 0 || *stored > 65535)
        return port;
    return quint16(*stored);
}

} // namespace kestrel::Wire
