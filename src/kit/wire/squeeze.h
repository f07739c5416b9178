#pragma once

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>

// Payload compression: the marker byte 0x00, then raw DEFLATE (no zlib header or
// checksum) of the JSON. JSON never starts with 0x00, so a receiver can decompress every
// payload and plain ones pass through unchanged.
namespace kestrel::Wire::Squeeze {

struct DeflaterState;

inline constexpr char marker = '\0';
// Payloads of this size or smaller are never compressed.
inline constexpr qsizetype threshold = 4096;
// A compressed payload that would inflate past this is unreadable: the largest real
// message (a 25 MiB file as base64 in one event) stays well below it.
inline constexpr qsizetype maxInflatedSize = qsizetype(64) * 1024 * 1024;

// The compressed form when the payload is over the threshold and that makes it shorter;
// else the payload unchanged.
QByteArray compress(const QByteArray &payload);

// How a large payload is best compressed, judged by a sample of its start: not at all when the
// sample does not shrink, Huffman coding alone when matches add little (base64 of a file).
enum class Coding { none, huffman, full };
Coding codingFor(QByteArrayView sample);
// How much of a payload's start codingFor judges.
inline constexpr qsizetype sampleSize = qsizetype(64) * 1024;

// Compresses a payload given a piece at a time: the marker, then one raw DEFLATE stream, handed
// to `sink` in pieces of at most 64 KiB. Coding::none is not a coding it does.
class Deflater {
public:
    using Sink = std::function<bool(QByteArrayView)>;
    explicit Deflater(Coding coding);
    ~Deflater();
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    bool feed(QByteArrayView input, const Sink &sink);
    bool finish(const Sink &sink);
    // The most the compressed form of `bytes` takes, the marker included.
    static qsizetype bound(qsizetype bytes);

private:
    bool run(QByteArrayView input, bool last, const Sink &sink);

    std::unique_ptr<struct DeflaterState> m_state;
    bool m_ok = true;
};

// The JSON bytes; nothing when a compressed payload does not inflate as one complete raw
// DEFLATE stream of at most limit bytes (overLimit, when given, tells whether it would
// inflate past the limit).
std::optional<QByteArray> decompress(const QByteArray &payload, qsizetype limit = maxInflatedSize,
                                     bool *overLimit = nullptr);

} // namespace kestrel::Wire::Squeeze
