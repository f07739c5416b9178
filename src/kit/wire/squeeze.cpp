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

QByteArray compress(const QByteArray &payload)
{
    if (payload.size() <= threshold)
        return payload;

    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, rawWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return payload;

    // Only a stream at least two bytes shorter than the payload is worth its marker, so the
    // output never needs more room than that; running out of it means "does not shrink".
    QByteArray out(payload.size(), Qt::Uninitialized);
    out[0] = marker;
    const qsizetype room = payload.size() - 2;
    qsizetype inputLeft = payload.size();
    qsizetype outputLeft = room;
    stream.next_in = bytes(payload.constData());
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
        return payload;
    out.truncate(1 + produced);
    return out;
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
