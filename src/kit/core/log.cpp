#include "kit/core/log.h"
#include "kit/core/softassert.h"

Q_LOGGING_CATEGORY(lcOpenCode, "kestrel.opencode")
Q_LOGGING_CATEGORY(lcAdapter, "kestrel.adapter")
Q_LOGGING_CATEGORY(lcServer, "kestrel.server")
Q_LOGGING_CATEGORY(lcTurns, "kestrel.turns")
Q_LOGGING_CATEGORY(lcPunch, "kestrel.punch")
Q_LOGGING_CATEGORY(lcPairing, "kestrel.pairing")
Q_LOGGING_CATEGORY(lcAttention, "kestrel.attention")
Q_LOGGING_CATEGORY(lcDiscovery, "kestrel.discovery")
Q_LOGGING_CATEGORY(lcFolders, "kestrel.folders")
Q_LOGGING_CATEGORY(lcTools, "kestrel.tools")
Q_LOGGING_CATEGORY(lcMcp, "kestrel.mcp")
Q_LOGGING_CATEGORY(lcModels, "kestrel.models")
Q_LOGGING_CATEGORY(lcScheduler, "kestrel.scheduler")
Q_LOGGING_CATEGORY(lcChats, "kestrel.chats")
Q_LOGGING_CATEGORY(lcCore, "kestrel.core")

namespace kestrel::detail {
void softAssertFailed(const char *condition, const char *file, int line)
{
    qCCritical(lcCore, "soft assert failed: %s at %s:%d", condition, file, line);
}
} // namespace kestrel::detail
