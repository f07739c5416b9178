#pragma once

#include <QString>

namespace kestrel::paths {

// Every folder Kestrel keeps state in lies under the XDG base folders, so a test or a
// second instance runs isolated by pointing XDG_CONFIG_HOME, XDG_DATA_HOME and
// XDG_CACHE_HOME elsewhere. The folders are created on first use.
QString configDir(); // $XDG_CONFIG_HOME/kestrel
QString dataDir();   // $XDG_DATA_HOME/kestrel
QString cacheDir();  // $XDG_CACHE_HOME/kestrel

// The base folders themselves ($XDG_CONFIG_HOME, else ~/.config; and so on).
QString xdgConfigHome();
QString xdgDataHome();
QString xdgCacheHome();

// A path as a person types it: a leading "~" or "~/" stands for the home folder.
QString expandHome(const QString &path);

} // namespace kestrel::paths
