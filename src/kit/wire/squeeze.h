#pragma once

#include <QByteArray>

#include <optional>

// Payload compression: the marker byte 0x00, then raw DEFLATE (no zlib header or
// checksum) of the JSON. JSON never starts with 0x00, so a receiver can decompress every
// payload and plain ones pass through unchanged.
namespace kestrel::Wire::Squeeze {

inline constexpr char marker = '\0';
// Payloads of this size or smaller are never compressed.
inline constexpr qsizetype threshold = 4096;
// A compressed payload that would inflate past this is unreadable: the largest real
// message (a 25 MiB file as base64 in one event) stays well below it.
inline constexpr qsizetype maxInflatedSize = qsizetype(64) * 1024 * 1024;

// The compressed form when the payload is over the threshold and that makes it shorter;
// else the payload unchanged.
QByteArray compress(const QByteArray &payload);

// The JSON bytes; nothing when a compressed payload does not inflate as one complete raw
// DEFLATE stream of at most limit bytes (overLimit, when given, tells whether it would
// inflate past the limit).
std::optional<QByteArray> decompress(const QByteArray &payload, qsizetype limit = maxInflatedSize,
                                     bool *overLimit = nullptr);

} // namespace kestrel::Wire::Squeeze
