#pragma once

#include <QByteArray>

namespace kestrel {

// The loopback key: 32 random bytes made on first use and kept only in memory, so every
// launch has a new one. The desktop's links to this machine authenticate with it, and
// the server tries it before any paired device's key. Never stored, logged or sent.
const QByteArray &localKey();

} // namespace kestrel
