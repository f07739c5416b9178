/*
 * Defines the lcDesktop category, whose debug messages stay off unless logging rules enable them.
 */
#include "desktop/shell/desktoplog.h"

Q_LOGGING_CATEGORY(lcDesktop, "kestrel.desktop", QtInfoMsg)
