#pragma once

#include <QLoggingCategory>

// One category per service, named "kestrel.<service>". Dynamic values may be logged;
// secrets (passwords, keys, nonces, tokens, decrypted lines) never are. Debug lines are off
// unless asked for (QT_LOGGING_RULES="kestrel.*.debug=true").
Q_DECLARE_LOGGING_CATEGORY(lcOpenCode)
Q_DECLARE_LOGGING_CATEGORY(lcAdapter)
Q_DECLARE_LOGGING_CATEGORY(lcServer)
Q_DECLARE_LOGGING_CATEGORY(lcTurns)
Q_DECLARE_LOGGING_CATEGORY(lcPunch)
Q_DECLARE_LOGGING_CATEGORY(lcPairing)
Q_DECLARE_LOGGING_CATEGORY(lcAttention)
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)
Q_DECLARE_LOGGING_CATEGORY(lcFolders)
Q_DECLARE_LOGGING_CATEGORY(lcTools)
Q_DECLARE_LOGGING_CATEGORY(lcMcp)
Q_DECLARE_LOGGING_CATEGORY(lcModels)
Q_DECLARE_LOGGING_CATEGORY(lcScheduler)
Q_DECLARE_LOGGING_CATEGORY(lcChats)
Q_DECLARE_LOGGING_CATEGORY(lcCore)
