#pragma once

#include <QLoggingCategory>

// The windows and the tray log here.
Q_DECLARE_LOGGING_CATEGORY(lcDesktop)
