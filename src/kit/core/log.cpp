/*
 * Defines the logging categories that the services share, and the function that reports a failed
 * soft assertion through one of them. QtInfoMsg is the lowest level each category lets through by
 * default.
 */
#include "kit/core/log.h"
#include "kit/core/softassert.h"

Q_LOGGING_CATEGORY(lcOpenCode, "kestrel.opencode", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAdapter, "kestrel.adapter", QtInfoMsg)
Q_LOGGING_CATEGORY(lcServer, "kestrel.server", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTurns, "kestrel.turns", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPunch, "kestrel.punch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPairing, "kestrel.pairing", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAttention, "kestrel.attention", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDiscovery, "kestrel.discovery", QtInfoMsg)
Q_LOGGING_CATEGORY(lcFolders, "kestrel.folders", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTools, "kestrel.tools", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMcp, "kestrel.mcp", QtInfoMsg)
Q_LOGGING_CATEGORY(lcModels, "kestrel.models", QtInfoMsg)
Q_LOGGING_CATEGORY(lcScheduler, "kestrel.scheduler", QtInfoMsg)
Q_LOGGING_CATEGORY(lcChats, "kestrel.chats", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCore, "kestrel.core", QtInfoMsg)

namespace kestrel::detail {
// Logs at critical level and returns, so the calling code carries on after the failed condition
// unless Qt is set to abort on critical messages.
void softAssertFailed(const char *condition, const char *file, int line)
{
    qCCritical(lcCore, "soft assert failed: %s at %s:%d", condition, file, line);
}
} // namespace kestrel::detail
