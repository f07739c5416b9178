#include "host/mcp/mcpregistry.h"

#include <QCoreApplication>
#include <QPointer>

namespace kestrel {

McpRegistry &McpRegistry::shared()
{
    static QPointer<McpRegistry> instance;
    if (!instance)
        instance = new McpRegistry(QCoreApplication::instance());
    return *instance;
}

} // namespace kestrel
