#include "kit/wire/largeline.h"

#include "kit/core/base64.h"
#include "kit/wire/security.h"
#include "kit/wire/squeeze.h"

#include <algorithm>

namespace kestrel::Wire::LargeLine {

namespace {

// A file's bytes are encoded this many at a time (whole base64 groups).
constexpr qsizetype encodeStep = qsizetype(48) * 1024;

// What the event's JSON comes to at most, counting only what can be large; the rest is far
// below the smallest large line.
qint64 payloadBound(const Event &event)
{
    qint64 n = 4096;
    // Text as JSON: up to three UTF-8 bytes per UTF-16 unit, six for a control character.
    const auto text = [](const QString &s) { return 6 * qint64(s.size()) + 2; };
    if (event.text)
        n += text(*event.text);
    if (event.file) {
        if (event.file->data)
            n += Base64::encodedSize(event.file->data->size());
        if (event.file->text)
            n += text(*event.file->text);
    }
    if (event.paths) {
        for (const QString &path : *event.paths)
            n += text(path) + 1;
    }
    if (event.diffs) {
        for (const FileDiff &diff : *event.diffs)
            n += text(diff.file) + (diff.patch ? text(*diff.patch) : 0) + 64;
    }
    return n;
}

qint64 heldBy(const Event &event)
{
    qint64 n = 0;
    if (event.text)
        n += 2 * event.text->size();
    if (event.file) {
        n += event.file->data ? event.file->data->size() : 0;
        n += event.file->text ? 2 * event.file->text->size() : 0;
    }
    return n;
}

qint64 lineBound(qint64 payload) { return SecureChannel::lineSize(Squeeze::Deflater::bound(payload)); }

// The JSON as the pieces around a file's bytes, which are left out of it to be encoded a piece
// at a time: a random marker stands in for them, then the text is cut at the marker.
struct Pieces {
    QByteArray json; // the whole JSON when there are no bytes apart
    qsizetype cut = -1;
    qsizetype cutLength = 0;
    QByteArray data;

    qint64 size() const { return json.size() - cutLength + Base64::encodedSize(data.size()); }

    // Hands the payload over in order, a bounded piece at a time.
    template <class Sink>
    bool each(Sink &&sink) const
    {
        if (cut < 0)
            return sink(QByteArrayView(json));
        if (!sink(QByteArrayView(json).first(cut)))
            return false;
        char encoded[Base64::encodedSize(encodeStep)];
        for (qsizetype at = 0; at < data.size(); at += encodeStep) {
            const QByteArrayView piece = QByteArrayView(data).sliced(at, std::min(encodeStep, data.size() - at));
            Base64::encode(piece, encoded);
            if (!sink(QByteArrayView(encoded, Base64::encodedSize(piece.size()))))
                return false;
        }
        return sink(QByteArrayView(json).sliced(cut + cutLength));
    }

    // The payload's first `size` bytes.
    QByteArray start(qsizetype size) const
    {
        QByteArray out;
        each([&](QByteArrayView piece) {
            out.append(piece.first(std::min(piece.size(), size - out.size())));
            return out.size() < size;
        });
        return out;
    }
};

std::optional<Pieces> encode(Event event)
{
    Pieces pieces;
    QByteArray marker;
    if (event.file && event.file->data && !event.file->data->isEmpty()) {
        pieces.data = std::move(*event.file->data);
        char random[24];
        Security::nonceBytes(random, sizeof random);
        event.file->data = QByteArray(random, sizeof random);
        marker = QByteArray(Base64::encodedSize(sizeof random), Qt::Uninitialized);
        Base64::encode(QByteArrayView(random, sizeof random), marker.data());
    }
    auto json = event.encode();
    if (!json)
        return std::nullopt;
    pieces.json = std::move(*json);
    if (!marker.isEmpty()) {
        pieces.cut = pieces.json.indexOf(marker);
        if (pieces.cut < 0)
            return std::nullopt;
        pieces.cutLength = marker.size();
    }
    return pieces;
}

} // namespace

qint64 memoryFor(const Event &event) { return heldBy(event) + lineBound(payloadBound(event)); }

qint64 memoryForFile(qint64 bytes) { return bytes + lineBound(4096 + Base64::encodedSize(bytes)); }

qint64 memoryForText(qint64 bytes) { return 2 * bytes + lineBound(4096 + 6 * bytes + 2); }

std::optional<QByteArray> seal(const SecureChannel &channel, Event event, bool compress)
{
    const auto pieces = encode(std::move(event));
    if (!pieces)
        return std::nullopt;
    const qint64 payload = pieces->size();
    Squeeze::Coding coding = Squeeze::Coding::none;
    if (compress && payload > Squeeze::threshold)
        coding = Squeeze::codingFor(pieces->start(Squeeze::sampleSize));

    QByteArray line;
    // Only what is written of it is ever touched, so the room to spare costs nothing.
    line.reserve(lineBound(payload));
    SecureChannel::Sealer sealer(channel, line);
    bool ok = true;
    if (coding == Squeeze::Coding::none) {
        ok = pieces->each([&](QByteArrayView piece) { return sealer.update(piece); });
    } else {
        Squeeze::Deflater deflater(coding);
        const auto sink = [&](QByteArrayView out) { return sealer.update(out); };
        ok = pieces->each([&](QByteArrayView piece) { return deflater.feed(piece, sink); }) && deflater.finish(sink);
    }
    if (!ok || !sealer.finish())
        return std::nullopt;
    line.squeeze();
    return line;
}

} // namespace kestrel::Wire::LargeLine
