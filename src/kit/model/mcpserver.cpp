/*
 * Picks the name shown for a server; an absent `builtin` counts as false.
 */
#include "kit/model/mcpserver.h"

namespace kestrel {

QString McpServer::displayName() const
{
    return builtin.value_or(false) ? QStringLiteral("Kestrel tools") : name;
}

} // namespace kestrel
