#include "kit/model/mcpserverconfig.h"

namespace kestrel {

QString McpServerConfig::summary() const
{
    if (isLocal())
        return command.value_or(QStringList()).join(u' ');
    return url.value_or(QString());
}

} // namespace kestrel
