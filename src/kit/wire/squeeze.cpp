#include "kit/wire/squeeze.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>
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

Coding codingFor(QByteArrayView sample)
{
    // A large payload is mostly one thing: base64 of a file, say, whose saving comes from
    // Huffman coding alone, or data that does not shrink at all. A sample of its start tells
    // which, so that a whole pass is not spent on finding no matches, or on finding no saving.
    sample = sample.first(std::min(sample.size(), sampleSize));
    // A sample counts as shrinking when it saves at least a thirty-second.
    const qsizetype sampleRoom = sample.size() - sample.size() / 32;
    const auto matched = deflated(sample, Z_DEFAULT_STRATEGY, sampleRoom);
    const auto coded = deflated(sample, Z_HUFFMAN_ONLY, sampleRoom);
    if (!matched && !coded)
        return Coding::none;
    // Matches that save less than a twentieth over coding alone are not worth their search.
    if (coded && (!matched || matched->size() * 20 > coded->size() * 19))
        return Coding::huffman;
    return Coding::full;
}

QByteArray compress(const QByteArray &payload)
{
    if (payload.size() <= threshold)
        return payload;
    // Only a stream at least two bytes shorter than the payload is worth its marker.
    const qsizetype room = payload.size() - 1;
    int strategy = Z_DEFAULT_STRATEGY;
    if (payload.size() >= sampleFrom) {
        const Coding coding = codingFor(payload);
        if (coding == Coding::none)
            return payload;
        if (coding == Coding::huffman)
            strategy = Z_HUFFMAN_ONLY;
    }
    return deflated(payload, strategy, room).value_or(payload);
}

struct DeflaterState {
    z_stream stream{};
    std::array<char, 64 * 1024> out;
    bool markerSent = false;
};

Deflater::Deflater(Coding coding) : m_state(std::make_unique<DeflaterState>())
{
    m_ok = coding != Coding::none
           && deflateInit2(&m_state->stream, level, Z_DEFLATED, rawWindowBits, 8,
                           coding == Coding::huffman ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY)
                  == Z_OK;
    if (!m_ok)
        m_state.reset();
}

Deflater::~Deflater()
{
    if (m_state)
        deflateEnd(&m_state->stream);
}

qsizetype Deflater::bound(qsizetype bytes)
{
    // zlib's stored-block bound with room to spare: five bytes per 16 KiB block and a few more.
    return 1 + bytes + (bytes / 16384 + 1) * 5 + 64;
}

bool Deflater::feed(QByteArrayView input, const Sink &sink) { return run(input, false, sink); }

bool Deflater::finish(const Sink &sink) { return run({}, true, sink); }

bool Deflater::run(QByteArrayView input, bool last, const Sink &sink)
{
    if (!m_ok)
        return false;
    DeflaterState &s = *m_state;
    if (!std::exchange(s.markerSent, true) && !sink(QByteArrayView(&marker, 1)))
        return m_ok = false;
    z_stream &z = s.stream;
    z.next_in = bytes(input.data());
    z.avail_in = uInt(input.size());
    for (;;) {
        z.next_out = bytes(s.out.data());
        z.avail_out = uInt(s.out.size());
        const int status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (status == Z_STREAM_ERROR)
            return m_ok = false;
        const qsizetype produced = qsizetype(s.out.size()) - z.avail_out;
        if (produced > 0 && !sink(QByteArrayView(s.out.data(), produced)))
            return m_ok = false;
        if (last ? status == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0))
            return true;
    }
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
