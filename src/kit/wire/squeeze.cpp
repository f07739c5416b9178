#include "kit/wire/squeeze.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kestrel::Wire::Squeeze {

namespace {

// raw DEFLATE: negative window bits leave out the zlib header and checksum
constexpr int rawWindowBits = -15;
// Every event is compressed on the main thread; the fastest level keeps most of the gain
// on JSON and on base64 (whose saving comes from Huffman coding, not from matches).
constexpr int level = Z_BEST_SPEED;
constexpr qsizetype maxStep = std::numeric_limits<uInt>::max();

Bytef *bytes(char *data) { return reinterpret_cast<Bytef *>(data); }
Bytef *bytes(const char *data) { return reinterpret_cast<Bytef *>(const_cast<char *>(data)); }

} // namespace

namespace {

// Payloads from this size on are judged by a sample of their start before a whole pass.
constexpr qsizetype sampleFrom = qsizetype(256) * 1024;
constexpr qsizetype sampleSize = qsizetype(64) * 1024;

// The marker and the raw DEFLATE stream of input, when that comes out shorter than `room`
// bytes; nothing otherwise (or when zlib fails).
std::optional<QByteArray> deflated(QByteArrayView input, int strategy, qsizetype room)
{
    if (room <= 1)
        return std::nullopt;
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, rawWindowBits, 8, strategy) != Z_OK)
        return std::nullopt;
    // Running out of room means "does not shrink enough".
    QByteArray out(room, Qt::Uninitialized);
    out[0] = marker;
    qsizetype inputLeft = input.size();
    qsizetype outputLeft = room - 1;
    stream.next_in = bytes(input.data());
    stream.next_out = bytes(out.data() + 1);
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.avail_in == 0) {
            stream.avail_in = uInt(std::min(inputLeft, maxStep));
            inputLeft -= stream.avail_in;
        }
        if (stream.avail_out == 0) {
            if (outputLeft == 0)
                break;
            stream.avail_out = uInt(std::min(outputLeft, maxStep));
            outputLeft -= stream.avail_out;
        }
        status = deflate(&stream, inputLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    const qsizetype produced = qsizetype(stream.next_out - bytes(out.data() + 1));
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    out.truncate(1 + produced);
    return out;
}

} // namespace

QByteArray compress(const QByteArray &payload)
{
    if (payload.size() <= threshold)
        return payload;
    // Only a stream at least two bytes shorter than the payload is worth its marker.
    const qsizetype room = payload.size() - 1;
    int strategy = Z_DEFAULT_STRATEGY;
    if (payload.size() >= sampleFrom) {
        // A large payload is mostly one thing: base64 of a file, say, whose saving comes
        // from Huffman coding alone, or data that does not shrink at all. A sample of its
        // start tells which, so that a whole pass is not spent on finding no matches, or on
        // finding no saving.
        const QByteArrayView sample(payload.constData(), sampleSize);
        // A sample counts as shrinking when it saves at least a thirty-second.
        const qsizetype sampleRoom = sampleSize - sampleSize / 32;
        const auto matched = deflated(sample, Z_DEFAULT_STRATEGY, sampleRoom);
        const auto coded = deflated(sample, Z_HUFFMAN_ONLY, sampleRoom);
        if (!matched && !coded)
            return payload;
        // Matches that save less than a twentieth over coding alone are not worth their search.
        if (coded && (!matched || matched->size() * 20 > coded->size() * 19))
            strategy = Z_HUFFMAN_ONLY;
    }
    return deflated(payload, strategy, room).value_or(payload);
}

std::optional<QByteArray> decompress(const QByteArray &payload, qsizetype limit, bool *overLimit)
{
    if (overLimit)
        *overLimit = false;
    if (payload.isEmpty() || payload.front() != marker)
        return payload;

    z_stream stream{};
    if (inflateInit2(&stream, rawWindowBits) != Z_OK)
        return std::nullopt;

    // One byte of room past the limit tells "exactly the limit" from "more".
    const qsizetype cap = limit + 1;
    QByteArray out;
    qsizetype produced = 0;
    qsizetype inputLeft = payload.size() - 1;
    stream.next_in = bytes(payload.constData() + 1);
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.avail_in == 0 && inputLeft > 0) {
            stream.avail_in = uInt(std::min(inputLeft, maxStep));
            inputLeft -= stream.avail_in;
        }
        if (produced == out.size()) {
            if (out.size() >= cap)
                break;
            const qsizetype grown = std::clamp<qsizetype>(std::max(out.size() * 2, payload.size() * 4),
                                                          qsizetype(16 * 1024), cap);
            out.resize(grown);
        }
        stream.next_out = bytes(out.data() + produced);
        stream.avail_out = uInt(std::min(out.size() - produced, maxStep));
        const uInt before = stream.avail_out;
        status = inflate(&stream, Z_NO_FLUSH);
        produced += before - stream.avail_out;
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && inputLeft == 0)
            break; // the stream is cut short
        if (status == Z_BUF_ERROR)
            status = Z_OK;
    }
    const bool complete = status == Z_STREAM_END && stream.avail_in == 0 && inputLeft == 0;
    inflateEnd(&stream);
    if (overLimit)
        *overLimit = produced > limit;
    if (!complete || produced > limit)
        return std::nullopt;
    out.truncate(produced);
    return out;
}

} // namespace kestrel::Wire::Squeeze
