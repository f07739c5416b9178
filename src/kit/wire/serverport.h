#pragma once

#include <QLatin1StringView>
#include <QtGlobal>

namespace kestrel {
class Settings;
}

namespace kestrel::Wire {

// The setting that moves this machine's server off the protocol's port; the server
// listens on it and the workspace's loopback links dial it.
inline constexpr QLatin1StringView serverPortKey{"ServerPort"};

// The stored port, or the protocol's port when none (or no valid one) is stored.
quint16 configuredPort(const Settings &settings);

} // namespace kestrel::Wire
