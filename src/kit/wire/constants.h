#pragma once

#include <QLatin1StringView>
#include <QtGlobal>

namespace kestrel::Wire {

// The TCP port the Mac's server listens on; the desktop workspace connects to it on 127.0.0.1.
inline constexpr quint16 port = 8766;

// The DNS-SD service type under which the server advertises itself and clients browse.
inline constexpr QLatin1StringView serviceType{"_kestrelapp._tcp", 16};

// The longest line a receiver holds before the channel exists: the challenge and the
// auth line are a few hundred bytes, and nobody has proved anything yet.
inline constexpr qsizetype maxPlainLine = qsizetype(64) * 1024;

// The longest sealed line: a 25 MiB file travels as base64 inside a sealed, base64
// envelope, about 45 MiB.
inline constexpr qsizetype maxSealedLine = qsizetype(64) * 1024 * 1024;

// What a server's links may hold together of requests they are reading, buffered, opened,
// inflated and decoded, unless a setting says otherwise.
inline constexpr qint64 defaultRequestBudget = qint64(256) * 1024 * 1024;

} // namespace kestrel::Wire
